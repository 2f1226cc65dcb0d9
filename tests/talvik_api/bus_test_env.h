#pragma once

// What the event bus client and the request dispatch are given (a
// configuration, a local bus, a user model), and a recorder of the local
// bus's events. Nothing goes through the service registry.

#include "support/fixed_configuration.h"
#include "talvik_api/api/client_context.h"
#include "talvik_api/interfaces/i_configuration.h"
#include "talvik_api/io/local_api_event_bus.h"
#include "talvik_api/io/vertx_event_bus.h"
#include "talvik_api/models/zq_api_user_model.h"

#include <QCoreApplication>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>
#include <vector>

namespace bustest {

/// A configuration, a local bus and a user model of their own, handed out
/// as a ClientContext, and a record of every event of the local bus by a
/// short name.
class Env {
public:
    std::shared_ptr<zq::test::FixedConfiguration> config =
        std::make_shared<zq::test::FixedConfiguration>();
    std::shared_ptr<talvik::LocalApiEventBus> local = std::make_shared<talvik::LocalApiEventBus>();
    std::shared_ptr<talvik::ZQApiUserModel> user = std::make_shared<talvik::ZQApiUserModel>();
    std::vector<std::string> events;
    std::vector<std::string> reports; ///< messages of fatal-error reports

    Env() {
        record<talvik::WebSocketConnectedEvent>("connected");
        record<talvik::WebSocketDisconnectedEvent>("disconnected");
        record<talvik::WebSocketReconnectAttemptEvent>("reconnectAttempt");
        record<talvik::WebSocketReconnectFailedEvent>("reconnectFailed");
        record<talvik::UserLoggedOutEvent>("loggedOut");
        record<talvik::VertxEventBusWaitingEvent>("waiting");
        record<talvik::FatalErrorEvent>("fatal");
        local->errorEventHandling().setReporter(
            [this](const talvik::FatalErrorReport& report) { reports.push_back(report.message); });
    }

    /// These parts, with `bus` as the event bus client and `http` as the
    /// transport (HttpTransport::shared() when none).
    talvik::ClientContext context(std::shared_ptr<talvik::VertxEventBus> bus = {},
                                  std::shared_ptr<talvik::HttpTransport> http = {}) const {
        talvik::ClientContext c;
        c.configuration = config;
        c.userModel = user;
        c.localBus = local;
        c.eventBus = std::move(bus);
        c.http = std::move(http);
        return c;
    }

    /// Delivers what the local bus queued and returns the events since the last call.
    std::vector<std::string> takeEvents() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
        return std::exchange(events, {});
    }

    void signIn(const std::string& userId = "u1") {
        user->setUserId(userId);
        user->setSessionId("s1");
    }

private:
    template <class Event> void record(const char* name) {
        local->connect<Event>(this, name, [this, name] { events.push_back(name); });
    }
};

/// An event bus client over a recording transport.
class FakeTransport : public talvik::VertxEventBus {
public:
    explicit FakeTransport(const Env& env, std::shared_ptr<zq::Scheduler> scheduler = {})
        : VertxEventBus(env.context(), std::move(scheduler)) {}

    bool transportOpen = false;         ///< what isOpen() answers
    bool acceptSends = true;            ///< false: send() drops like a transport without a session
    std::vector<std::string> sent;
    std::vector<QString> connects;

    bool isOpen() const override { return transportOpen; }
    using VertxEventBus::noteReplyData;
    /// What the transport does when its session comes up.
    void sessionUp() {
        transportOpen = true;
        doClear();
    }
    void sessionClosed() {
        transportOpen = false;
        ON_Close();
    }

protected:
    void connect_(const QString& url) override { connects.push_back(url); }
    bool send(const talvik::EventBusEnvelope& envelope) override {
        if (!acceptSends)
            return false;
        sent.push_back(envelope.toJson());
        return true;
    }
};

/// The outcome of a task run to its end in the background.
template <class T> struct Run {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    /// The failure's text, or "" when it succeeded.
    std::string errorText() const {
        if (!error)
            return {};
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown";
        }
    }
    template <class E> bool failedWith() const {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

template <class T> QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Run<T>> run) {
    try {
        run->value.emplace(co_await std::move(task));
    } catch (...) {
        run->error = std::current_exception();
    }
    run->done = true;
}

/// Starts `task`; wait for run->done with QTRY_VERIFY.
template <class T> std::shared_ptr<Run<T>> start(QCoro::Task<T> task) {
    auto run = std::make_shared<Run<T>>();
    (void)capture(std::move(task), run);
    return run;
}

/// A one-shot HTTP server on loopback: records each request and answers it
/// with the canned status, Content-Type and body, then closes.
class FakeHttpServer : public QObject {
public:
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body = R"({"status":"ok","result":{}})";
    std::vector<QByteArray> requests; ///< request line and headers, blank line, body
    qint64 announcedLength = -1;      ///< the Content-Length sent, when not the body's
    QByteArray extraHeaders;          ///< more header lines, each ending in CRLF
    bool silent = false;              ///< read requests, answer none
    /// No Content-Length: the body ends where the connection does (with
    /// "Transfer-Encoding: chunked" in extraHeaders, the body is the chunks).
    bool withoutLength = false;
    bool hangUp = false; ///< read each request, then close without an answer

    FakeHttpServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QTcpSocket::readyRead, this,
                                 [this, socket] { serve(socket); });
            }
        });
    }
    QString url() const { return QString("http://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    void serve(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray& line : buffer.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < end + 4 + length)
            return;
        requests.push_back(buffer.left(end + 4 + length));
        if (silent)
            return;
        if (hangUp) {
            socket->disconnectFromHost();
            m_buffers.erase(socket);
            return;
        }
        QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
        if (!contentType.isEmpty())
            response += "Content-Type: " + contentType + "\r\n";
        response += extraHeaders;
        if (!withoutLength)
            response += "Content-Length: " +
                        QByteArray::number(announcedLength >= 0 ? announcedLength : body.size()) +
                        "\r\n";
        response += "Connection: close\r\n\r\n" + body;
        socket->write(response);
        socket->disconnectFromHost();
        m_buffers.erase(socket);
    }

    QTcpServer m_server;
    std::map<QTcpSocket*, QByteArray> m_buffers;
};

} // namespace bustest
