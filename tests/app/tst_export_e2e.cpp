// The whole export against the dev server: sign-in, the four requests, the
// file, the sign-out, over the WebSocket and over the REST gateway.

#include "app/exporter/export_file.h"
#include "app/exporter/export_workflow.h"
#include "app/exporter/user.h"
#include "core/background_p.h"
#include "export_fixture.h"
#include "support/log_capture.h"
#include "talvik_api/api/talvik.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using zelv::ExportWorkflow;
using zq::test::DevServer;

namespace {

// The users in kUsers name these records by "@rid", so a changed identifier here breaks their
// references and with them the rows in kRows.
const char* kDefinitions = R"([
    {"@rid": "#20:0", "@class": "MetadataDefinition", "name": "telefoon"},
    {"@rid": "#20:1", "@class": "MetadataDefinition", "name": "regio"},
    {"@rid": "#20:2", "@class": "MetadataDefinition", "name": "email"}])";
// The ampersand in the last name has to reach the file unescaped, as kRows holds it.
const char* kGroups = R"([
    {"@rid": "#30:0", "@class": "UserGroup", "name": "Beheer"},
    {"@rid": "#30:1", "@class": "UserGroup", "name": "Verkoop"},
    {"@rid": "#30:2", "@class": "UserGroup", "name": "IT & Support"}])";
// One user per rule; the last one belongs to another customer.
const char* kUsers = R"([
    {"@rid": "#40:0", "customer": "#12:0", "name": "Anna", "regio": "noord",
     "email": "anna@zelv.example", "active": 1,
     "metadataDefinitions": ["#20:1", "#20:2"], "userGroups": ["#30:1", "#30:0"]},
    {"@rid": "#40:1", "customer": "#12:0", "name": "Bert", "regio": "zuid", "active": 0,
     "metadataDefinitions": ["#20:2", "#20:0"], "userGroups": []},
    {"@rid": "#40:2", "customer": "#12:0", "name": "Cor", "regio": "n_v_t",
     "email": "Cor@ZELV.example", "active": 7,
     "metadataDefinitions": ["#20:2", "#20:1"], "userGroups": ["#30:2"]},
    {"@rid": "#40:3", "customer": "#12:0", "name": "Dirk\tde\nTab", "active": true,
     "email": "dirk@zelv.example", "metadataDefinitions": []},
    {"@rid": "#40:4", "customer": "#12:0", "name": "Eva", "active": -1,
     "metadataDefinitions": ["#20:1"], "userGroups": ["#30:0", "#30:0"]},
    {"@rid": "#40:5", "customer": "#12:0", "name": "Zoë", "regio": "zürich", "active": "1",
     "metadataDefinitions": ["#20:1"]},
    {"@rid": "#40:6", "customer": "#12:1", "name": "Other", "active": 1,
     "metadataDefinitions": []}])";
// The reply carries a session identifier although its status is spelled in capitals, so the test
// can check both that the sign-in is refused and that the identifier is not kept.
const char* kUpperCaseOk = R"({"status": "OK", "result": {"sessionId": "s-1", "user": "#40:0"}})";
// #30:77 is absent from kGroups, while the group beside it and the whole first user are sound. The
// failure is thereby tied to one identifier, which the test looks for in the message.
const char* kUnknownGroupUsers =
    R"([{"@rid": "#40:0", "customer": "#12:0", "name": "Anna", "active": 1,
                 "metadataDefinitions": ["#20:1"], "userGroups": ["#30:0"]},
                {"@rid": "#40:1", "customer": "#12:0", "name": "Bert", "active": 1,
                 "metadataDefinitions": ["#20:2"], "userGroups": ["#30:1", "#30:77"]}])";
// Used with an empty list of definitions, so that no definition named "regio" can be found and the
// export has to fail.
const char* kOneUser = R"([{"@rid": "#40:0", "customer": "#12:0",
                                                        "name": "Anna", "active": 1}])";
// Worked out by hand from kUsers. Bert has a regio but not its definition #20:1, so his column
// falls back to HQ, and so does Cor's "n_v_t". Dirk has an address but no definition for it, which
// gives "--"; his tab and line break become blanks. Of the values of "active", 1 and 7 give
// actief, while 0, -1, true and the text "1" give inactief. Groups keep the user's own order and
// repeats, as with Eva. The user of customer #12:1 is left out, and no line feed ends the last
// row.
const QByteArray kRows = "Anna\tNOORD\tanna@zelv.example\tVerkoop, Beheer\tactief\n"
                         "Bert\tHQ\t--\t\tinactief\n"
                         "Cor\tHQ\tCor@ZELV.example\tIT & Support\tactief\n"
                         "Dirk de Tab\tHQ\t--\t\tinactief\n"
                         "Eva\tHQ\t--\tBeheer, Beheer\tinactief\n"
                         "Zoë\tZÜRICH\t--\t\tinactief";

/// Answers every HTTP request with one fixed reply.
class FixedHttpServer : public QTcpServer {
public:
    explicit FixedHttpServer(QByteArray body) : m_body(std::move(body)) {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // Takes all connections that are waiting at this moment; nextPendingConnection()
            // returns null when there are no more.
            while (auto* socket = nextPendingConnection()) {
                // The socket is also the context object, so the connection ends with it and the
                // captured pointer is not used afterwards.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    // The length is counted in bytes of the stored body, so a client knows where
                    // the reply ends before the connection closes.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Connection: close\r\nContent-Length: " +
                                  QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body);
                    // Closes only after the data still waiting to be written has been sent, so the
                    // reply is not cut off.
                    socket->disconnectFromHost();
                });
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }
    // The constructor listens on port 0, which lets the system pick a free port. The address is
    // therefore known only once listen() has succeeded, and has to be asked for after
    // construction.
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(serverPort())); }

private:
    QByteArray m_body;
};

/// A REST gateway of a customer ZELV without users: it signs anybody in and
/// answers each operation with an empty result.
class EmptyCustomerGateway : public QTcpServer {
public:
    // The operation addresses in order of arrival. The sign-in comes as a GET and is not recorded,
    // so a list starts with the first operation after it.
    QStringList addresses;
    EmptyCustomerGateway() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        });
        listen(QHostAddress::LocalHost, 0);
    }
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(serverPort())); }

private:
    // Runs for each piece of data that arrives and returns without a reply until the request is
    // whole. The pieces are gathered per connection in m_buffers, so a request may be split
    // anywhere, even within its headers.
    void serve(QTcpSocket* socket) {
        // The first piece of a request creates an empty entry here. The reference stays good until
        // the entry is removed below, as nothing else is put into the hash in between.
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        static const QRegularExpression lengthHeader("(?i)content-length: *(\\d+)");
        auto m = lengthHeader.match(QString::fromLatin1(buffer.left(end)));
        // A request without the header, such as a plain GET, counts as having no body and is
        // complete at the blank line.
        int length = m.hasMatch() ? m.captured(1).toInt() : 0;
        // The 4 is the length of the blank line's "\r\n\r\n". With headers that end at offset 120
        // and a body of 30 bytes, the request is whole at 154 bytes.
        if (buffer.size() < end + 4 + length)
            return;
        QByteArray body = buffer.mid(end + 4, length);
        QByteArray reply;
        if (buffer.startsWith("GET")) {
            // With a member of its own that nothing reads.
            reply = R"({"status":"ok","result":{"sessionId":"s-1","user":"#40:9",)"
                    R"("customer":"#12:0","customerName":"ZELV","pad":[[[[[[1]]]]]]}})";
        } else {
            // The body is a form: the value runs up to the next "&" and is percent-encoded, so it
            // is decoded before it is recorded and compared. Without such a field the address is
            // empty, and the request gets the empty list below.
            static const QRegularExpression addressField("address=([^&]*)");
            QString address = QUrl::fromPercentEncoding(
                addressField.match(QString::fromLatin1(body)).captured(1).toLatin1());
            addresses << address;
            // The requests for users, definitions and groups all fall through to the last branch
            // and get a list without objects. The customer needs an answer of its own, as the
            // export looks it up before it asks for users.
            if (address.contains("customer.by.name"))
                reply = R"({"status":"ok","result":{"@rid":"#12:0","name":"ZELV"}})";
            else if (address.contains("logout"))
                reply = R"({"status":"ok","result":{}})";
            else
                reply = R"({"status":"ok","result":{"objects":[]}})";
        }
        // The connection is kept open after the reply, so the next request on it must start from
        // an empty buffer. This ends the life of `buffer`; the body was copied out of it earlier.
        m_buffers.remove(socket);
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(reply.size()) + "\r\n\r\n" + reply);
    }
    // One unfinished request per connection; an entry lasts from the first piece of a request
    // until its reply.
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

/// The records of a data-set list whose "@rid" is among `ids`, in the order
/// of `ids`, each once: what the server answers to a request by identifiers.
std::vector<zq::JsonObjectV2> byIds(const zq::JsonObjectV2& dataSet, const char* list,
                                    const std::vector<std::string>& ids) {
    std::vector<zq::JsonObjectV2> out;
    // The bare list is wrapped in an object with an "objects" member, the form in which a gateway
    // answers, so that objectsOf() can read it.
    const auto records = talvik::objectsOf(zq::JsonObjectV2::fromJsonString(
        "{\"objects\":" + dataSet.getJsonObject(list).toString() + "}"));
    for (const auto& id : ids)
        for (const auto& record : records)
            if (record.getString("@rid") == id) {
                // The break keeps the first record where the data set repeats an identifier. An
                // identifier without a record adds nothing, so the result may be shorter than
                // `ids`.
                out.push_back(record);
                break;
            }
    return out;
}

/// The file an export of the data set's customer #12:0 must write, made from
/// the parsed data set with User::build: the users in order, the definitions
/// and groups in the order in which the export asks for them.
QByteArray expectedRows(const QString& dataSetPath) {
    QFile file(dataSetPath);
    // A file that cannot be opened gives an empty expectation, which the count of line feeds in
    // the calling test then catches.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const auto dataSet = zq::JsonObjectV2::fromJsonBytes(file.readAll());
    std::vector<zq::JsonObjectV2> users;
    for (const auto& user : talvik::objectsOf(zq::JsonObjectV2::fromJsonString(
             "{\"objects\":" + dataSet.getJsonObject("users").toString() + "}")))
        if (user.getString("customer") == "#12:0")
            users.push_back(user);
    // Gathers the identifiers over all the users, each at its first appearance. For kUsers the
    // definitions come out as #20:1, #20:2, #20:0, and the groups as #30:1, #30:0, #30:2, which is
    // neither the order of the data set nor a sorted one.
    auto collect = [&](const char* key) {
        std::vector<std::string> ids;
        for (const auto& user : users)
            for (const auto& id : user.getStrings(key))
                if (std::find(ids.begin(), ids.end(), id) == ids.end())
                    ids.push_back(id);
        return ids;
    };
    const zelv::internal::UserLookup lookup(
        byIds(dataSet, "metadataDefinitions", collect("metadataDefinitions")),
        byIds(dataSet, "userGroups", collect("userGroups")));
    std::string rows;
    for (std::size_t i = 0; i < users.size(); ++i) {
        // Line feeds go between rows and not after the last, so 3000 users give 2999 of them.
        if (i > 0)
            rows.push_back('\n');
        zelv::internal::User::build(users[i], lookup).appendTSV(rows);
    }
    return QByteArray::fromStdString(rows);
}

} // namespace

// Each test points a workflow at a server on this machine, signs in and then waits on the signal
// counters of m_run, which also turns the event loop the workflow needs. The checks follow the
// last signal waited for, as the state they read is settled by then. The folder m_dataDir is
// shared by all the tests of the class, which lets a large generated data set be made once and
// used by several rows.
class TestExportE2E : public QObject {
    Q_OBJECT
    QTemporaryDir m_dataDir;
    // The run under test; null before startWorkflow() and again after cleanup().
    std::unique_ptr<zelv::test::WorkflowRun> m_run;

    // The text shown when a wait runs out of time: what the run has recorded so far, or nothing
    // without a run.
    QString events() const { return m_run ? m_run->events() : QString(); }

    // The servers must be listening already, because their addresses contain ports that are known
    // only then. Without the last argument the run begins on the WebSocket.
    void startWorkflow(const QUrl& rest, const QUrl& socket, bool useRestApi = false) {
        m_run.reset(); // its end clears the registrations the new run makes
        m_run = std::make_unique<zelv::test::WorkflowRun>(rest, socket, "e2e", useRestApi);
    }
    void startWorkflow(const DevServer& server, bool useRestApi = false) {
        startWorkflow(server.restUrl(), server.socketUrl(), useRestApi);
    }
    // Reads through m_run without a check, so startWorkflow() has to come first.
    QString expectedPath() const { return m_run->outputPath(); }
    // Writes the data set from which kRows was worked out; a change to one needs a change to the
    // other.
    QString rowFixture() {
        return zelv::test::writeDataSet(m_dataDir.path(), kDefinitions, kGroups, kUsers, "#40:0");
    }
    /// After a sign-out, nothing more may happen: no second run with the
    /// closed session, hence no failure either, and the session ended once.
    void expectQuietAfterSignOut() {
        QTRY_COMPARE_WITH_TIMEOUT(m_run->finished.count(), 1, 5000);
        // Keeps the event loop turning for a while, so that a late second run or a late failure
        // has time to show up in the counts below.
        QTest::qWait(700);
        QCOMPARE(m_run->generated.count(), 1);
        QCOMPARE(m_run->failed.count(), 0);
        QCOMPARE(m_run->finished.count(), 1);
        // The signal carries the outcome and a text. After a success the text is the path of the
        // file; after a failure it is the message.
        QCOMPARE(m_run->finished.at(0).at(0).toBool(), true);
        QCOMPARE(m_run->finished.at(0).at(1).toString(), expectedPath());
        QVERIFY(!m_run->workflow->isRunning());
    }

private slots:
    // Called by Qt Test after each test function and each of its data rows, also when a check has
    // failed, so a broken test does not hand its workflow on to the next one.
    void cleanup() { m_run.reset(); }

    void exportOverTheWebSocket() {
        DevServer server;
        server.setDataSet(rowFixture());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server);
        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        // The sign-out comes after the file, so waiting for it means that the file is complete
        // when it is read below.
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signedOut.count() == 1, qPrintable(events()), 20000);
        QCOMPARE(m_run->generated.count(), 1);
        QCOMPARE(m_run->generated.at(0).at(0).toString(), expectedPath());
        QCOMPARE(zelv::test::readFile(expectedPath()), kRows);
        QVERIFY(!m_run->configuration->useRestApi()); // it never fell back
        QVERIFY(!m_run->workflow->hasLiveSession());
        expectQuietAfterSignOut();
    }

    /// A generated data set of odd values (empty texts, escapes, tabs and
    /// line breaks, other scripts, numbers and null where texts go, members
    /// missing or repeated, groups in any order) comes out byte for byte as
    /// the rules make it from the parsed data set, over either road.
    void oddDataSetIsByteExactOnBothRoads_data() {
        QTest::addColumn<bool>("rest");
        QTest::newRow("websocket") << false;
        QTest::newRow("rest") << true;
    }
    void oddDataSetIsByteExactOnBothRoads() {
        QFETCH(bool, rest);
        const QString data = m_dataDir.filePath("odd.json");
        // The first data row makes the file and the second one reuses it. Both roads are thus
        // compared on the same data, and the seed keeps it the same from run to run.
        if (!QFile::exists(data))
            QCOMPARE(QProcess::execute(DevServer::binary(),
                                       {"generate", "--out", data, "--users", "3000", "--groups",
                                        "40", "--shape", "odd", "--seed", "5"}),
                     0);
        const QByteArray expected = expectedRows(data);
        // Guards the expectation itself: an unreadable data set, a lost user or a line break that
        // slipped from a text into a row would change the count, and the comparison further down
        // would prove little.
        QCOMPARE(expected.count('\n'), 2999);
        DevServer server;
        server.setDataSet(data);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server, rest);
        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signedOut.count() == 1, qPrintable(events()), 30000);
        // Without this the WebSocket row could pass by falling back to REST, and one road would go
        // untested.
        QCOMPARE(m_run->configuration->useRestApi(), rest);
        const QByteArray written = zelv::test::readFile(expectedPath());
        // The message gives both sizes instead of the contents, which run to 3000 rows.
        QVERIFY2(
            written == expected,
            qPrintable(
                QString("%1 bytes written, %2 expected").arg(written.size()).arg(expected.size())));
    }

    void exportOverRestAfterARefusedWebSocket() {
        DevServer server;
        server.setDataSet(rowFixture());
        QVERIFY2(server.start({"--refuse-upgrade"}), qPrintable(server.errorString()));
        startWorkflow(server);
        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signedOut.count() == 1, qPrintable(events()), 20000);
        // The run began with the WebSocket, as startWorkflow() was called without its last
        // argument. The flag shows that the workflow itself changed over, and the same rows must
        // come out.
        QVERIFY(m_run->configuration->useRestApi());
        QCOMPARE(zelv::test::readFile(expectedPath()), kRows);
        expectQuietAfterSignOut();
    }

    void connectedEventDuringARunStartsNoSecondRun() {
        DevServer server;
        server.setDataSet(rowFixture());
        QVERIFY2(server.start({"--delay", "100"}), qPrintable(server.errorString()));
        startWorkflow(server, true);
        // Connected events while the run is under way (as a WebSocket error
        // on an open client publishes two): the one run goes on alone.
        int customerSteps = 0;
        connect(m_run->workflow.get(), &ExportWorkflow::progress, this, [&](const QString& line) {
            // The counter goes up only for "Customer" lines, and only the first of them publishes
            // the events. If a second run did start, its own line would be counted but would not
            // set off further events, so the test still comes to an end.
            if (line.startsWith("Customer") && ++customerSteps == 1) {
                auto& sockets = zq::ServiceRegistry::instance()
                                    .get<talvik::LocalApiEventBus>()
                                    ->webSocketEventHandling();
                sockets.FireWebSocketConnected();
                sockets.FireWebSocketConnected();
            }
        });
        // The result tells whether the attempt was accepted, not whether the sign-in succeeded;
        // that is known only later, through signals.
        QVERIFY(m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword));
        // A second sign-in while the session runs is refused.
        QVERIFY(!m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword));
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signedOut.count() == 1, qPrintable(events()), 20000);
        QCOMPARE(zelv::test::readFile(expectedPath()), kRows);
        expectQuietAfterSignOut();
        // A second run would have reported the customer again and made this 2. It is checked after
        // the quiet wait, so a late one is counted too.
        QCOMPARE(customerSteps, 1);
    }

    void accessDeniedForABadPassword() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server);
        m_run->workflow->signIn(DevServer::kDemoUser, "not the password");
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signInFailed.count() == 1, qPrintable(events()), 20000);
        QCOMPARE(m_run->signInFailed.at(0).at(0).toString(), QString("Access denied"));
        QVERIFY(!m_run->workflow->hasLiveSession());
        auto model = zq::ServiceRegistry::instance().get<talvik::ZQApiUserModel>();
        // A refusal keeps the name that was tried in the model, but must leave no session there.
        QCOMPARE(model->userName(), std::string(DevServer::kDemoUser));
        QCOMPARE(model->sessionId(), std::string());
        // Gives an export that was started in spite of the refusal time to show itself before the
        // count is checked.
        QTest::qWait(300);
        QCOMPARE(m_run->generated.count(), 0);
    }

    void accessDeniedForAnUpperCaseStatus() {
        FixedHttpServer fake(kUpperCaseOk);
        QVERIFY(fake.isListening());
        // The fake server speaks plain HTTP, so the WebSocket address points elsewhere. The test
        // waits for nothing beyond the refusal of the sign-in reply.
        startWorkflow(fake.url(), QUrl("ws://127.0.0.1:1/stomp"));
        m_run->workflow->signIn("demo", "secret");
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signInFailed.count() == 1, qPrintable(events()), 10000);
        QCOMPARE(m_run->signInFailed.at(0).at(0).toString(), QString("Access denied"));
        QCOMPARE(zq::ServiceRegistry::instance().get<talvik::ZQApiUserModel>()->sessionId(),
                 std::string());
    }

    void signInReplyThatIsNotJson() {
        // The reply still has status 200 and claims to be JSON, so the failure has to come from
        // reading the body, and the message has to say so.
        FixedHttpServer fake("<html>busy</html>");
        startWorkflow(fake.url(), QUrl("ws://127.0.0.1:1/stomp"));
        m_run->workflow->signIn("demo", "secret");
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signInFailed.count() == 1, qPrintable(events()), 10000);
        QVERIFY(m_run->signInFailed.at(0).at(0).toString().contains("not JSON"));
    }

    void customerWithoutUsersGivesAnEmptyFile() {
        // The dev server's accounts are users of their customer, so a
        // customer without users is served by a gateway of its own.
        EmptyCustomerGateway gateway;
        QVERIFY(gateway.isListening());
        startWorkflow(gateway.url(), QUrl("ws://127.0.0.1:1/stomp"), true);
        // Opened before the sign-in, as the record looked for is written during it, and at the
        // level ALL because that record is a FINE one.
        zq::test::LogCapture log("ExportWorkflow", zq::Level::ALL);
        m_run->workflow->signIn("demo", "secret");
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signedOut.count() == 1, qPrintable(events()), 20000);
        // The record of the sign-in names what is known of it, and neither
        // the session nor what else the server put in the reply.
        const auto fine = log.messages(zq::Level::FINE);
        const auto signedIn = std::find_if(fine.begin(), fine.end(), [](const std::string& m) {
            return m.starts_with("Signed in as user");
        });
        // A failed check returns from the test function, so the iterator is not followed below
        // when no such record was found.
        QVERIFY(signedIn != fine.end());
        QVERIFY2(signedIn->find("#40:9") != std::string::npos, signedIn->c_str());
        QVERIFY2(signedIn->find("ZELV") != std::string::npos, signedIn->c_str());
        QVERIFY2(signedIn->find("s-1") == std::string::npos, signedIn->c_str());
        QVERIFY2(signedIn->find("pad") == std::string::npos, signedIn->c_str());
        QCOMPARE(m_run->generated.count(), 1);
        // Checked apart from the size, because QFileInfo reports a size of 0 for a missing file as
        // well.
        QVERIFY(QFileInfo::exists(expectedPath()));
        QCOMPARE(QFileInfo(expectedPath()).size(), 0);
        // The whole conversation after the sign-in, in order. Definitions and groups are asked for
        // even though no user named one, and there is exactly one sign-out.
        QCOMPARE(gateway.addresses,
                 (QStringList{"zq.customer.persister.get.customer.by.name",
                              "zq.user.persister.get.users",
                              "zq.metadata.definition.persister.get.metadatadefinitions.by.ids",
                              "zq.user.group.persister.get.user.groups.by.ids",
                              "zq.authentication.logout"}));
        expectQuietAfterSignOut();
    }

    /// The rows are written off the event loop's thread: the loop goes on
    /// (the window is drawn) while they are written, and the progress of the
    /// writing arrives as it happens; a cancel while they are written stops
    /// the writing, leaves no file and signs out.
    void writingLetsTheEventLoopTurn_data() {
        QTest::addColumn<bool>("cancelIt");
        QTest::newRow("written") << false;
        QTest::newRow("cancelled while writing") << true;
    }
    void writingLetsTheEventLoopTurn() {
        QFETCH(bool, cancelIt);
        constexpr int kUsers = 40000; // rows for a few pieces of writing
        const QString data = m_dataDir.filePath("lean.json");
        // Made by whichever data row runs first and reused by the other.
        if (!QFile::exists(data))
            QCOMPARE(QProcess::execute(DevServer::binary(),
                                       {"generate", "--out", data, "--users",
                                        QString::number(kUsers), "--groups", "50", "--shape",
                                        "lean", "--seed", "3"}),
                     0);
        DevServer server;
        server.setDataSet(data);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server, true);

        // The first piece of rows waits, on the thread that writes, until
        // this thread lets it go: written on this thread, it would wait in
        // vain and the ticks would stand still.
        std::atomic<int> ticks{0};
        std::atomic<bool> writing{false};
        std::atomic<bool> released{false};
        std::atomic<bool> turned{false};
        m_run->workflow->setRowTap([&](std::string_view) {
            // exchange() returns the earlier value, so only the first piece finds false and waits;
            // the later ones return at once.
            if (writing.exchange(true))
                return;
            const int before = ticks.load();
            // The limit keeps the test from hanging. If the rows were written on the event loop's
            // thread, `released` could not be set while the tap waits; the time would run out and
            // `turned` would stay false.
            const QDeadlineTimer deadline(10000);
            while (!released.load() && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            turned = ticks.load() > before;
        });
        // The timer fires only while this thread's event loop turns, so its count measures whether
        // the loop is free.
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, &ticker, [&ticks] { ++ticks; });
        ticker.start(1);
        std::vector<qint64> rowsWritten;
        // The workflow is the context object and was made on this thread, so the handler runs here
        // even for a signal sent from another thread, and the vector needs no lock.
        connect(m_run->workflow.get(), &ExportWorkflow::progressChanged, m_run->workflow.get(),
                [&rowsWritten](const zelv::ExportProgress& progress) {
                    if (progress.step == zelv::ExportProgress::Step::Writing)
                        rowsWritten.push_back(progress.rows);
                });

        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        QTRY_VERIFY2_WITH_TIMEOUT(writing.load(), qPrintable(events()), 20000);
        const int seen = ticks.load();
        // The first piece is still being held at this point, so these ticks pass while the writing
        // is under way.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.load() > seen + 2, 5000);
        // The cancel has to come before the release. The other way round, the rows might all be
        // written before the cancel arrived, and the file would be there.
        if (cancelIt)
            m_run->workflow->cancel("Stopped by the test");
        released = true;
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->finished.count() == 1, qPrintable(events()), 20000);
        QVERIFY(turned.load());
        QCOMPARE(m_run->signedOut.count(), 1);
        if (cancelIt) {
            QCOMPARE(m_run->finished.at(0).at(0).toBool(), false);
            // The reason given to cancel() comes back with the end of the session added to it.
            QCOMPARE(m_run->finished.at(0).at(1).toString(),
                     QString("Stopped by the test; signed out"));
            QCOMPARE(m_run->generated.count(), 0);
            // Neither the file nor its temporary is left.
            QCOMPARE(QDir(m_run->outDir.path())
                         .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
            return;
        }
        QCOMPARE(m_run->generated.count(), 1);
        // The last row has no line feed, so 40000 users give 39999 of them.
        QCOMPARE(zelv::test::readFile(expectedPath()).count('\n'), kUsers - 1);
        // Rows written part way were heard, and all of them at the end.
        QVERIFY(std::any_of(rowsWritten.begin(), rowsWritten.end(),
                            [](qint64 rows) { return rows > 0 && rows < kUsers; }));
        QVERIFY(!rowsWritten.empty());
        QCOMPARE(rowsWritten.back(), qint64(kUsers));
    }

    void failureInTheMiddleLeavesNoFileAndIsShown_data() {
        QTest::addColumn<bool>("useRestApi");
        QTest::newRow("websocket") << false;
        QTest::newRow("rest") << true;
    }
    void failureInTheMiddleLeavesNoFileAndIsShown() {
        QFETCH(bool, useRestApi);
        // The second user belongs to a group that does not exist.
        DevServer server;
        server.setDataSet(zelv::test::writeDataSet(m_dataDir.path(), kDefinitions, kGroups,
                                                   kUnknownGroupUsers, "#40:0"));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server, useRestApi);
        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        // The failure is told before the session ends, so `failed` and `finished` are waited for
        // one after the other; the file must be absent at the first of them already.
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->failed.count() == 1, qPrintable(events()), 20000);
        QVERIFY2(m_run->failed.at(0).at(0).toString().contains("#30:77"),
                 qPrintable(m_run->failed.at(0).at(0).toString()));
        QVERIFY(!QFileInfo::exists(expectedPath()));
        QCOMPARE(m_run->generated.count(), 0);
        // The failed session still signs out, and only then ends.
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->finished.count() == 1, qPrintable(events()), 20000);
        QCOMPARE(m_run->signedOut.count(), 1);
        QCOMPARE(m_run->finished.at(0).at(0).toBool(), false);
        // The end repeats the message of the failure, so a listener to `finished` alone also
        // learns the reason.
        QCOMPARE(m_run->finished.at(0).at(1).toString(), m_run->failed.at(0).at(0).toString());
    }

    // A writer whose thread cannot be started fails the run instead of
    // holding it for ever: no file, the failure told, signed out.
    void writerThatCannotStartFailsTheRun() {
        DevServer server;
        server.setDataSet(rowFixture());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server);
        // A stack of one byte is too small for a thread, so starting the writer's thread fails. It
        // is set after the workflow has been made and before the sign-in.
        zq::internal::setBackgroundStackSize(1);
        // The setting belongs to the process and would spoil later tests. The guard puts the
        // normal size back even when a check below returns early.
        const auto normalStack = qScopeGuard([] { zq::internal::setBackgroundStackSize(0); });
        // Qt reports the failed start itself. The message is expected here, and Qt Test fails the
        // test if it does not come.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("QThread::start"));
        m_run->signIn();
        // Waits for the end instead of the failure, because the fault to catch is a run that hangs
        // without a writer.
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->finished.count() == 1, qPrintable(events()), 20000);
        QCOMPARE(m_run->finished.at(0).at(0).toBool(), false);
        QVERIFY2(m_run->finished.at(0).at(1).toString().startsWith("Cannot start a thread"),
                 qPrintable(m_run->finished.at(0).at(1).toString()));
        QCOMPARE(m_run->signedOut.count(), 1);
        QCOMPARE(m_run->generated.count(), 0);
        QVERIFY(!QFileInfo::exists(expectedPath()));
    }

    void failedExportKeepsAnEarlierFile() {
        DevServer server;
        server.setDataSet(
            zelv::test::writeDataSet(m_dataDir.path(), "[]", kGroups, kOneUser, "#40:0"));
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        startWorkflow(server, true);
        // Written after startWorkflow(), since the path is taken from the run, and before the
        // sign-in, so that the file is in place when the export fails.
        zelv::writeFileAtomically(expectedPath(), "earlier export");
        m_run->workflow->signIn(DevServer::kDemoUser, DevServer::kDemoPassword);
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->failed.count() == 1, qPrintable(events()), 20000);
        QVERIFY(m_run->failed.at(0).at(0).toString().contains("regio"));
        QCOMPARE(zelv::test::readFile(expectedPath()), QByteArray("earlier export"));
    }

    void unreachableServer() {
        QTcpServer closed;
        // Borrows a free port from the system to learn a number at which, after close(), a
        // connection is refused.
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        QUrl url(QString("http://127.0.0.1:%1").arg(closed.serverPort()));
        closed.close(); // nothing listens there any more
        startWorkflow(url, QUrl("ws://127.0.0.1:1/stomp"));
        m_run->workflow->signIn("demo", "secret");
        QTRY_VERIFY2_WITH_TIMEOUT(m_run->signInFailed.count() == 1, qPrintable(events()), 20000);
        // Only the presence of a text is asked for; its wording is left open.
        QVERIFY(!m_run->signInFailed.at(0).at(0).toString().isEmpty());
    }
};

// Sets up an application without a display. The sockets, the timers and the waits above need its
// event loop.
QTEST_GUILESS_MAIN(TestExportE2E)
#include "tst_export_e2e.moc"
