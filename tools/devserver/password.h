#pragma once

#include <QByteArray>

namespace talvik::devserver {

/// Salted PBKDF2-HMAC-SHA256 password hashes, stored as
/// "pbkdf2-sha256$<iterations>$<salt, Base64>$<derived key, Base64>".
namespace password {

inline constexpr int kDefaultIterations = 100000;

/// A new hash of the password with a fresh random 16-byte salt.
QByteArray hash(const QByteArray& password, int iterations = kDefaultIterations);

/// Whether the password matches the stored hash. A malformed hash never
/// matches. The comparison takes the same time wherever the keys differ.
bool verify(const QByteArray& password, const QByteArray& stored);

/// Whether the text has the form of a stored hash.
bool isWellFormed(const QByteArray& stored);

} // namespace password
} // namespace talvik::devserver
