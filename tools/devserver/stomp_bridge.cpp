/*
 * Serves the service operations as STOMP over WebSocket, with fault switches that refuse, stall,
 * drop or distort the traffic. The bridge accepts upgrades and makes one connection object per
 * socket; bytes pass through the decoder to handleFrame, where a CONNECT naming an open session
 * must come before anything else. A SEND runs its operation and the answer goes out as a MESSAGE
 * to a subscription of the reply address, so a client has to subscribe first. m_closing marks the
 * end of a connection: later input and delayed replies are then discarded. Connection and drop
 * counts live in the bridge and are shared by its connections.
 */
#include "stomp_bridge.h"

#include "core/logger.h"

#include <QPointer>

namespace talvik::devserver {

namespace {

zq::Logger& log() {
    return zq::Logger::named("devserver.stomp");
}

// Counted per connection.
constexpr int kMaxSubscriptions = 4096;
constexpr int kConnectTimeoutMs = 15000;
// 1 GiB, which leaves room for a single reply of the 512 MiB endless-string shape.
constexpr qint64 kMaxBacklogBytes = qint64(1) << 30;
// A SEND to this destination is logged and gets no service call and no reply.
const QByteArray kClose = "/close/";

} // namespace

// ---------------------------------------------------------------------------

StompBridge::StompBridge(Services& services, const ServerConfig& config, QObject* parent)
    : QObject(parent), m_services(services), m_config(config),
      m_server(config.secure ? &config.tls : nullptr) {
    m_server.setSubprotocols(
        {QStringLiteral("v12.stomp"), QStringLiteral("v11.stomp"), QStringLiteral("v10.stomp")});
    connect(&m_server, &WebSocketServer::newConnection, this, &StompBridge::onNewConnection);
    m_server.setAcceptUpgrade([this](const WebSocketRequest&) {
        if (m_config.faults.refuseUpgrade) {
            log().info("upgrade refused (fault switch)");
            return false;
        }
        // With a limit of 2 and two connections counted, 2 >= 2 refuses the third before a
        // connection object exists for it.
        if (m_connections >= m_config.limits.maxConnections) {
            log().warning("upgrade refused: too many connections");
            return false;
        }
        return true;
    });
}

bool StompBridge::listen() {
    return m_server.listen(m_config.host, m_config.stompPort);
}

void StompBridge::onNewConnection(WebSocketConnection* socket) {
    // At the limit the upgrade was refused by the accept check, in the same call.
    ++m_connections;
    // The bridge is the parent and so the owner; the object normally deletes itself earlier, once
    // its socket has disconnected.
    new StompConnection(*this, socket, m_nextConnectionId++);
}

// ---------------------------------------------------------------------------

StompConnection::StompConnection(StompBridge& bridge, WebSocketConnection* socket, quint64 id)
    : QObject(&bridge), m_bridge(bridge), m_socket(socket), m_tag("ws#" + QByteArray::number(id)),
      m_decoder(bridge.m_config.limits.maxFrameBytes) {
    // The socket becomes a child and lives as long as this object, so m_socket stays valid in the
    // timers' handlers.
    socket->setParent(this);
    // Messages well past the frame limit are cut off by the WebSocket itself;
    // frames up to it are read and refused with an ERROR frame.
    socket->setMaxMessageSize(qint64(bridge.m_config.limits.maxFrameBytes) * 2 + 4096);
    // Kept as the fallback for a CONNECT frame without a "sessionId" header.
    m_handshakeSessionId = socket->request().header("sessionid");

    // A text message is read as its UTF-8 bytes, the same as a binary one.
    connect(socket, &WebSocketConnection::binaryMessageReceived, this, &StompConnection::onBytes);
    connect(socket, &WebSocketConnection::textMessageReceived, this, &StompConnection::onBytes);
    connect(socket, &WebSocketConnection::disconnected, this, [this] {
        logLine("closed");
        // Deleted later and not at once: the signal comes from the child socket, whose code is
        // still running at this point.
        deleteLater();
    });

    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail("No CONNECT frame within " + QByteArray::number(kConnectTimeoutMs) + " ms");
    });
    // Qt's default coarse timer may be off by five percent, which could make a heart-beat late for
    // the interval agreed on.
    m_heartBeatTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_heartBeatTimer, &QTimer::timeout, this,
            [this] { sendRaw(stomp::heartBeatBytes()); });
    connect(&m_watchdog, &QTimer::timeout, this, &StompConnection::checkClientHeartBeat);
    m_lastHeard.start();

    // Compared after percent-decoding, so "/%73tomp" is accepted as "/stomp". The signal handlers
    // are already connected here, so a connection refused below still deletes itself.
    const QByteArray path = QByteArray::fromPercentEncoding(socket->request().path);
    logLine("open " + printable(path, 200));
    if (path != "/stomp") {
        m_closing = true;
        closeSocket(WebSocketConnection::CloseCode::PolicyViolated, "unknown path");
        return;
    }
    if (bridge.m_config.faults.closeAfterUpgrade) {
        logLine("closed after the upgrade (fault switch)");
        closeSocket(WebSocketConnection::CloseCode::Normal);
        return;
    }
    m_connectTimer.start(kConnectTimeoutMs);
}

StompConnection::~StompConnection() {
    // Frees the place that onNewConnection counted, whichever way the connection ended.
    --m_bridge.m_connections;
}

void StompConnection::logLine(const QByteArray& text) {
    log().info((m_tag + ' ' + text).toStdString());
}

void StompConnection::onBytes(QByteArray bytes) {
    if (m_closing || m_ignoring)
        return;
    // Any bytes count as a sign of life, even part of a frame, not only heart-beats.
    m_lastHeard.start();
    std::vector<stomp::Item> items;
    try {
        // When feed throws, its result is never assigned, so frames that came ahead of the bad one
        // in the same message are not handled either.
        items = m_decoder.feed(std::move(bytes));
    } catch (const stomp::FrameError& error) {
        failDecoding(error);
        return;
    }
    onItems(std::move(items));
}

void StompConnection::failDecoding(const stomp::FrameError& error) {
    const QByteArray details = error.what();
    // The two cases are told apart only by the words of the decoder's error. If that wording
    // changes, an oversized frame is reported as malformed.
    fail(details.contains("larger than") ? "Frame too large" : "Malformed frame", details);
}

void StompConnection::onItems(std::vector<stomp::Item> items) {
    // Handling a frame can end the connection. The pointer turns null if this object is deleted
    // meanwhile, so it has to be tested before any member is read.
    QPointer<StompConnection> self(this);
    for (const stomp::Item& item : items) {
        if (!self || m_closing || m_ignoring)
            return;
        const auto* frame = std::get_if<stomp::Frame>(&item);
        if (!frame)
            continue; // a heart-beat: m_lastHeard is already fresh
        handleFrame(*frame);
        if (!self || m_closing || m_ignoring)
            return;
        // Heart-beats do not count, but the CONNECT frame does. With a limit of 3, a CONNECT, a
        // SUBSCRIBE and a SEND are handled and the socket is cut after the SEND.
        ++m_framesIn;
        const int dropAfter = m_bridge.m_config.faults.dropAfterFrames;
        // m_dropped belongs to the bridge, so with dropOnce a client that connects again is not
        // dropped a second time by this switch.
        const bool dropDone = m_bridge.m_config.faults.dropOnce && m_bridge.m_dropped > 0;
        if (dropAfter > 0 && m_framesIn >= dropAfter && !dropDone) {
            ++m_bridge.m_dropped;
            logLine("dropped after " + QByteArray::number(m_framesIn) + " frames (fault switch)");
            m_closing = true;
            m_socket->abort();
            return;
        }
    }
}

void StompConnection::handleFrame(const stomp::Frame& frame) {
    const QByteArray& command = frame.command;
    using stomp::Command;
    if (frame.type == Command::Connect || frame.type == Command::Stomp) {
        const Faults& faults = m_bridge.m_config.faults;
        // Checked before the fault switches, so a second CONNECT is an error whatever they say.
        if (m_connected) {
            fail("Already connected");
        } else if (faults.ignoreConnect) {
            logLine("CONNECT ignored (fault switch)");
            // The socket stays open but silent: onBytes discards what follows, and the stopped
            // timer cannot end the wait with an ERROR frame.
            m_ignoring = true;
            m_connectTimer.stop();
        } else if (faults.refuseConnect) {
            logLine("CONNECT refused (fault switch)");
            fail("unknown session", "the server was told to refuse every CONNECT");
        } else {
            handleConnect(frame);
        }
        return;
    }
    if (!m_connected) {
        fail("Expected CONNECT, got " + printable(command, 32));
        return;
    }
    switch (frame.type) {
    case Command::Subscribe:
        handleSubscribe(frame);
        break;
    case Command::Unsubscribe: {
        const auto id = frame.header("id");
        // STOMP 1.0 allows UNSUBSCRIBE by destination alone. It works because handleSubscribe used
        // the destination as the key when no id came. Removing an unknown key does nothing.
        if (!id && m_version != stomp::Version::V1_0) {
            fail("UNSUBSCRIBE without \"id\"");
            return;
        }
        m_subscriptions.remove(id ? *id : frame.headerValue("destination"));
        break;
    }
    case Command::Send:
        handleSend(frame);
        // The SEND may have cut or closed the connection, and then no receipt may follow.
        if (m_closing)
            return;
        break;
    case Command::Disconnect:
        logLine("DISCONNECT");
        // The receipt has to be queued before the close, since sendPieces discards output once the
        // socket is no longer open.
        sendReceiptIfAsked(frame);
        m_closing = true;
        m_heartBeatTimer.stop();
        m_watchdog.stop();
        closeSocket(WebSocketConnection::CloseCode::Normal);
        return;
    case Command::Ack:
    case Command::Nack:
    case Command::Begin:
    case Command::Commit:
    case Command::Abort:
        // Nothing to acknowledge or to roll back here.
        break;
    default:
        fail("Unknown command " + printable(command, 32));
        return;
    }
    // Also answers the acknowledge and transaction commands, which have no other effect. For a
    // SEND whose reply is held back by delayMs, the receipt goes out ahead of the reply.
    sendReceiptIfAsked(frame);
}

void StompConnection::handleConnect(const stomp::Frame& frame) {
    // Version: the highest that both sides speak; 1.0 when none is named.
    stomp::Version version = stomp::Version::V1_0;
    if (const auto accepted = frame.header("accept-version")) {
        bool found = false;
        for (const QByteArray& text : accepted->split(',')) {
            if (const auto v = stomp::parseVersion(text.trimmed())) {
                // The first known version replaces the default, later ones only if higher, so the
                // order in the header does not matter: "1.2,1.0" gives 1.2. The comparison needs
                // Version's values to rise with the protocol version.
                if (!found || *v > version)
                    version = *v;
                found = true;
            }
        }
        if (!found) {
            // Built here and not through fail, because this ERROR frame has to name the supported
            // versions in a header of its own.
            sendFrame(stomp::Frame("ERROR", {{"version", "1.0,1.1,1.2"},
                                             {"content-type", "text/plain"},
                                             {"message", "Supported protocol versions are "
                                                         "1.0 1.1 1.2"}}));
            m_closing = true;
            closeSocket(WebSocketConnection::CloseCode::ProtocolError, "unsupported version");
            return;
        }
    }
    // Set before CONNECTED is sent, because sendFrame encodes with m_version; the decoder needs
    // the same version for the bytes that follow.
    m_version = version;
    m_decoder.setVersion(version);

    m_sessionId = frame.headerValue("sessionId", m_handshakeSessionId);
    // Only the state at this moment: Services::call looks the session up again on each SEND, so
    // one closed later is refused there.
    const Session* session = m_bridge.m_services.sessions().find(m_sessionId);
    if (!session) {
        logLine("CONNECT " + SessionStore::logTag(m_sessionId) + " refused: unknown session");
        fail("Unknown or closed session");
        return;
    }

    // Heart-beats: each side sends no more often than the other asked for.
    const qint64 offer = m_bridge.m_config.limits.heartBeatMs;
    stomp::HeartBeatSpec client;
    if (const auto value = frame.header("heart-beat")) {
        const auto parsed = stomp::parseHeartBeat(*value);
        if (!parsed) {
            fail("Malformed heart-beat header");
            return;
        }
        client = *parsed;
    }
    // The slower wish wins, and a zero on either side turns that direction off. With an offer of
    // 10000 and a client that sends every 5000 and wants 20000, the server sends every 20000 ms
    // and expects something every 10000 ms.
    const qint64 toClient = (offer == 0 || client.incoming == 0) ? 0 : qMax(offer, client.incoming);
    const qint64 fromClient =
        (offer == 0 || client.outgoing == 0) ? 0 : qMax(offer, client.outgoing);

    m_connectTimer.stop();
    m_connected = true;
    sendFrame(stomp::Frame(
        "CONNECTED", {{"version", stomp::versionText(version)},
                      {"heart-beat", QByteArray::number(offer) + ',' + QByteArray::number(offer)},
                      {"server", "talvik-devserver/1.0"}}));
    logLine("CONNECTED " + SessionStore::logTag(m_sessionId) + " version " +
            stomp::versionText(version) + ", heart-beats out " + QByteArray::number(toClient) +
            " ms, in " + QByteArray::number(fromClient) + " ms");

    // With noHeartBeats the CONNECTED frame has still promised them, so the client sees a server
    // that falls silent.
    if (toClient > 0 && !m_bridge.m_config.faults.noHeartBeats)
        m_heartBeatTimer.start(int(toClient));
    if (fromClient > 0) {
        // Some tolerance for a late heart-beat: twice the interval.
        m_clientSilenceLimitMs = fromClient * 2;
        m_lastHeard.start();
        // Checks twice per interval, but no more often than every 50 ms. At an interval of 10000
        // ms the limit is 20000 and the check runs every 5000, so silence is noticed after about
        // 25 seconds at the latest.
        m_watchdog.start(int(qMax<qint64>(50, fromClient / 2)));
    }
    // Unlike fail, this leaves the connection open and serving after the ERROR frame.
    if (m_bridge.m_config.faults.sendError) {
        sendFrame(stomp::Frame(
            "ERROR", {{"message", "Fault switch: an ERROR frame"}, {"content-type", "text/plain"}},
            "The server was told to send this ERROR frame."));
    }
    sendReceiptIfAsked(frame);
}

void StompConnection::handleSubscribe(const stomp::Frame& frame) {
    const auto destination = frame.header("destination");
    auto id = frame.header("id");
    if (!destination) {
        fail("SUBSCRIBE without \"destination\"");
        return;
    }
    if (!id) {
        if (m_version != stomp::Version::V1_0) {
            fail("SUBSCRIBE without \"id\"");
            return;
        }
        // The destination stands in as the key, so a second SUBSCRIBE to it without an id is
        // refused below as already in use.
        id = *destination;
    }
    if (m_subscriptions.contains(*id)) {
        fail("Subscription id already in use: " + printable(*id, 64));
        return;
    }
    if (m_subscriptions.size() >= kMaxSubscriptions) {
        fail("Too many subscriptions");
        return;
    }
    // Keyed by id, as UNSUBSCRIBE needs it; reply searches the values for the destination.
    m_subscriptions.insert(*id, *destination);
}

void StompConnection::handleSend(const stomp::Frame& frame) {
    const auto destination = frame.header("destination");
    if (!destination) {
        fail("SEND without \"destination\"");
        return;
    }
    // Before the service call, so the operation has not run when the socket is cut. The dropsAfter
    // switch further down is the opposite case: the operation ran and only its answer is lost.
    if (dropOnSend(*destination))
        return;
    if (*destination == kClose) {
        logLine("SEND /close/");
        return;
    }
    // The client waits for a reply that never comes, though a receipt it asked for is still sent
    // by handleFrame.
    if (m_bridge.m_config.faults.stallsOn(*destination)) {
        logLine("SEND " + printable(*destination, 80) + " stalled (fault switch)");
        return;
    }
    const QByteArray replyTo = frame.headerValue("reply-address");
    const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    // A destination set to fail is answered without running its operation, so it has no effect on
    // the data or the session.
    ServiceReply result =
        m_bridge.m_config.faults.errsOn(*destination)
            ? ServiceReply::error(ServiceReply::BadRequest, "Refused by the fault switch")
            : m_bridge.m_services.call(*destination, frame.body, m_sessionId);
    // Applied before the log line, so the size logged is that of the reshaped body. A refused call
    // keeps its error reply.
    if (*destination == address::kUsers)
        applyUsersShape(m_bridge.m_config.faults.usersShape, result);
    if (*destination == address::kCustomerByName)
        applyCustomerShape(m_bridge.m_config.faults.customerShape, result);
    logLine("SEND " + printable(*destination, 80) + ' ' + SessionStore::logTag(m_sessionId) +
            " -> " + printable(result.outcome, 120) + ", " +
            QByteArray::number(result.body.size()) + " bytes, " +
            QByteArray::number(started.elapsed()) + " ms");
    if (m_bridge.m_config.faults.dropsAfter(*destination)) {
        logLine("dropped the WebSocket in place of the reply (fault switch)");
        m_closing = true;
        m_heartBeatTimer.stop();
        m_watchdog.stop();
        m_socket->abort();
        return;
    }
    // Without a reply address the operation has still run and been logged; only the MESSAGE is
    // left out.
    if (replyTo.isEmpty())
        return;
    const int delay = m_bridge.m_config.faults.delayMs;
    if (delay > 0) {
        // Having `this` as context cancels the call if the connection is deleted first. The
        // m_closing test covers the time between the start of closing and that deletion.
        QTimer::singleShot(delay, this, [this, replyTo, result] {
            if (!m_closing)
                reply(replyTo, result);
        });
    } else {
        reply(replyTo, std::move(result));
    }
}

bool StompConnection::dropOnSend(const QByteArray& destination) {
    const QList<DropOn>& drops = m_bridge.m_config.faults.dropOn;
    for (qsizetype i = 0; i < drops.size(); ++i) {
        if (drops[i].address != destination)
            continue;
        // The counters follow the order of the configured list and belong to the bridge, so they
        // go on across reconnects. An entry with count 2 cuts two SENDs and lets the third pass; a
        // count of 0 cuts each one.
        int& done = m_bridge.m_droppedOn[i];
        if (drops[i].count > 0 && done >= drops[i].count)
            continue;
        ++done;
        logLine("dropped on SEND " + printable(destination, 80) + " (fault switch)");
        m_closing = true;
        m_heartBeatTimer.stop();
        m_watchdog.stop();
        m_socket->abort();
        return true;
    }
    return false;
}

void StompConnection::reply(const QByteArray& destination, ServiceReply result) {
    // Exactly one MESSAGE: to the latest subscription of the reply address.
    QByteArray subscription;
    bool found = false;
    for (auto it = m_subscriptions.cbegin(); it != m_subscriptions.cend(); ++it) {
        // The search goes on after a match, so when several ids share the destination the last in
        // iteration order gets the reply and the others get nothing.
        if (it.value() == destination) {
            subscription = it.key();
            found = true;
        }
    }
    // Can happen with a delayed reply, when the client unsubscribed while it was waiting.
    if (!found) {
        logLine("reply dropped: nobody subscribed to its reply address");
        return;
    }
    const Faults& faults = m_bridge.m_config.faults;
    using Hostile = Faults::HostileStomp;
    // The hostile shapes repeat one block of bytes: the server holds one.
    const auto repeated = [](const QByteArray& unit, qint64 total) {
        QByteArray block;
        while (block.size() < 64 * 1024)
            block += unit;
        // The vector holds implicitly shared copies of one block. For "a:b\n" the block is exactly
        // 64 KiB, so 64 MiB takes 1024 entries.
        return std::vector<QByteArray>(std::size_t(total / block.size()), block);
    };
    switch (faults.hostileStomp) {
    case Hostile::HeaderLines: {
        logLine("reply replaced by header lines without end (fault switch)");
        std::vector<QByteArray> pieces = repeated("a:b\n", qint64(64) << 20);
        // The blank line that would end the headers never comes, and neither does the real reply.
        pieces.insert(pieces.begin(), "MESSAGE\nsubscription:" + subscription + "\n");
        sendPieces(std::move(pieces));
        return;
    }
    case Hostile::HeartBeats:
        logLine("64 MiB of heart-beats before the reply (fault switch)");
        sendPieces(repeated("\n", qint64(64) << 20));
        break;
    case Hostile::Pings:
        logLine("reply replaced by a ping flood, reading stopped (fault switch)");
        m_socket->floodPings(qint64(256) << 20);
        return;
    case Hostile::None:
    case Hostile::NoContentLength:
        break;
    }
    QElapsedTimer timer;
    timer.start();
    stomp::Frame head("MESSAGE", {{"subscription", subscription},
                                  {"message-id", QByteArray::number(m_nextMessageId++)},
                                  {"destination", destination},
                                  {"content-type", "application/json;charset=utf-8"}});
    QByteArray bytes;
    try {
        bytes = stomp::encode(head, m_version);
    } catch (const stomp::FrameError& error) {
        logLine(QByteArray("reply dropped: ") + error.what());
        return;
    }
    bytes.chop(2); // the blank line and the NUL: the body goes in between

    const QByteArray garble =
        faults.badUtf8 ? QByteArray("{\"garbled\":\"\xff\xfe\xc3\x28\",") : QByteArray();
    // The garbled member brings its own opening brace in place of the body's first byte. Its 18
    // bytes therefore add only 17.
    qsizetype bodySize = result.body.size() + (garble.isEmpty() ? 0 : garble.size() - 1);
    qsizetype padding = 0;
    if (faults.oversizeFrames)
        padding = qMax<qsizetype>(0, m_bridge.m_config.limits.maxFrameBytes - bodySize + 1);
    bodySize += padding;

    // The body's pieces share the bytes of the reply: the frame is never put
    // together as a whole.
    if (faults.hostileStomp != Hostile::NoContentLength)
        bytes += "content-length:" + QByteArray::number(bodySize) + "\n";
    bytes += "\n";
    std::vector<QByteArray> pieces;
    pieces.reserve(result.body.pieces().size() + 4);
    pieces.push_back(std::move(bytes));
    std::vector<QByteArray> body = std::move(result.body).takePieces();
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Only the first piece is affected: its first byte, the opening brace of an ordinary
        // reply, gives way to the garbled start. The piece must not be empty.
        if (i == 0 && !garble.isEmpty()) {
            pieces.push_back(garble);
            pieces.push_back(body[0].sliced(1));
        } else {
            pieces.push_back(std::move(body[i]));
        }
    }
    // The NUL ends the frame and is not part of the content-length, which does include the
    // padding.
    pieces.push_back(QByteArray(padding, ' ') + '\0');
    // Has to be worked out before the pieces are moved away; the 1 is the NUL.
    const qsizetype frameSize = pieces.front().size() + bodySize + 1;
    sendPieces(std::move(pieces));
    if (frameSize > 1024 * 1024)
        logLine("MESSAGE of " + QByteArray::number(frameSize) + " bytes queued in " +
                QByteArray::number(timer.elapsed()) + " ms");
}

void StompConnection::sendFrame(const stomp::Frame& frame) {
    try {
        sendRaw(stomp::encode(frame, m_version));
    } catch (const stomp::FrameError& error) {
        // A frame that cannot be encoded is logged and skipped, and the connection goes on.
        logLine(QByteArray("frame not sent: ") + error.what());
    }
}

void StompConnection::sendRaw(const QByteArray& bytes) {
    sendPieces({bytes});
}

void StompConnection::sendPieces(std::vector<QByteArray> pieces) {
    // Frames, heart-beats and replies all come through here, so output after the socket has closed
    // is discarded in this one place.
    if (!m_socket->isOpen())
        return;
    // A client that does not read its replies is cut off before what waits
    // for it grows without bound.
    if (m_socket->backlog() > kMaxBacklogBytes) {
        logLine("dropped: the client does not read (" + QByteArray::number(m_socket->backlog()) +
                " bytes waiting)");
        m_closing = true;
        m_heartBeatTimer.stop();
        m_watchdog.stop();
        // Cut without a close frame, which would only wait behind the unread bytes.
        m_socket->abort();
        return;
    }
    m_socket->sendBinary(std::move(pieces));
}

void StompConnection::sendReceiptIfAsked(const stomp::Frame& frame) {
    if (const auto receipt = frame.header("receipt"))
        sendFrame(stomp::Frame("RECEIPT", {{"receipt-id", *receipt}}));
}

void StompConnection::fail(const QByteArray& message, const QByteArray& details) {
    // Only the first failure is reported; one that follows while closing sends no second ERROR
    // frame.
    if (m_closing)
        return;
    logLine("ERROR " + printable(message, 120) +
            (details.isEmpty() ? QByteArray() : ": " + printable(details, 120)));
    // The header carries the short message with control characters escaped, and the details go
    // only into the body.
    stomp::Frame error("ERROR",
                       {{"message", printable(message, 200)}, {"content-type", "text/plain"}},
                       details.isEmpty() ? message : message + ": " + details);
    // Queued before the close, so the client can read the reason before the socket ends.
    sendFrame(error);
    m_closing = true;
    m_heartBeatTimer.stop();
    m_watchdog.stop();
    m_connectTimer.stop();
    closeSocket(WebSocketConnection::CloseCode::ProtocolError, "STOMP error");
}

void StompConnection::closeSocket(WebSocketConnection::CloseCode code, const QByteArray& reason) {
    m_closing = true;
    m_heartBeatTimer.stop();
    m_watchdog.stop();
    // Stopped so that a connection closed before its CONNECT does not run into the timeout while
    // it waits to end.
    m_connectTimer.stop();
    m_socket->close(code, reason);
    // The socket ends once its close frame is written; a peer that does not
    // read, so that the frame never goes out, is cut off.
    QTimer::singleShot(5000, this, [this] { m_socket->abort(); });
}

void StompConnection::checkClientHeartBeat() {
    // A limit of 0 means no heart-beats were agreed on. A silent client is cut without an ERROR
    // frame, since it may no longer be reading.
    if (m_clientSilenceLimitMs > 0 && m_lastHeard.elapsed() > m_clientSilenceLimitMs) {
        logLine("dropped: no heart-beat for " + QByteArray::number(m_lastHeard.elapsed()) + " ms");
        m_closing = true;
        m_heartBeatTimer.stop();
        m_watchdog.stop();
        m_socket->abort();
    }
}

} // namespace talvik::devserver
