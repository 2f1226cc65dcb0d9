#include "core/secret.h"

#include "core/platform_p.h"

namespace zq {

void wipe(std::string& text) {
    // Within the capacity resize() keeps the buffer, so every byte it ever
    // held is reached.
    text.resize(text.capacity());
    platform::wipeMemory(text.data(), text.size());
    text.clear();
}

void wipe(QByteArray& bytes) {
    // On a shared buffer data() would first make a private copy, and only that copy would be
    // overwritten, so a shared one is just released.
    if (bytes.isDetached())
        platform::wipeMemory(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString& text) {
    if (text.isDetached())
        platform::wipeMemory(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void setHoldingSecrets(bool holding) {
    platform::setCoreDumpsAllowed(!holding);
}

Secret::Secret(const QString& text) {
    QByteArray bytes = text.toUtf8();
    m_utf8.assign(bytes.constData(), std::size_t(bytes.size()));
    wipe(bytes);
}

Secret& Secret::operator=(Secret&& other) noexcept {
    // Moving onto itself would otherwise wipe the text being kept.
    if (this != &other) {
        wipe(m_utf8);
        m_utf8 = std::move(other.m_utf8);
        wipe(other.m_utf8);
    }
    return *this;
}

} // namespace zq
