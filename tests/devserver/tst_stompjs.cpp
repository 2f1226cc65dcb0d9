// The event bus bridge driven by an independent STOMP client: @stomp/stompjs
// on node (tests/node/stomp_check.mjs). Skipped when node or the module is
// missing (scripts/deps installs both).

#include "support/dev_server.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using zq::test::DevServer;

// Starts the dev server, hands its addresses and demo login to a node script through the
// environment, and judges the run by the script's exit and output. The skips come first, so a
// machine without the tools never starts a server.
class TestStompJs : public QObject {
    Q_OBJECT
private slots:
    void stompJsSpeaksWithTheBridge() {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty())
            QSKIP("node is not installed");
        const QDir dir(qEnvironmentVariable("ZQ_SOURCE_DIR") + QStringLiteral("/tests/node"));
        if (!dir.exists(QStringLiteral("node_modules/@stomp/stompjs")) ||
            !dir.exists(QStringLiteral("node_modules/ws")))
            QSKIP("tests/node has no node_modules: run scripts/deps");

        DevServer server;
        // The same 200 goes to the script as ZQ_HEART_BEAT below; change both together.
        QVERIFY2(server.start({"--heart-beat", "200"}), qPrintable(server.errorString()));

        QProcess process;
        process.setWorkingDirectory(dir.path());
        // Merging stderr into stdout lets the one readAll() below collect the script's errors too.
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZQ_REST_URL", server.restUrl().toString());
        env.insert("ZQ_STOMP_URL", server.socketUrl().toString());
        env.insert("ZQ_USER", DevServer::kDemoUser);
        env.insert("ZQ_PASSWORD", DevServer::kDemoPassword);
        env.insert("ZQ_HEART_BEAT", "200");
        process.setProcessEnvironment(env);
        process.start(node, {dir.filePath(QStringLiteral("stomp_check.mjs"))});
        QVERIFY(process.waitForStarted(10000));
        const bool finished = process.waitForFinished(60000);
        const QByteArray output = process.readAll();
        // The kill comes before the check, because a failing QVERIFY2 returns from the function at
        // once.
        if (!finished)
            process.kill();
        QVERIFY2(finished, output.constData());
        // The exit code means something only after a normal exit, so a crash is tested for first.
        // A failure prints the script's output and the last 4000 bytes of the server log.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 (output + "\n--- server log ---\n" + server.log().right(4000)).constData());
        // An exit code of 0 is not enough: a script that ended early without an error would also
        // give it.
        QVERIFY(output.contains("all checks passed"));
    }
};

QTEST_GUILESS_MAIN(TestStompJs)
#include "tst_stompjs.moc"
