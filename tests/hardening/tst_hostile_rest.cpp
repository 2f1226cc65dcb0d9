// zelv-export against a server whose replies are hostile in shape: each run
// ends within its bound, holding less than 512 MiB at its peak, with the
// export when the input is legal and otherwise with an "Error: ..." that
// names the limit it ran into; a run that signed in signs out.

#include "app/export_fixture.h"
#include "app/exporter/export_file.h"
#include "app/run_export.h"
#include "support/dev_server.h"

#include <QDate>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>

using zq::test::DevServer;

namespace {

// Sought in the dev server's log: its presence there is what counts as a sign-out.
const char* kAddressLogout = "zq.authentication.logout";
// In KiB, the unit of the measured peak: 512 * 1024 = 524288 KiB, which is 512 MiB.
constexpr qint64 kPeakBoundKb = 512 * 1024;

/// A server that only listens: what reaches it is counted, nothing answered.
class Sink : public QObject {
public:
    // Port 0 lets the system pick a free port, so port() and url() mean something only once
    // listen() has run. One newConnection signal can stand for several waiting sockets, hence the
    // loop until nextPendingConnection() returns null.
    Sink() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                ++connections;
                connect(socket, &QTcpSocket::readyRead, this,
                        [this, socket] { received += socket->readAll(); });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/elsewhere").arg(port()); }
    quint16 port() const { return m_server.serverPort(); }

    int connections = 0;
    QByteArray received;

private:
    // Declared last, so destroyed first, together with the sockets it owns as children; the
    // counter and buffer their handlers write to are still alive then.
    QTcpServer m_server;
};

} // namespace

class TestHostileRest : public QObject {
    Q_OBJECT
    QByteArray m_sampleRows;

    // Rebuilds the path an export into `dir` is expected to have, with the date taken at the call.
    // It serves both to read a finished file and to check that a failed run left none.
    QString fileIn(const QString& dir) const {
        return QDir(dir).filePath(zelv::exportFileName("localhost", QDate::currentDate()));
    }

private slots:
    // Qt Test runs this once before the other tests and skips them if it fails, so no row is ever
    // compared with a missing baseline.
    void initTestCase() {
        // The rows of one clean export of the sample data set.
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QTemporaryDir out;
        auto clean =
            zelv::test::runExport({"--rest-only", "--rest", server.restUrl().toString(),
                                   "--output-dir", out.path(), "--username", DevServer::kDemoUser},
                                  QByteArray(DevServer::kDemoPassword) + "\n");
        QVERIFY2(clean.exitCode == 0, clean.err.constData());
        m_sampleRows = zelv::test::readFile(fileIn(out.path()));
        QVERIFY(!m_sampleRows.isEmpty());
    }

    void hostileShapes_data() {
        QTest::addColumn<QStringList>("serverArgs"); ///< "%SINK%": the URL of a listening sink
        QTest::addColumn<bool>("restOnly");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<int>("exitCode"); ///< 0: the whole file, as for the sample
        QTest::addColumn<bool>("signOut"); ///< the server saw the sign-out
        QTest::addColumn<int>("boundSeconds");
        QTest::addColumn<QString>("stderrHas");
        QTest::addColumn<QString>("stderrLacks");

        const QByteArray demo = QByteArray(DevServer::kDemoPassword) + "\n";
        const QString tooLong = "could not be read: a JSON string longer than 64 MiB";
        const QString overBudget = "JSON text that takes more than 128 MiB to hold";
        for (bool restOnly : {true, false}) {
            const char* road = restOnly ? "REST" : "WebSocket";
            QTest::addRow("users string without end, %s", road)
                << QStringList{"--users-reply", "endless-string"} << restOnly << demo << 1 << true
                << 60 << tooLong << "";
            QTest::addRow("64 MiB of blanks before the users reply, %s", road)
                << QStringList{"--users-reply", "leading-space"} << restOnly << demo << 0 << true
                << 30 << ""
                << "";
            // Nothing past the text's first 256 bytes shows: "persoon9@"
            // comes later.
            QTest::addRow("users reply that is not JSON, %s", road)
                << QStringList{"--users-reply", "not-json"} << restOnly << demo << 1 << true << 30
                << "could not be read: Unexpected character at byte 0"
                << "persoon9@";
            QTest::addRow("byte-order mark before the users reply, %s", road)
                << QStringList{"--users-reply", "byte-order-mark"} << restOnly << demo << 0 << true
                << 20 << ""
                << "";
            // What is built of a reply is bounded, not only what is read of
            // it: a small reply of {} or of deep lists, an error reply of
            // them, lists beside the users, more identifiers than any
            // customer has.
            QTest::addRow("customer reply with 7 MiB of {}, %s", road)
                << QStringList{"--customer-reply", "wide"} << restOnly << demo << 1 << true << 30
                << overBudget << "";
            QTest::addRow("customer reply with 7 MiB of deep lists, %s", road)
                << QStringList{"--customer-reply", "deep"} << restOnly << demo << 1 << true << 30
                << overBudget << "";
            QTest::addRow("customer reply of 30 MiB, %s", road)
                << QStringList{"--customer-reply", "large"} << restOnly << demo << 1 << true << 30
                << "a reply body larger than 8 MiB"
                << "";
            QTest::addRow("error reply with 7 MiB of {}, %s", road)
                << QStringList{"--customer-reply", "error-wide"} << restOnly << demo << 1 << true
                << 30 << overBudget << "";
            QTest::addRow("users reply with 64 MiB of {} beside the users, %s", road)
                << QStringList{"--users-reply", "outside-members"} << restOnly << demo << 1 << true
                << 30 << "could not be read: " + overBudget << "";
            QTest::addRow("users with 5,000,000 distinct groups, %s", road)
                << QStringList{"--users-reply", "many-groups"} << restOnly << demo << 1 << true
                << 30
                << "could not be read: more than 100,000 distinct identifiers in the users' "
                   "\"userGroups\""
                << "";
        }
        // Hostile HTTP on the users call: each fails on its first bytes past
        // the limit, naming it, is not tried again, and holds Qt's or our
        // buffers to the limit.
        QTest::newRow("endless header line, REST")
            << QStringList{"--hostile-rest", "header-line"} << true << demo << 1 << true << 30
            << "failed: a reply head larger than 64 KiB"
            << "attempts";
        QTest::newRow("endless chunk-size line, REST")
            << QStringList{"--hostile-rest", "chunk-size-line"} << true << demo << 1 << true << 30
            << "failed: a chunk-size line longer than 4 KiB"
            << "attempts";
        QTest::newRow("1,000 header lines, REST")
            << QStringList{"--hostile-rest", "header-lines"} << true << demo << 1 << true << 30
            << "failed: a reply head with more than 100 header lines"
            << "attempts";
        QTest::newRow("users string without end in small chunks, REST")
            << QStringList{"--hostile-rest", "chunked-string"} << true << demo << 1 << true << 30
            << tooLong << "attempts";
        QTest::newRow("sign-in denied with HTTP 400")
            << QStringList{"--login-status", "400"} << true << QByteArray("wrong\n") << 1 << false
            << 10 << "Error: Access denied"
            << "";
        // The client never learns the session of a sign-in reply it cannot
        // read, so it has nothing to sign out.
        QTest::newRow("sign-in reply with 7 MiB of {}")
            << QStringList{"--login-wide"} << true << demo << 1 << false << 30
            << "The sign-in reply could not be read: " + overBudget << "";
        QTest::newRow("users request redirected to another server")
            << QStringList{"--rest-redirect", "%SINK%"} << true << demo << 1 << true << 20
            << "failed: redirected (HTTP 307) to http://127.0.0.1:%SINKPORT%; redirects are not "
               "followed"
            << "";
    }
    void hostileShapes() {
        QFETCH(QStringList, serverArgs);
        QFETCH(bool, restOnly);
        QFETCH(QByteArray, password);
        QFETCH(int, exitCode);
        QFETCH(bool, signOut);
        QFETCH(int, boundSeconds);
        QFETCH(QString, stderrHas);
        QFETCH(QString, stderrLacks);

        Sink sink;
        serverArgs.replaceInStrings("%SINK%", sink.url());
        stderrHas.replace("%SINKPORT%", QString::number(sink.port()));
        DevServer server;
        QVERIFY2(server.start(serverArgs), qPrintable(server.errorString()));
        QTemporaryDir out;
        QStringList args{"--rest",     server.restUrl().toString(), "--output-dir", out.path(),
                         "--username", DevServer::kDemoUser};
        if (restOnly)
            args << "--rest-only";
        else
            args << "--socket" << server.socketUrl().toString();
        const auto outcome =
            zelv::test::runExport(args, password, {.timeoutMs = (boundSeconds + 30) * 1000, .peakMemory = true});
        const QByteArray log = server.log();
        const QString report = QString::fromUtf8("stderr:\n" + outcome.err.left(4000) +
                                                 "\nserver log:\n" + log.right(4000));

        qInfo("%s: %lld ms, peak %lld KiB", QTest::currentDataTag(), outcome.elapsedMs,
              outcome.peakRssKiB);
        QVERIFY2(outcome.elapsedMs <= boundSeconds * 1000,
                 qPrintable(QString("took %1 ms\n").arg(outcome.elapsedMs) + report));
        QVERIFY2(outcome.peakRssKiB > 0, "no peak memory read");
        if (!zq::test::kAddressSanitizer)
            QVERIFY2(outcome.peakRssKiB < kPeakBoundKb,
                     qPrintable(QString("peak %1 KiB\n").arg(outcome.peakRssKiB) + report));
        QVERIFY2(outcome.exitCode == exitCode, qPrintable(report));
        if (exitCode == 0) {
            QCOMPARE(zelv::test::readFile(fileIn(out.path())), m_sampleRows);
        } else {
            QVERIFY(!QFileInfo::exists(fileIn(out.path())));
            const QList<QByteArray> lines = outcome.errLines();
            QVERIFY2(!lines.isEmpty() && lines.last().startsWith("Error: "), qPrintable(report));
        }
        if (!stderrHas.isEmpty())
            QVERIFY2(outcome.err.contains(stderrHas.toUtf8()), qPrintable(report));
        // A failure names its cause, the limit it ran into, in the last line.
        if (exitCode != 0 && !stderrHas.isEmpty())
            QVERIFY2(outcome.errLines().last().contains(stderrHas.toUtf8()), qPrintable(report));
        if (!stderrLacks.isEmpty())
            QVERIFY2(!outcome.err.contains(stderrLacks.toUtf8()), qPrintable(report));
        QVERIFY2(log.contains(kAddressLogout) == signOut, qPrintable(report));
        // Nothing was sent on to where a redirect pointed.
        QCOMPARE(sink.connections, 0);
        QCOMPARE(sink.received, QByteArray());
    }

    // A head that comes a byte at a time neither holds the program past
    // its head limit nor deafens it: an interrupt is heard within a second,
    // and the sign-out goes out on a connection of its own; left alone, the
    // run ends at the limit, naming it, and signs out.
    void headThatNeverEnds_data() {
        QTest::addColumn<bool>("interrupt");
        QTest::newRow("interrupted") << true;
        QTest::newRow("left alone") << false;
    }
    void headThatNeverEnds() {
        QFETCH(bool, interrupt);
        DevServer server;
        QVERIFY2(server.start({"--hostile-rest", "slow-head"}), qPrintable(server.errorString()));
        QTemporaryDir out;
        zq::test::RunOptions options;
        // The head limit shortened to 2 s, as the tables of faults run it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELV_TEST_SHORT_WAITS", "1");
        options.env = env;
        options.timeoutMs = 30000;
        options.peakMemory = true;
        QElapsedTimer sinceSignal;
        options.whileRunning = [&server, &sinceSignal, interrupt](QProcess& process) {
            if (!interrupt)
                return;
            auto* poll = new QTimer(&process);
            QObject::connect(poll, &QTimer::timeout, &process, [&server, &sinceSignal, &process, poll] {
                if (!server.log().contains("(hostile, fault switch)"))
                    return;
                poll->stop();
                // Some of the head has come by now.
                QTimer::singleShot(300, &process, [&process, &sinceSignal] {
                    sinceSignal.start();
                    ::kill(pid_t(process.processId()), SIGINT);
                });
            });
            poll->start(20);
        };
        const auto outcome = zelv::test::runExport(
            {"--rest", server.restUrl().toString(), "--rest-only", "--output-dir", out.path(),
             "--username", DevServer::kDemoUser},
            QByteArray(DevServer::kDemoPassword) + "\n", options);
        const QByteArray log = server.log();
        const QString report = QString::fromUtf8("stderr:\n" + outcome.err.left(4000) +
                                                 "\nserver log:\n" + log.right(4000));
        qInfo("%s: %lld ms, peak %lld KiB", QTest::currentDataTag(), outcome.elapsedMs,
              outcome.peakRssKiB);
        QVERIFY2(log.count(kAddressLogout) == 1, qPrintable(report));
        QVERIFY2(outcome.peakRssKiB > 0 && outcome.peakRssKiB < kPeakBoundKb, qPrintable(report));
        if (interrupt) {
            QVERIFY(sinceSignal.isValid());
            QVERIFY2(sinceSignal.elapsed() < 1000,
                     qPrintable(QString("%1 ms after the signal\n").arg(sinceSignal.elapsed()) +
                                report));
            QVERIFY2(outcome.exitCode == 128 + SIGINT, qPrintable(report));
            QCOMPARE(outcome.lastErrorLine(), QByteArray("Error: interrupted (SIGINT); signed out"));
        } else {
            QVERIFY2(outcome.exitCode == 1, qPrintable(report));
            QVERIFY2(outcome.lastErrorLine().contains("failed: no complete reply head within 2 s"),
                     qPrintable(report));
            QVERIFY2(outcome.elapsedMs < 10000, qPrintable(report));
        }
    }
};

QTEST_GUILESS_MAIN(TestHostileRest)
#include "tst_hostile_rest.moc"
