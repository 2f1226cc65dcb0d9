/*
 * Makes test certificates by running the openssl command in a temporary folder, one process per
 * step. make() must succeed before issue(), which signs with the authority key and certificate
 * files that make() leaves there. Both go through run(), and a failure at any step ends the call
 * and leaves its text in m_error.
 */
#include "test_pki.h"

#include <QFile>
#include <QProcess>

namespace zq::test {

namespace {

// Makes req generate a new P-256 key. With -nodes the key file is unencrypted, so openssl asks for
// no passphrase.
const QStringList kEcKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};

} // namespace

bool TestPki::run(const QStringList& arguments) {
    QProcess openssl;
    openssl.setWorkingDirectory(m_dir.path());
    // openssl reports problems on standard error; merging the channels brings them into the
    // readAll() below.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Also false when openssl could not be started; errorString() then gives the reason.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.join(' '), openssl.errorString(),
                           QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }
    return true;
}

bool TestPki::make() {
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder: ") + m_dir.errorString();
        return false;
    }
    for (const char* ca : {"ca", "unknown-ca"})
        if (!run(QStringList{"req", "-x509"} + kEcKey +
                 QStringList{"-keyout", QString(ca) + ".key", "-out", QString(ca) + ".pem", "-days",
                             "2", "-subj", QStringLiteral("/CN=ZELV test %1").arg(ca)}))
            return false;
    return true;
}

std::optional<TestPki::Issued> TestPki::issue(const QString& serverName,
                                              const QStringList& altNames, Issuer issuer,
                                              Validity validity) {
    // A serverName of "ca" gives server-ca.pem and leaves ca.pem alone.
    const QString name = QStringLiteral("server-") + serverName; // apart from the authorities
    QFile extensions(m_dir.filePath(name + ".ext"));
    if (!extensions.open(QIODevice::WriteOnly)) {
        m_error = extensions.errorString();
        return std::nullopt;
    }
    extensions.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
                     altNames.join(',').toUtf8() + "\n");
    // Flushes the text to disk before openssl reads it.
    extensions.close();
    const QString ca =
        issuer == Issuer::TrustedCa ? QStringLiteral("ca") : QStringLiteral("unknown-ca");
    // "DNS:localhost" gives "localhost"; an empty list gives an empty name.
    const QString commonName = altNames.value(0).section(':', 1);
    Issued issued{m_dir.filePath(name + ".pem"), m_dir.filePath(name + ".key")};
    if (!run(QStringList{"req"} + kEcKey +
             QStringList{"-keyout", name + ".key", "-out", name + ".csr", "-subj",
                         "/CN=" + commonName}))
        return std::nullopt;
    // A validity of -1 days ends the certificate a day before it begins: expired.
    if (!run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
              "-CAcreateserial", "-days", validity == Validity::Current ? "1" : "-1", "-extfile",
              name + ".ext", "-out", name + ".pem"}))
        return std::nullopt;
    return issued;
}

} // namespace zq::test
