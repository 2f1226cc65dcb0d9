#include "core/secret.h"

#include <cstring>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace zq {

namespace {

void wipeBytes(void* data, std::size_t size) {
    if (size > 0)
        explicit_bzero(data, size);
}

} // namespace

void wipe(std::string& text) {
    // Within the capacity resize() keeps the buffer, so every byte it ever
    // held is reached.
    text.resize(text.capacity());
    wipeBytes(text.data(), text.size());
    text.clear();
}

void wipe(QByteArray& bytes) {
    if (bytes.isDetached())
        wipeBytes(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString& text) {
    if (text.isDetached())
        wipeBytes(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void setHoldingSecrets(bool holding) {
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, holding ? 0 : 1, 0, 0, 0);
#else
    (void)holding;
#endif
}

Secret::Secret(const QString& text) {
    QByteArray bytes = text.toUtf8();
    m_utf8.assign(bytes.constData(), std::size_t(bytes.size()));
    wipe(bytes);
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe(m_utf8);
        m_utf8 = std::move(other.m_utf8);
        wipe(other.m_utf8);
    }
    return *this;
}

} // namespace zq
