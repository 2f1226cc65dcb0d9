#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <string_view>

namespace zq {

/// Overwrites the whole buffer of `text`, also past its size up to its
/// capacity (where a moved-from short string keeps its characters), in a way
/// the compiler does not leave out; the text is empty afterwards.
void wipe(std::string& text);
/// The same for Qt's containers: the bytes or characters it holds are
/// overwritten when `bytes` is the only owner of them; it is empty afterwards.
void wipe(QByteArray& bytes);
void wipe(QString& text);

/// While the process holds a secret (a password, a session), it is kept out
/// of core dumps and other processes of the user cannot attach to it or read
/// its memory (Linux: not dumpable); `holding` false lifts that again. The
/// one caller of platform::setCoreDumpsAllowed().
void setHoldingSecrets(bool holding);

/// A text such as a password that leaves no copy behind in the buffers it
/// owned: its buffer is wiped when it goes, and a Secret moved from is wiped
/// at once. It cannot be copied.
class Secret {
public:
    Secret() = default;
    /// Takes the text; the string given is wiped.
    Secret(std::string&& utf8) : m_utf8(std::move(utf8)) { wipe(utf8); }
    /// A copy; the string given stays the caller's to wipe.
    Secret(const std::string& utf8) : m_utf8(utf8) {}
    Secret(const char* utf8) : m_utf8(utf8) {}
    /// The UTF-8 form of `text`; the conversion's buffer is wiped.
    explicit Secret(const QString& text);
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : m_utf8(std::move(other.m_utf8)) { wipe(other.m_utf8); }
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { wipe(m_utf8); }

    const std::string& utf8() const { return m_utf8; }
    bool empty() const { return m_utf8.empty(); }
    /// Wipes the text now.
    void clear() { wipe(m_utf8); }

private:
    std::string m_utf8;
};

} // namespace zq
