#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

namespace zq::test {

/// Throwaway certificates for one test, made at run time with the openssl
/// command in a temporary folder that goes with the object: a certificate
/// authority that the test trusts, a second one that nobody trusts, and
/// server certificates signed by either.
///
///     TestPki pki;
///     QVERIFY2(pki.make(), qPrintable(pki.errorString()));
///     auto good = pki.issue("good", {"DNS:localhost"});
///     QVERIFY2(good, qPrintable(pki.errorString()));
///     server.start({"--tls-cert", good->certificate, "--tls-key", good->key});
///     ... zelv-export --ca-file pki.caFile() ...
class TestPki {
public:
    enum class Issuer { TrustedCa, UnknownCa };
    enum class Validity { Current, Expired };

    struct Issued {
        QString certificate; ///< PEM file
        QString key;         ///< PEM file, unencrypted
    };

    /// Makes both certificate authorities. False, with errorString(), when
    /// openssl is missing or fails.
    bool make();

    /// A server certificate named `name` (file names only) for the subject
    /// alternative names `altNames` ("DNS:localhost", "IP:127.0.0.1"),
    /// valid from now on for a day, or expired since a day.
    std::optional<Issued> issue(const QString& name, const QStringList& altNames,
                                Issuer issuer = Issuer::TrustedCa,
                                Validity validity = Validity::Current);

    /// The trusted authority's certificate (PEM).
    QString caFile() const { return m_dir.filePath("ca.pem"); }
    QString errorString() const { return m_error; }

private:
    bool run(const QStringList& arguments);

    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace zq::test
