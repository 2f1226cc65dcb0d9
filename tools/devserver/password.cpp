/*
 * Derives PBKDF2 keys from passwords and packs scheme, iteration count, salt and key into one text
 * separated by '$'. hash() writes that text and parse() takes it apart; verify() derives again
 * with the stored salt and count, so stored texts keep matching when the default count changes.
 * isWellFormed() runs the same parse without deriving.
 */
#include "password.h"

#include <QCryptographicHash>
#include <QList>
#include <QPasswordDigestor>
#include <QRandomGenerator>

namespace talvik::devserver::password {

namespace {

constexpr int kKeyLength = 32;
constexpr int kMaxIterations = 10'000'000;
const QByteArray kScheme = "pbkdf2-sha256";

struct Parsed {
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};

bool parse(const QByteArray& stored, Parsed& out) {
    const QList<QByteArray> parts = stored.split('$');
    if (parts.size() != 4 || parts[0] != kScheme)
        return false;
    bool ok = false;
    out.iterations = parts[1].toInt(&ok);
    if (!ok || out.iterations < 1 || out.iterations > kMaxIterations)
        return false;
    const auto opts = QByteArray::AbortOnBase64DecodingErrors;
    // An empty text decodes without error, so emptiness and the 32-byte length are checked
    // separately; verify() indexes the key relying on that length.
    auto salt = QByteArray::fromBase64Encoding(parts[2], opts);
    auto key = QByteArray::fromBase64Encoding(parts[3], opts);
    if (!salt || !key || salt.decoded.isEmpty() || key.decoded.size() != kKeyLength)
        return false;
    out.salt = *salt;
    out.key = *key;
    return true;
}

QByteArray derive(const QByteArray& password, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, salt,
                                              iterations, kKeyLength);
}

} // namespace

QByteArray hash(const QByteArray& password, int iterations) {
    QByteArray salt(16, Qt::Uninitialized);
    // Fills the 16 salt bytes as four 32-bit words (16 / 4).
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()),
                                          salt.size() / int(sizeof(quint32)));
    return kScheme + '$' + QByteArray::number(iterations) + '$' + salt.toBase64() + '$' +
           derive(password, salt, iterations).toBase64();
}

bool verify(const QByteArray& password, const QByteArray& stored) {
    Parsed parsed;
    if (!parse(stored, parsed))
        return false;
    const QByteArray key = derive(password, parsed.salt, parsed.iterations);
    // Differing bits are gathered without an early exit: bytes 0x41 and 0x43 leave 0x02 in diff,
    // and later equal bytes cannot clear it.
    unsigned char diff = 0;
    for (int i = 0; i < kKeyLength; ++i)
        diff |= static_cast<unsigned char>(key[i] ^ parsed.key[i]);
    return diff == 0;
}

bool isWellFormed(const QByteArray& stored) {
    Parsed parsed;
    return parse(stored, parsed);
}

} // namespace talvik::devserver::password
