// The REST gateway of talvik-devserver, over real sockets.

#include "support/dev_server.h"
#include "support/run_program.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QUrl>

using zq::test::DevServer;
using zq::test::ProgramOutcome;
using zq::test::runProgram;

namespace {

// Holds copies of what a test needs, so it stays valid after the network reply is deleted. The
// status is 0 when no HTTP answer came. A body that is not a JSON object reads as an empty object,
// in which no status equals "ok" or "error".
struct HttpResult {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// Waits up to 30 s for the end of the reply while the event loop runs. The check beforehand
// matters: a signal that was already sent would not reach a new spy, and the wait would run its
// full time.
HttpResult finish(QNetworkReply* reply) {
    if (!reply->isFinished())
        QSignalSpy(reply, &QNetworkReply::finished).wait(30000);
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

/// A form body as the client writes it.
QByteArray form(const QByteArray& address, const QByteArray& parametersJson) {
    // Base64 may hold "+", "/" and "=", and in a form body a bare "+" stands for a blank, so both
    // values are percent-encoded. The prefix goes through the same step: "base64:" travels as
    // "base64%3A".
    return "address=" + address.toPercentEncoding() +
           "&data=" + ("base64:" + parametersJson.toBase64()).toPercentEncoding();
}

} // namespace

// Most tests share one server and one session, started in initTestCase. Tests that need special
// arguments, their own data set or a shutdown start a local server instead, so they cannot disturb
// the others. The helpers build on each other: call wraps postRaw, and get, postRaw and signInRaw
// go through finish.
class TestRestGateway : public QObject {
    Q_OBJECT

    DevServer m_server;
    QNetworkAccessManager m_net;
    // Signed in once and used by most tests, so no test may end it. The logout test opens its own
    // session for that reason.
    QByteArray m_session;

    // The path is appended as given, so a row that needs an escaped character writes the percent
    // sign itself.
    HttpResult get(const QString& path) {
        return finish(m_net.get(QNetworkRequest(QUrl(m_server.restUrl().toString() + path))));
    }
    // Sends the body untouched, which lets the error rows post broken forms. The session id goes
    // into the path. A null server means the shared one; tests with their own server pass its
    // address.
    HttpResult postRaw(const QByteArray& sessionId, const QByteArray& body,
                       DevServer* server = nullptr) {
        server = server ? server : &m_server;
        QNetworkRequest request(
            QUrl(server->restUrl().toString() + "/rest/" + QString::fromLatin1(sessionId)));
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded; charset=utf-8");
        return finish(m_net.post(request, body));
    }
    // The well-formed request to the shared server: the address and the JSON parameters are packed
    // by form and posted under the given session.
    HttpResult call(const QByteArray& address, const QByteArray& parameters,
                    const QByteArray& sessionId) {
        return postRaw(sessionId, form(address, parameters));
    }
    // User and password are encoded separately and become two path segments. It returns the whole
    // reply, so a test can look at refused or damaged answers as well.
    HttpResult signInRaw(const QString& user, const QString& password,
                         DevServer* server = nullptr) {
        server = server ? server : &m_server;
        return finish(m_net.get(QNetworkRequest(QUrl(
            server->restUrl().toString() + "/authentication/login/" +
            DevServer::encodeCredential(user) + "/" + DevServer::encodeCredential(password)))));
    }

private slots:
    void initTestCase() {
        // When a check fails here, Qt Test does not run the tests that follow, so they can count
        // on a running server and a valid m_session.
        QVERIFY2(m_server.start(), qPrintable(m_server.errorString()));
        m_session = m_server.signIn();
        QVERIFY(!m_session.isEmpty());
    }

    // An empty userId marks a row in which sign-in must fail. The other rows give the record id of
    // the user that the account belongs to.
    void signIn_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("userId");
        QTest::newRow("demo") << "demo" << DevServer::kDemoPassword << "#40:0";
        QTest::newRow("second account")
            << DevServer::kOtherUser << DevServer::kOtherPassword << "#40:1";
        // Non-ASCII, blanks and Base64's own "+/=" in the credentials.
        QTest::newRow("non-ASCII") << QString::fromUtf8("zoë.ångström")
                                   << QString::fromUtf8("Geheim wachtwoord ü+/=?") << "#40:32";
        QTest::newRow("wrong password") << "demo"
                                        << "zelv-demo-2025"
                                        << "";
        QTest::newRow("password case") << "demo"
                                       << "ZELV-DEMO-2024"
                                       << "";
        QTest::newRow("unknown user") << "nobody" << DevServer::kDemoPassword << "";
        QTest::newRow("empty password") << "demo"
                                        << ""
                                        << "";
    }
    void signIn() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, userId);
        const HttpResult reply = signInRaw(user, password);
        const QJsonObject json = reply.json();
        if (userId.isEmpty()) {
            // A refusal may use any status other than "ok", but it must carry a message and must
            // not carry a result.
            QCOMPARE_NE(json.value("status").toString(), QStringLiteral("ok"));
            QVERIFY(!json.value("message").toString().isEmpty());
            QVERIFY(!json.contains("result"));
            return;
        }
        QCOMPARE(json.value("status").toString(), QStringLiteral("ok"));
        const QJsonObject result = json.value("result").toObject();
        QCOMPARE(result.value("user").toString(), userId);
        QCOMPARE(result.value("customer").toString(), QStringLiteral("#12:0"));
        QCOMPARE(result.value("customerName").toString(), QStringLiteral("ZELV"));
        const QByteArray session = result.value("sessionId").toString().toUtf8();
        QVERIFY(session.size() >= 20);
        // The new session must differ from the shared one, so a sign-in never hands out an id that
        // is already in use here.
        QCOMPARE_NE(session, m_session);
        // The new session works.
        QCOMPARE(call("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}", session)
                     .json()
                     .value("status"),
                 QStringLiteral("ok"));
    }

    void signInRejectsMalformedPaths_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("not Base64") << "/authentication/login/***/***";
        QTest::newRow("one part") << "/authentication/login/ZGVtbw==";
        QTest::newRow("empty parts") << "/authentication/login//";
        // The hyphens in the second part are outside the standard Base64 alphabet, so credentials
        // written as plain text must be refused.
        QTest::newRow("plain text") << "/authentication/login/demo/zelv-demo-2024";
        // Base64 of bytes that are not UTF-8.
        QTest::newRow("not UTF-8") << "/authentication/login/ZGVtbw==/%2F%2F8%3D";
    }
    void signInRejectsMalformedPaths() {
        QFETCH(QString, path);
        const QJsonObject json = get(path).json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("error"));
        QVERIFY(!json.value("message").toString().isEmpty());
    }

    void customerByName() {
        const QJsonObject json =
            call("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}", m_session)
                .json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(json.value("result").toObject().value("@rid").toString(), QStringLiteral("#12:0"));
        QCOMPARE(json.value("result").toObject().value("name").toString(), QStringLiteral("ZELV"));
        // Another customer's record is not for this session; an unknown one fails alike.
        for (const char* other : {"{\"name\":\"ACME\"}", "{\"name\":\"zelv\"}"}) {
            const QJsonObject denied =
                call("zq.customer.persister.get.customer.by.name", other, m_session).json();
            QCOMPARE(denied.value("status").toString(), QStringLiteral("error"));
        }
    }

    void usersInStableOrder() {
        const QByteArray parameters = "{\"customer\":\"#12:0\",\"_lazy\":false}";
        // The whole reply is kept, because its raw body is compared with that of a second request
        // below. Comparing parsed objects would not notice a change in the text.
        const HttpResult first = call("zq.user.persister.get.users", parameters, m_session);
        const QJsonObject json = first.json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("ok"));
        const QJsonArray users = json.value("result").toObject().value("objects").toArray();
        QCOMPARE(users.size(), 41);
        QCOMPARE(users.first().toObject().value("name").toString(),
                 QStringLiteral("Demo Gebruiker"));
        QStringList names;
        // Each user must belong to the customer asked for. The two name checks after the loop
        // confirm this from the other side: one name of this customer is present and one of
        // another is absent.
        for (const QJsonValue& user : users) {
            QCOMPARE(user.toObject().value("customer").toString(), QStringLiteral("#12:0"));
            names << user.toObject().value("name").toString();
        }
        QVERIFY(names.contains(QString::fromUtf8("Михаил Петров")));
        QVERIFY(!names.contains(QStringLiteral("Acme Gebruiker")));
        // The same bytes every time.
        QCOMPARE(call("zq.user.persister.get.users", parameters, m_session).body, first.body);
        // The users of another customer are not for this session.
        QCOMPARE(call("zq.user.persister.get.users", "{\"customer\":\"#12:1\"}", m_session)
                     .json()
                     .value("status"),
                 QStringLiteral("error"));
    }

    // Two addresses with differently named id lists keep the same contract: records come in the
    // order asked, unknown ids are left out without an error, and a repeated id gives one record.
    // An empty list gives an empty result with status "ok".
    void recordsByIds_data() {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("parameters");
        QTest::addColumn<QStringList>("expectedRids");
        const QByteArray metadata =
            "zq.metadata.definition.persister.get.metadatadefinitions.by.ids";
        const QByteArray groups = "zq.user.group.persister.get.user.groups.by.ids";
        QTest::newRow("metadata, order asked")
            << metadata << QByteArray("{\"metadataDefinitions\":[\"#20:1\",\"#20:0\"]}")
            << QStringList{"#20:1", "#20:0"};
        QTest::newRow("metadata, unknown left out, repeats once")
            << metadata << QByteArray("{\"metadataDefinitions\":[\"#99:9\",\"#20:0\",\"#20:0\"]}")
            << QStringList{"#20:0"};
        QTest::newRow("metadata, none")
            << metadata << QByteArray("{\"metadataDefinitions\":[]}") << QStringList{};
        QTest::newRow("groups, order asked")
            << groups << QByteArray("{\"userGroups\":[\"#30:5\",\"#30:0\",\"#30:7\"]}")
            << QStringList{"#30:5", "#30:0", "#30:7"};
        QTest::newRow("groups, unknown left out")
            << groups << QByteArray("{\"userGroups\":[\"nope\",\"#30:1\"]}")
            << QStringList{"#30:1"};
    }
    void recordsByIds() {
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, parameters);
        QFETCH(QStringList, expectedRids);
        const QJsonObject json = call(address, parameters, m_session).json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("ok"));
        QStringList rids;
        for (const QJsonValue& record :
             json.value("result").toObject().value("objects").toArray()) {
            rids << record.toObject().value("@rid").toString();
            QVERIFY(!record.toObject().value("name").toString().isEmpty());
        }
        // Comparing the whole lists checks number and order at once, so a missing, extra, repeated
        // or moved record fails here.
        QCOMPARE(rids, expectedRids);
    }

    // The message column is a fragment that the error text must contain, in any case of letters. A
    // session of "$" is a mark that errorReplies replaces with the shared session, so that those
    // rows get past the session check.
    void errorReplies_data() {
        QTest::addColumn<QByteArray>("session");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QByteArray users = "zq.user.persister.get.users";
        const QByteArray ok = "{\"customer\":\"#12:0\"}";
        QTest::newRow("unknown session")
            << QByteArray("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << form(users, ok) << "session";
        // With no id the request goes to "/rest/" with nothing after the slash, and it must still
        // be answered as a session error.
        QTest::newRow("empty session") << QByteArray() << form(users, ok) << "session";
        QTest::newRow("unknown address")
            << QByteArray("$") << form("zq.no.such.thing", ok) << "Unknown address";
        QTest::newRow("missing address")
            << QByteArray("$") << ("data=" + ("base64:" + ok.toBase64()).toPercentEncoding())
            << "address";
        QTest::newRow("missing data")
            << QByteArray("$") << QByteArray("address=" + users) << "data";
        // Address and data are both present, but the data lacks the "base64:" prefix, and the
        // error must name that prefix.
        QTest::newRow("no base64 prefix")
            << QByteArray("$") << QByteArray("address=" + users + "&data=" + ok.toBase64())
            << "base64:";
        // Unescaped, the value reads "base64:%%%": the prefix is right, so the error has to come
        // from the Base64 step.
        QTest::newRow("bad Base64")
            << QByteArray("$") << QByteArray("address=" + users + "&data=base64%3A%25%25%25")
            << "Base64";
        // The cut-off JSON is correctly packed by form, so it passes the Base64 step and fails
        // only when it is parsed. The next row goes one step further, with valid JSON that is an
        // array.
        QTest::newRow("bad JSON") << QByteArray("$") << form(users, "{\"customer\":") << "JSON";
        QTest::newRow("JSON not an object") << QByteArray("$") << form(users, "[1,2]") << "object";
        QTest::newRow("parameter of wrong type")
            << QByteArray("$") << form(users, "{\"customer\":12}") << "customer";
        // Both fields are missing here, and the expected text names the address, so that one is
        // reported first.
        QTest::newRow("empty body") << QByteArray("$") << QByteArray() << "address";
    }
    void errorReplies() {
        QFETCH(QByteArray, session);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        if (session == "$")
            session = m_session;
        const HttpResult reply = postRaw(session, body);
        const QJsonObject json = reply.json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("error"));
        QVERIFY2(json.value("message").toString().contains(message, Qt::CaseInsensitive),
                 qPrintable(json.value("message").toString()));
        // Any 4xx code will do: the fault lies in the request, so neither 200 nor a 5xx code is
        // right.
        QVERIFY(reply.status >= 400 && reply.status < 500);
    }

    // A known path with the wrong method gives 405, while a path that the server does not know
    // gives 404.
    void wrongMethodsAndPaths_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("GET on /rest") << QByteArray("GET") << "/rest/x" << 405;
        QTest::newRow("POST on sign-in")
            << QByteArray("POST") << "/authentication/login/a/b" << 405;
        QTest::newRow("unknown path") << QByteArray("GET") << "/index.html" << 404;
    }
    void wrongMethodsAndPaths() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(int, status);
        QNetworkRequest request(QUrl(m_server.restUrl().toString() + path));
        // A custom request lets each row choose its method, and GET and POST take the same route
        // through the test.
        const HttpResult reply = finish(m_net.sendCustomRequest(request, method, QByteArray()));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json().value("status").toString(), QStringLiteral("error"));
    }

    void clientExceptionIsLogged() {
        // The doubled backslash puts the JSON escape \n into the request, so the server decodes a
        // real line feed. The log must show it as the four characters \x0a, which keeps the report
        // on one line.
        const QJsonObject json = call("zq.system.routines.log.client.exception",
                                      "{\"user\":\"#40:0\",\"customer\":\"#12:0\","
                                      "\"message\":\"Boom in export\\nline 2\"}",
                                      m_session)
                                     .json();
        QCOMPARE(json.value("status").toString(), QStringLiteral("ok"));
        // The log comes from another process and may arrive after the reply, so the check is
        // repeated for a while.
        QTRY_VERIFY(m_server.log().contains("Boom in export\\x0aline 2"));
    }

    /// The log shows a client's report, but neither the caller's session nor
    /// credentials that the report's text may carry.
    void clientExceptionLogHoldsNoSecrets() {
        // The number of lines so far is passed to waitForLogLine as its starting point, so that
        // lines of earlier tests are not taken for this one.
        const qsizetype from = m_server.logLines().size();
        // Shaped like a client's failure text that quotes two request URLs: one with the live
        // session id, the other with credentials in its path.
        const QString message =
            "POST http://127.0.0.1/rest/" + QString::fromLatin1(m_session) +
            " failed after GET http://127.0.0.1/authentication/login/ZGVtbw==/c2VjcmV0 was "
            "answered";
        const QByteArray parameters =
            QJsonDocument(
                QJsonObject{{"user", "#40:0"}, {"customer", "#12:0"}, {"message", message}})
                .toJson(QJsonDocument::Compact);
        QCOMPARE(call("zq.system.routines.log.client.exception", parameters, m_session)
                     .json()
                     .value("status"),
                 QStringLiteral("ok"));
        const QByteArray line = m_server.waitForLogLine(
            QRegularExpression("client exception \\(user #40:0, customer #12:0\\): POST"), 5000,
            from);
        QVERIFY(!line.isEmpty());
        // The session shows up only in its short form, which starts with "s:". The next check
        // wants the credentials replaced and the words after them kept, so that the rest of the
        // report stays readable.
        QVERIFY2(line.contains("/rest/s:") && !line.contains(m_session), line.constData());
        QVERIFY2(line.contains("/authentication/login/<credentials> was answered"),
                 line.constData());
        QVERIFY(!line.contains("c2VjcmV0"));
    }

    void logoutEndsTheSession() {
        // A session of its own, because the test ends it and later tests still need the shared
        // one.
        const QByteArray session = m_server.signIn();
        QVERIFY(!session.isEmpty());
        // A session cannot end another one.
        QCOMPARE(call("zq.authentication.logout", "{\"sessionId\":\"" + m_session + "\"}", session)
                     .json()
                     .value("status"),
                 QStringLiteral("error"));
        // An empty id must be refused too, and not be taken to mean the caller's own session.
        QCOMPARE(call("zq.authentication.logout", "{\"sessionId\":\"\"}", session)
                     .json()
                     .value("status"),
                 QStringLiteral("error"));
        // Taken after the two refused attempts, so the search starts at the successful one. The
        // pattern expects "s:" with eight hex digits in place of the session id.
        const qsizetype from = m_server.logLines().size();
        QCOMPARE(call("zq.authentication.logout", "{\"sessionId\":\"" + session + "\"}", session)
                     .json()
                     .value("status"),
                 QStringLiteral("ok"));
        // The sign-out shows in the log with its outcome.
        QVERIFY(!m_server
                     .waitForLogLine(
                         QRegularExpression(
                             R"(POST /rest/s:[0-9a-f]{8} zq\.authentication\.logout -> 200 ok)"),
                         5000, from)
                     .isEmpty());
        // The same request succeeds with a live session, so its failure, with a message about the
        // session, shows that the logout took effect.
        const QJsonObject after =
            call("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}", session)
                .json();
        QCOMPARE(after.value("status").toString(), QStringLiteral("error"));
        QVERIFY(after.value("message").toString().contains("session"));
        // The other session lives on.
        QCOMPARE(
            call("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}", m_session)
                .json()
                .value("status"),
            QStringLiteral("ok"));
    }

    // Searches everything logged so far. The first check guards against an empty pass: it needs
    // REST calls in the log, and these come from the tests above, as Qt Test runs the slots in the
    // order of their declaration.
    void logHoldsNoSecrets() {
        const QByteArray log = m_server.log();
        QVERIFY(log.contains("/rest/s:"));
        QVERIFY(!log.contains(m_session));
        QVERIFY(!log.contains(DevServer::kDemoPassword));
        // Credentials travel encoded in the sign-in path, so searching for the plain password
        // alone would miss a logged URL.
        QVERIFY(!log.contains(DevServer::encodeCredential(DevServer::kDemoPassword)));
        QVERIFY(!log.contains(DevServer::encodeCredential(DevServer::kDemoUser)));
    }

    // These requests are written byte by byte to a socket, because QNetworkAccessManager builds
    // its own valid requests and would not send them in this form.
    void rawHttpEdgeCases_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << QByteArray("HTTP/1.1 400");
        QTest::newRow("chunked body")
            << QByteArray("POST /rest/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "0\r\n\r\n")
            << QByteArray("HTTP/1.1 501");
        // Only the head is sent, with a length of 999999999 and no body. The answer must therefore
        // come from the announced length, without waiting for the bytes.
        QTest::newRow("body over the limit")
            << QByteArray("POST /rest/x HTTP/1.1\r\nHost: a\r\nContent-Length: 999999999\r\n\r\n")
            << QByteArray("HTTP/1.1 413");
        // One header line of more than 20000 bytes, complete with its end, so it is the size and
        // not a missing end that is refused.
        QTest::newRow("head over the limit")
            << QByteArray("GET /x HTTP/1.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n")
            << QByteArray("HTTP/1.1 431");
    }
    void rawHttpEdgeCases() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, statusLine);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.restPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        // Reads until the server closes the connection or 10 s have passed. Each wait lasts 200 ms
        // at most and ends early when data arrives.
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            socket.waitForReadyRead(200);
            answer += socket.readAll();
        }
        // Bytes that came in together with the close may still be in the buffer after the loop has
        // ended.
        answer += socket.readAll();
        QVERIFY2(answer.startsWith(statusLine), answer.left(200).constData());
        QVERIFY(answer.contains("\"status\":\"error\""));
        // It closes the connection after such an answer.
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    void keepAliveServesRequestsInTurn() {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_server.restPort());
        QVERIFY(socket.waitForConnected(5000));
        const QByteArray body =
            form("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}");
        // The exact Content-Length lets the server find the end of the first body and the start of
        // the second request in one stream.
        const QByteArray request =
            "POST /rest/" + m_session +
            " HTTP/1.1\r\nHost: a\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\n\r\n" + body;
        socket.write(request + request); // pipelined
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        // Each answer contains the customer's record id once, so two matches mean that both bodies
        // have arrived. Counting status lines here could stop before the second body is complete.
        while (answer.count("\"@rid\":\"#12:0\"") < 2 && timer.elapsed() < 10000) {
            socket.waitForReadyRead(200);
            answer += socket.readAll();
        }
        QCOMPARE(answer.count("HTTP/1.1 200 OK"), 2);
        // Unlike after the malformed requests above, the connection must still be open once both
        // answers are in.
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }

    void bodyLimitAndSessionCap() {
        DevServer server;
        // Small limits, so that a few requests reach them: bodies of 2048 bytes and two sessions.
        QVERIFY2(server.start({"--max-body", "2048", "--max-sessions", "2"}),
                 qPrintable(server.errorString()));
        const QByteArray first = server.signIn();
        const QByteArray second = server.signIn();
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        const QByteArray ask =
            form("zq.customer.persister.get.customer.by.name", "{\"name\":\"ZELV\"}");
        // This call matters for the next step: it makes the first session the more recently used
        // one. Without it the first would be the oldest, and the third sign-in would push that one
        // out instead of the second.
        QCOMPARE(postRaw(first, ask, &server).json().value("status"), QStringLiteral("ok"));
        // A third session pushes out the one used least recently: the second.
        const QByteArray third = server.signIn();
        QVERIFY(!third.isEmpty());
        QCOMPARE(postRaw(second, ask, &server).json().value("status"), QStringLiteral("error"));
        QCOMPARE(postRaw(first, ask, &server).json().value("status"), QStringLiteral("ok"));
        QCOMPARE(postRaw(third, ask, &server).json().value("status"), QStringLiteral("ok"));

        // The JSON is 3019 bytes long and grows to 4028 in Base64, well over the limit of 2048.
        // The requests above are short and stay below it.
        const QByteArray big = form("zq.user.group.persister.get.user.groups.by.ids",
                                    "{\"userGroups\":[\"" + QByteArray(3000, 'x') + "\"]}");
        const HttpResult tooLarge = postRaw(third, big, &server);
        QCOMPARE(tooLarge.status, 413);
        QCOMPARE(tooLarge.json().value("status").toString(), QStringLiteral("error"));
        QCOMPARE(server.stop(), 0);
    }

    // Each row switches on one fault and says which layers of the answer it spoils: status,
    // content type, JSON or UTF-8. The layers that stay intact are checked as well.
    void faults_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("validJson");
        QTest::addColumn<bool>("validUtf8");
        // The status is 200 here, so a client can tell this answer from a good one only by its
        // content type or by parsing it.
        QTest::newRow("HTML page")
            << QStringList{"--rest-html"} << 200 << QByteArray("text/html") << false << true;
        QTest::newRow("bad JSON") << QStringList{"--rest-bad-json"} << 200
                                  << QByteArray("application/json") << false << true;
        // Only the status is wrong: the body is still a valid sign-in answer, which the block at
        // the end of faults checks.
        QTest::newRow("HTTP 500") << QStringList{"--rest-http-500"} << 500
                                  << QByteArray("application/json") << true << true;
        QTest::newRow("bad UTF-8")
            << QStringList{"--bad-utf8"} << 200 << QByteArray("application/json") << true << false;
    }
    void faults() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, validJson);
        QFETCH(bool, validUtf8);
        DevServer server;
        QVERIFY2(server.start(arguments), qPrintable(server.errorString()));
        const HttpResult reply = signInRaw(DevServer::kDemoUser, DevServer::kDemoPassword, &server);
        QCOMPARE(reply.status, status);
        QVERIFY2(reply.contentType.startsWith(contentType), reply.contentType.constData());
        QJsonParseError error;
        // Read as the client reads it: malformed UTF-8 becomes replacement characters.
        const QJsonDocument document =
            QJsonDocument::fromJson(QString::fromUtf8(reply.body).toUtf8(), &error);
        // For the row with bad UTF-8 this must still be true: the replacement characters sit
        // inside strings, and the JSON around them stays whole.
        QCOMPARE(error.error == QJsonParseError::NoError, validJson);
        QStringDecoder decoder(QStringDecoder::Utf8);
        // decode returns a lazy result, and the work happens on conversion to QString. Without
        // this variable hasError below would have nothing to report.
        const QString decoded = decoder.decode(reply.body);
        Q_UNUSED(decoded);
        QCOMPARE(!decoder.hasError(), validUtf8);
        if (validJson) {
            // The body still signs in.
            QCOMPARE(document.object().value("status").toString(), QStringLiteral("ok"));
            QVERIFY(!document.object()
                         .value("result")
                         .toObject()
                         .value("sessionId")
                         .toString()
                         .isEmpty());
        }
    }

    void delayHoldsEveryReply() {
        DevServer server;
        QVERIFY2(server.start({"--delay", "400"}), qPrintable(server.errorString()));
        QElapsedTimer timer;
        timer.start();
        const QByteArray session = server.signIn();
        QVERIFY(!session.isEmpty());
        // Only the lower bound is checked, since an upper one would depend on how busy the machine
        // is.
        QVERIFY(timer.elapsed() >= 400);
        timer.restart();
        // An unknown address is answered with an error, and that answer has to be held back as
        // long as a good one.
        QCOMPARE(postRaw(session, form("zq.no.such.address", "{}"), &server).json().value("status"),
                 QStringLiteral("error"));
        QVERIFY(timer.elapsed() >= 400);
    }

    void stopsCleanlyOnSigterm() {
        DevServer server;
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QCOMPARE(server.stop(), 0);
        QVERIFY(server.log().contains("stopped"));
    }

    // A wrong argument gets one line that says what is wrong and where help
    // is, not the whole help text.
    void usageErrorsAreOneLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        // "odd2" begins like a valid shape, so the value must match in full and not only by its
        // beginning.
        QTest::newRow("bad shape") << QStringList{"generate", "--out", "x.json", "--shape", "odd2"}
                                   << "--shape is rich, lean or odd";
        // The address is followed by a word where the count belongs.
        QTest::newRow("bad fault count")
            << QStringList{"--stall-on", "zq.a:many"} << "--stall-on needs an address";
        QTest::newRow("unknown command") << QStringList{"serve-all"} << "unknown command";
    }
    void usageErrorsAreOneLine() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        // The program is run directly and not through DevServer::start, because it must end by
        // itself with a message and never begin to serve.
        const ProgramOutcome outcome = runProgram(DevServer::binary(), arguments);
        QCOMPARE(outcome.exitCode, 2);
        // Exactly one line on standard error; the checks below want the cause in it and the
        // pointer to the help at its end.
        QCOMPARE(outcome.errLines().size(), 1);
        QVERIFY2(outcome.err.contains(says.toUtf8()), outcome.err.constData());
        QVERIFY2(outcome.err.trimmed().endsWith("(see talvik-devserver --help)"),
                 outcome.err.constData());
    }

    void generatedDataSetServes() {
        QTemporaryDir dir;
        const QString path = dir.filePath("generated.json");
        // The password goes in through standard input with a line feed at the end, which is not
        // part of it: the sign-in below uses the same text without it. The two bytes \xc3\xbc are
        // the UTF-8 form of ü.
        const ProgramOutcome generate = runProgram(
            DevServer::binary(),
            {"generate", "--out", path, "--users", "300", "--groups", "20", "--password-stdin"},
            "gen pass \xc3\xbc\n", {.timeoutMs = 60000});
        QVERIFY(!generate.timedOut);
        QCOMPARE(generate.exitCode, 0);

        DevServer server;
        server.setDataSet(path);
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // The generated file must carry the password given to it, so the usual demo password no
        // longer opens the account.
        QVERIFY(server.signIn("demo", DevServer::kDemoPassword).isEmpty());
        const QByteArray session = server.signIn("demo", QString::fromUtf8("gen pass \xc3\xbc"));
        QVERIFY(!session.isEmpty());
        const QJsonObject users =
            postRaw(session, form("zq.user.persister.get.users", "{\"customer\":\"#12:0\"}"),
                    &server)
                .json();
        const QJsonArray objects = users.value("result").toObject().value("objects").toArray();
        QCOMPARE(objects.size(), 300);
        // Every group a user names exists.
        QJsonArray groupIds;
        // Ids are collected with repeats, since users may share groups, and the request sends them
        // as they are.
        for (const QJsonValue& user : objects)
            for (const QJsonValue& id : user.toObject().value("userGroups").toArray())
                groupIds.append(id);
        QVERIFY(!groupIds.isEmpty());
        const QJsonObject groups =
            postRaw(session,
                    form("zq.user.group.persister.get.user.groups.by.ids",
                         QJsonDocument(QJsonObject{{"userGroups", groupIds}}).toJson()),
                    &server)
                .json();
        // The data set has only 20 groups, so even a long list with repeats must not bring back
        // more records than that.
        QVERIFY(groups.value("result").toObject().value("objects").toArray().size() <= 20);
        QVERIFY(!groups.value("result").toObject().value("objects").toArray().isEmpty());
    }

    /// A customer whose users belong to 60,000 groups in all: the one request
    /// for all of them, as the export sends it, is far beyond a WebSocket
    /// frame of 512 KiB, and the REST gateway carries it.
    void sixtyThousandGroupsGoOverRest() {
        QTemporaryDir dir;
        const QString path = dir.filePath("groups.json");
        const ProgramOutcome generate =
            runProgram(DevServer::binary(),
                       {"generate", "--out", path, "--users", "60000", "--groups", "60000"}, {},
                       {.timeoutMs = 120000});
        QVERIFY(!generate.timedOut);
        QCOMPARE(generate.exitCode, 0);
        qInfo("%s", generate.err.trimmed().constData());

        DevServer server;
        server.setDataSet(path);
        // A start limit of 60 s, as the server has to load 60000 users and as many groups before
        // it is ready.
        QVERIFY2(server.start({}, 60000), qPrintable(server.errorString()));
        const QByteArray session = server.signIn();
        QVERIFY(!session.isEmpty());
        const QJsonArray users =
            postRaw(session, form("zq.user.persister.get.users", "{\"customer\":\"#12:0\"}"),
                    &server)
                .json()
                .value("result")
                .toObject()
                .value("objects")
                .toArray();
        QCOMPARE(users.size(), 60000);
        // Every group, once, in the order the users name them.
        QJsonArray groupIds;
        // Tells in constant time whether an id was met before, while the array keeps the order of
        // first mention. Searching the array itself would slow down with each of the 60000 ids.
        QSet<QString> seen;
        for (const QJsonValue& user : users)
            for (const QJsonValue& id : user.toObject().value("userGroups").toArray())
                if (!seen.contains(id.toString())) {
                    seen.insert(id.toString());
                    groupIds.append(id);
                }
        // Shows that the users together name each generated group, so the request below really
        // covers all of them.
        QCOMPARE(groupIds.size(), 60000);

        const QByteArray parameters =
            QJsonDocument(QJsonObject{{"userGroups", groupIds}}).toJson(QJsonDocument::Compact);
        // Never sent. It is built only to measure how large the same request would be as a
        // WebSocket message.
        const QByteArray envelope =
            "{\"type\":\"send\",\"address\":\"zq.user.group.persister.get.user.groups.by.ids\","
            "\"body\":" +
            parameters + ",\"sessionId\":\"" + session +
            "\",\"replyAddress\":\"6c1f3b0e-0000-4000-8000-000000000001\"}";
        qInfo("the groups request's envelope: %lld bytes", qlonglong(envelope.size()));
        // 524288 is 512 * 1024. The margin of 102400 bytes puts the message clearly over the frame
        // limit, at more than 626688 bytes.
        QVERIFY(envelope.size() > 524288 + 100 * 1024);
        // The same ids go through REST in a single post, and the reply must hold one record for
        // each of them.
        const QJsonObject groups =
            postRaw(session, form("zq.user.group.persister.get.user.groups.by.ids", parameters),
                    &server)
                .json();
        QCOMPARE(groups.value("status").toString(), QStringLiteral("ok"));
        QCOMPARE(groups.value("result").toObject().value("objects").toArray().size(), 60000);
    }

    // The password comes from standard input or from a file's first line.
    void hashPasswordMakesAUsableHash_data() {
        QTest::addColumn<bool>("fromFile");
        QTest::newRow("standard input") << false;
        QTest::newRow("file") << true;
    }
    void hashPasswordMakesAUsableHash() {
        QFETCH(bool, fromFile);
        QStringList arguments{"hash-password", "--iterations", "2000"};
        // Two lines, of which only the first is the password. The é is written as its two UTF-8
        // bytes.
        QByteArray input = "n\xc3\xa9w secret\nnot this line\n";
        // Declared outside the block because the file is deleted together with this object, and
        // the program reads it only after the block. Closing it writes the content out and leaves
        // the file in place.
        QTemporaryFile secretFile;
        if (fromFile) {
            QVERIFY(secretFile.open());
            secretFile.write(input);
            secretFile.close();
            arguments << secretFile.fileName();
            // With standard input empty, the password can only come from the file.
            input.clear();
        }
        const ProgramOutcome hash =
            runProgram(DevServer::binary(), arguments, input, {.timeoutMs = 30000});
        QVERIFY(!hash.timedOut);
        QCOMPARE(hash.exitCode, 0);
        // The line end must go, because the hash is pasted into a JSON string below.
        const QByteArray stored = hash.out.trimmed();
        // The number of iterations is part of the stored text, so the 2000 asked for on the
        // command line must show up in it.
        QVERIFY(stored.startsWith("pbkdf2-sha256$2000$"));
        QVERIFY(!stored.contains("secret"));

        QTemporaryFile file;
        QVERIFY(file.open());
        // The smallest set that allows a sign-in: one customer, one user who belongs to it and one
        // account that names the user and holds the new hash.
        file.write("{\"customers\":[{\"@rid\":\"#1:0\",\"name\":\"ZELV\"}],"
                   "\"users\":[{\"@rid\":\"#2:0\",\"customer\":\"#1:0\"}],"
                   "\"accounts\":[{\"login\":\"new\",\"user\":\"#2:0\",\"password\":\"" +
                   stored + "\"}]}");
        file.close();
        DevServer server;
        server.setDataSet(file.fileName());
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        QVERIFY(!server.signIn("new", QString::fromUtf8("n\xc3\xa9w secret")).isEmpty());
        // The same words without the accent must fail, which shows that the é reached the hash and
        // was not dropped on the way.
        QVERIFY(server.signIn("new", "new secret").isEmpty());
    }

    // On a terminal the password is asked for and not echoed.
    void hashPasswordDoesNotEcho() {
        if (QStandardPaths::findExecutable("script").isEmpty())
            QSKIP("script(1) is not installed: no terminal to test with");
        QProcess process;
        // script(1) runs the command on a pseudo-terminal: -c gives the command, -e passes on its
        // exit code, -q leaves out the banner, and the transcript goes to /dev/null.
        process.start("script",
                      {"-q", "-e", "-c", DevServer::binary() + " hash-password --iterations 2000",
                       "/dev/null"});
        QVERIFY(process.waitForStarted(10000));
        QByteArray seen;
        QDeadlineTimer deadline(20000);
        // Collects output until the prompt has appeared, for 20 s in all. The prompt has to come
        // first: text typed before the program turns echo off would be shown by the terminal
        // itself.
        while (!seen.contains("Password: ") && !deadline.hasExpired() &&
               process.waitForReadyRead(int(deadline.remainingTime())))
            seen += process.readAllStandardOutput();
        QVERIFY2(seen.contains("Password: "), seen.constData());
        // A terminal's Enter key sends a carriage return, so the line ends with \r and not with
        // \n.
        process.write("visible?\r");
        QVERIFY(process.waitForBytesWritten(5000));
        QVERIFY(process.waitForFinished(30000));
        seen += process.readAllStandardOutput();
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(seen.contains("pbkdf2-sha256$2000$"), seen.constData());
        // seen holds all the output from the start of the program, so an echo at any moment would
        // be found here.
        QVERIFY2(!seen.contains("visible?"), seen.constData());
    }

    // The account holds a plain password where a hash belongs. The server must refuse to start,
    // and its error must name hash-password, the command that makes a valid value.
    void refusesABadDataSet() {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("{\"customers\":[{\"@rid\":\"#1:0\",\"name\":\"X\"}],"
                   "\"users\":[{\"@rid\":\"#2:0\",\"customer\":\"#1:0\"}],"
                   "\"accounts\":[{\"login\":\"a\",\"user\":\"#2:0\",\"password\":\"hunter2\"}]}");
        file.close();
        DevServer server;
        server.setDataSet(file.fileName());
        // start must report failure, with a limit of 5 s instead of the longer one that large data
        // sets get.
        QVERIFY(!server.start({}, 5000));
        QVERIFY2(server.errorString().contains("hash-password"), qPrintable(server.errorString()));
    }
};

QTEST_GUILESS_MAIN(TestRestGateway)
#include "tst_rest_gateway.moc"
