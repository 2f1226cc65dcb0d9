/*
 * Runs a STOMP session over one WebSocket at a time and opens a new one after a loss while the
 * owner wants a connection. A connect timer creates the WebSocket, its opening sends CONNECT, and
 * the CONNECTED reply starts the session, its heart-beats and the owner's callback. Incoming bytes
 * pass through the decoder and are dispatched frame by frame; outgoing frames need a live session.
 * Each end of a current WebSocket passes through one routine, which clears the session and asks
 * the reconnect policy what comes next. Callbacks may stop or destroy the client, so the code
 * checks again after them.
 */
#include "talvik_api/io/stomp/stomp_client.h"

#include "core/logger.h"
#include "core/scheduler.h"
#include "talvik_api/io/stomp/web_socket_p.h"

#include <algorithm>
#include <map>
#include <optional>

namespace talvik::stomp {

QString WebSocketError::toString() const {
    return QStringLiteral("WebSocketError: ") + message;
}

namespace {

zq::Logger& logger() {
    return zq::Logger::named("StompClient");
}

/// Runs a callback, if there is one. A callback that throws is logged; the
/// exception must not unwind through the event loop.
template <class F, class... Args> void notify(const F& callback, const Args&... args) {
    if (!callback)
        return;
    try {
        callback(args...);
    } catch (const std::exception& e) {
        logger().severe("A STOMP callback failed", e.what());
    }
}

} // namespace

// The working state behind StompClient. It is held by shared_ptr because timers and WebSocket
// events keep only weak references to it, and because a running method can hold it alive while a
// callback destroys the client.
struct StompClient::Impl : std::enable_shared_from_this<Impl> {
    using Handle = zq::Scheduler::Handle;
    using State = StompClient::State;

    // A scheduler or reconnect policy missing from the configuration is replaced by the system
    // scheduler or a policy of its own. A policy that was passed in is shared, so its attempt
    // count is common to everyone who holds it.
    explicit Impl(StompConfig c)
        : cfg(std::move(c)), scheduler(cfg.scheduler ? cfg.scheduler : zq::Scheduler::system()),
          reconnect(cfg.reconnect ? cfg.reconnect : std::make_shared<ReconnectPolicy>()),
          decoder(cfg.maxFrameSize) {}

    StompConfig cfg;
    std::shared_ptr<zq::Scheduler> scheduler;
    std::shared_ptr<ReconnectPolicy> reconnect;
    Decoder decoder;

    /// Where the connection is; changed only through transition().
    State state = State::Closed;
    /// Whether the owner wants a connection (between activate() and deactivate()).
    bool active = false;
    WebSocket* socket = nullptr; ///< the current WebSocket, deleted later
    quint64 generation = 0;      ///< counts WebSockets, so stale events are ignored
    bool hadSession = false;    ///< a session came up on the current WebSocket
    bool errorReported = false; ///< onWebSocketError ran for the current WebSocket
    Version version = Version::V1_2;
    // The heart-beat intervals agreed in the last CONNECTED, in milliseconds; 0 means no
    // heart-beats in that direction.
    qint64 outgoingMs = 0;
    qint64 incomingMs = 0;
    // Scheduler time of the last bytes of any kind, heart-beats included; the silence watch
    // measures from here.
    std::int64_t lastReceivedMs = 0;
    // Scheduler time of the last bytes that held more than line ends, so heart-beats alone do not
    // move it.
    std::int64_t lastFrameDataMs = 0;
    // The receipt id that a sent DISCONNECT waits for; empty when none is awaited.
    QByteArray disconnectReceipt;
    std::map<QByteArray, MessageCallback> subscriptions;
    std::map<QByteArray, std::shared_ptr<BodySink>> sinks; ///< by subscription id
    quint64 nextSubscription = 0;
    quint64 nextReceipt = 0;

    Handle connectTimer = 0;
    Handle openTimer = 0;
    Handle beatTimer = 0;
    Handle watchTimer = 0;
    Handle closeTimer = 0;

    // --- state -------------------------------------------------------------

    static bool allowed(State from, State to) {
        // A new WebSocket can start only from Closed, and Closed can be reached from anywhere but
        // Destroyed, which is final. Opening has no way to Closing, because there is no open
        // connection to shake hands on; it goes straight to Closed.
        switch (to) {
        case State::Destroyed:
        case State::Closed:
            return from != State::Destroyed;
        case State::Opening:
            return from == State::Closed;
        case State::Open:
            return from == State::Opening;
        case State::Connected:
            return from == State::Open;
        case State::Disconnecting:
            return from == State::Connected;
        case State::Closing:
            return from == State::Open || from == State::Connected ||
                   from == State::Disconnecting;
        }
        return false;
    }

    /// The one place the state changes.
    void transition(State to) {
        if (state == to)
            return;
        Q_ASSERT_X(allowed(state, to), "StompClient", "state change out of order");
        // Where assertions are compiled out, an unexpected change is logged and still carried out.
        if (!allowed(state, to))
            logger().warning("Unexpected STOMP client state change " +
                             std::to_string(int(state)) + " -> " + std::to_string(int(to)));
        state = to;
    }

    bool gone() const { return state == State::Destroyed; }
    /// Whether the WebSocket is open (it may be closing).
    bool socketIsOpen() const {
        return state == State::Open || state == State::Connected ||
               state == State::Disconnecting || state == State::Closing;
    }

    // --- helpers -----------------------------------------------------------

    void debug(const QString& text) {
        logger().fine(text.toStdString());
        notify(cfg.onDebugMessage, text);
    }

    /// The one guard of everything that runs later (timers, WebSocket
    /// events, unsubscribe functions): `fn` runs only while this object
    /// lives and, given a WebSocket's generation, only while that WebSocket
    /// is the current one. Code that runs a callback itself checks
    /// still(gen) after it, as the callback may have ended either.
    template <class F> auto guard(std::optional<quint64> gen, F fn) {
        // Holding the object weakly keeps a pending timer from prolonging its life. The locked
        // pointer then keeps it alive for the length of the call, even if `fn` leads to the
        // client's destruction.
        return [weak = weak_from_this(), gen, fn = std::move(fn)](auto&&... args) {
            auto self = weak.lock();
            if (self && (gen ? self->still(*gen) : !self->gone()))
                fn(*self, std::forward<decltype(args)>(args)...);
        };
    }

    /// Runs `fn` on the scheduler, guarded as above.
    Handle later(std::chrono::milliseconds delay, std::optional<quint64> gen,
                 std::function<void(Impl&)> fn) {
        return scheduler->singleShot(delay, guard(gen, std::move(fn)));
    }

    // Zeroing the handle marks the timer as not pending. Timer callbacks do the same as their
    // first step, so that a later cancel does not use the handle of a timer that has already run.
    void cancel(Handle& handle) {
        scheduler->cancel(handle);
        handle = 0;
    }

    /// Whether the object and the WebSocket of `gen` are still current after a callback.
    bool still(quint64 gen) const { return !gone() && socket && generation == gen; }

    // --- opening -----------------------------------------------------------

    void scheduleConnect(std::chrono::milliseconds delay) {
        // At most one connect is pending: a new request replaces the earlier one and its delay.
        cancel(connectTimer);
        // No generation is given, as the WebSocket this timer will create does not exist yet.
        connectTimer = later(delay, std::nullopt, [](Impl& self) {
            self.connectTimer = 0;
            self.beginConnect();
        });
    }

    void beginConnect() {
        // The wish to connect may have ended since the timer was set. A WebSocket that is still
        // there, even one that is closing, must end first, as only one is held at a time.
        if (!active || socket)
            return;
        notify(cfg.beforeConnect);
        // beforeConnect is the owner's code and may have deactivated or destroyed the client, so
        // the conditions are checked again before anything is created.
        if (gone() || !active || socket)
            return;
        // The new number makes every guard made for an earlier WebSocket fail from here on.
        const quint64 gen = ++generation;
        // One WebSocket message may hold a whole frame plus some heart-beats.
        socket =
            new WebSocket({cfg.subprotocols, cfg.handshakeHeaders,
                           std::max<qint64>(cfg.maxFrameSize, cfg.maxStreamedBodySize) + 1024});
        transition(State::Opening);
        errorReported = false;
        // A fresh decoder drops any half-read frame of the previous WebSocket, whose bytes must
        // not be joined to the new stream.
        decoder = Decoder(cfg.maxFrameSize);
        // The sink is looked up by subscription id once a MESSAGE head is known; null means that
        // no sink takes the body. Capturing `this` is enough, since the decoder is a member and is
        // replaced with each WebSocket.
        decoder.setBodySinks(
            [this](const Frame& head) -> std::shared_ptr<BodySink> {
                if (head.type != Command::Message)
                    return nullptr;
                const auto it = sinks.find(head.headerValue("subscription"));
                return it == sinks.end() ? nullptr : it->second;
            },
            cfg.maxStreamedBodySize);
        socket->onOpen = guard(gen, [gen](Impl& self) { self.onOpened(gen); });
        socket->onData = guard(gen, [gen](Impl& self, QByteArray&& bytes, bool) {
            self.onData(gen, std::move(bytes));
        });
        socket->onEnded =
            guard(gen, [gen](Impl& self, const WebSocket::End& end) { self.onEnded(gen, end); });
        // The time-out covers the whole way to a session, CONNECTED included.
        openTimer = later(cfg.connectionTimeout, gen, [gen](Impl& self) {
            // The state is tested again because the timer matters only before the session; once
            // connected, or on the way out, other timers are in charge.
            self.openTimer = 0;
            if (self.state == State::Opening || self.state == State::Open)
                self.onOpenTimeout(gen);
        });
        debug(QStringLiteral("Opening WebSocket to %1").arg(displayUrl()));
        socket->open(cfg.url);
    }

    void onOpenTimeout(quint64 gen) {
        // The error callback may destroy the client, and with it the last other reference; this
        // one keeps the members valid until the method returns.
        auto keep = shared_from_this();
        const QString message =
            (state == State::Open ? QStringLiteral("No STOMP session from %1 within %2 ms")
                        : QStringLiteral("Could not open the WebSocket to %1 within %2 ms"))
                .arg(displayUrl())
                .arg(cfg.connectionTimeout.count());
        // Reporting comes first: it sets errorReported, so endSocket does not add its general
        // "closed before the session came up" error for the same WebSocket.
        reportError(gen, QAbstractSocket::SocketTimeoutError, message);
        if (still(gen))
            endSocket(gen);
    }

    /// The URL without its query, which carries the session.
    QString displayUrl() const {
        return cfg.url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    }

    /// Tells onWebSocketError, once per WebSocket.
    void reportError(quint64 gen, QAbstractSocket::SocketError code, const QString& message) {
        // The flag belongs to the current WebSocket, so only a report for that one consults and
        // sets it. The first reason given is the one the owner hears; later ones for the same
        // WebSocket are dropped.
        if (generation == gen) {
            if (errorReported)
                return;
            errorReported = true;
        }
        logger().fine("WebSocket error: " + message.toStdString());
        notify(cfg.onWebSocketError, WebSocketError{code, message});
    }

    void onOpened(quint64 gen) {
        auto keep = shared_from_this();
        transition(State::Open);
        // Silence is counted from the opening, not from the last bytes of an earlier WebSocket.
        lastReceivedMs = scheduler->nowMs();
        debug(QStringLiteral("WebSocket open (subprotocol \"%1\")").arg(socket->subprotocol()));
        Frame connect(Command::Connect, cfg.connectHeaders);
        // Headers given in the configuration win; the defaults only fill the gaps.
        if (!connect.hasHeader("accept-version"))
            connect.addHeader("accept-version", "1.0,1.1,1.2");
        // STOMP 1.2 requires it: the name of the host the client is after.
        if (!connect.hasHeader("host"))
            connect.addHeader("host", cfg.url.host(QUrl::FullyEncoded).toUtf8());
        // The outgoing interval comes first: 5000 ms out and 20000 ms in are offered as
        // "5000,20000".
        if (!connect.hasHeader("heart-beat"))
            connect.addHeader("heart-beat",
                              QByteArray::number(qint64(cfg.heartbeatOutgoing.count())) + ',' +
                                  QByteArray::number(qint64(cfg.heartbeatIncoming.count())));
        try {
            write(encode(connect, Version::V1_2));
        } catch (const FrameError& e) {
            // Headers that cannot be written in CONNECT (a line break, say).
            logger().warning(std::string("Cannot send CONNECT: ") + e.what());
            reportError(gen, QAbstractSocket::UnknownSocketError,
                        QStringLiteral("Cannot send CONNECT: ") + QString::fromUtf8(e.what()));
            if (still(gen))
                endSocket(gen);
        }
    }

    // --- incoming ----------------------------------------------------------

    void onData(quint64 gen, QByteArray bytes) {
        auto keep = shared_from_this();
        // Stamped before decoding, so that even an incomplete frame counts as a sign of life for
        // the silence watch.
        lastReceivedMs = scheduler->nowMs();
        // Heart-beats are bare line ends; anything else is frame data.
        if (std::any_of(bytes.cbegin(), bytes.cend(),
                        [](char c) { return c != '\n' && c != '\r'; }))
            lastFrameDataMs = lastReceivedMs;
        // Frame by frame: each one is handled before the next is read, so
        // that a read of many small frames holds one at a time, and a
        // subscription that ends at its first MESSAGE streams no second one.
        try {
            decoder.append(std::move(bytes));
            // Items that are not frames need no work here; their arrival time is already recorded.
            while (auto item = decoder.next()) {
                if (auto* frame = std::get_if<Frame>(&*item)) {
                    dispatch(gen, *frame);
                    // A handler may have ended this WebSocket or the client. Frames still in the
                    // decoder then belong to a finished connection and must not reach the
                    // callbacks.
                    if (!still(gen))
                        return;
                }
            }
        } catch (const FrameError& e) {
            const QString message = QStringLiteral("Malformed STOMP frame from %1: %2")
                                        .arg(displayUrl(), QString::fromUtf8(e.what()));
            logger().warning(message.toStdString());
            debug(message);
            reportError(gen, QAbstractSocket::UnknownSocketError, message);
            // After a malformed frame the start of the next one is unknown, so the WebSocket is
            // dropped. The close code here is the one that onWebSocketDone receives.
            if (still(gen))
                endSocket(gen, ws::CloseCode::ProtocolError);
        }
    }

    // Routes one frame by its type and, for some types, by the connection state. Frames that
    // nobody waits for go to the matching "unhandled" callback instead of being dropped. Callers
    // must check still(gen) afterwards, as any of the callbacks may end the connection.
    void dispatch(quint64 gen, const Frame& frame) {
        switch (frame.type) {
        case Command::Connected:
            if (state != State::Open)
                break; // not awaited: unhandled
            onConnected(frame);
            return;
        case Command::Message: {
            const auto it = subscriptions.find(frame.headerValue("subscription"));
            if (it != subscriptions.end()) {
                const MessageCallback callback = it->second; // it may unsubscribe
                notify(callback, frame);
            } else {
                notify(cfg.onUnhandledMessage, frame);
            }
            return;
        }
        case Command::Receipt:
            // The first test keeps a receipt from matching while no DISCONNECT is pending. The
            // owner hears of the acknowledged DISCONNECT before the close handshake starts.
            if (!disconnectReceipt.isEmpty() &&
                frame.headerValue("receipt-id") == disconnectReceipt) {
                debug(QStringLiteral("DISCONNECT acknowledged"));
                notify(cfg.onDisconnect, frame);
                if (still(gen))
                    closeSocket(gen);
            } else {
                notify(cfg.onUnhandledReceipt, frame);
            }
            return;
        case Command::Error:
            notify(cfg.onStompError, frame);
            // Only an ERROR that comes before CONNECTED is treated as a refusal. During a session
            // the frame is just passed on, and the session lasts until the WebSocket ends.
            if (state == State::Open && still(gen)) {
                // CONNECT refused: this WebSocket will carry no session.
                const QByteArray why = frame.headerValue("message", frame.body.left(200));
                reportError(gen, QAbstractSocket::ConnectionRefusedError,
                            QStringLiteral("The STOMP server at %1 refused the session: %2")
                                .arg(displayUrl(), zq::visibleText(QString::fromUtf8(why))));
                if (still(gen))
                    endSocket(gen);
            }
            return;
        default:
            break;
        }
        notify(cfg.onUnhandledFrame, frame);
    }

    // Turns an open WebSocket into a session. Version, decoder and heart-beats are settled before
    // onConnect runs, so the owner can subscribe and publish from inside that callback.
    void onConnected(const Frame& frame) {
        cancel(openTimer);
        transition(State::Connected);
        hadSession = true;
        // The count restarts here and not when the WebSocket opens, so that a server which accepts
        // WebSockets but grants no session still uses up the attempts.
        reconnect->reset();
        subscriptions.clear();
        sinks.clear();
        const auto v = frame.header("version");
        // No version header means STOMP 1.0; a version that cannot be parsed is taken as 1.2.
        version = v ? parseVersion(*v).value_or(Version::V1_2) : Version::V1_0;
        decoder.setVersion(version);
        // A missing or unreadable heart-beat header counts as "0,0", which turns heart-beats off
        // both ways.
        const auto theirs =
            parseHeartBeat(frame.headerValue("heart-beat", "0,0")).value_or(HeartBeatSpec{});
        const qint64 cx = cfg.heartbeatOutgoing.count();
        const qint64 cy = cfg.heartbeatIncoming.count();
        // Each direction uses the slower of the two sides' intervals, and a 0 on either side
        // switches it off. With 10000 ms configured and 15000 from the server the interval is
        // 15000 ms; with 0 from the server there is none.
        outgoingMs = (cx > 0 && theirs.incoming > 0) ? std::max(cx, theirs.incoming) : 0;
        incomingMs = (cy > 0 && theirs.outgoing > 0) ? std::max(cy, theirs.outgoing) : 0;
        debug(QStringLiteral("Connected: STOMP %1, heart-beats out %2 ms, in %3 ms")
                  .arg(QString::fromLatin1(versionText(version)))
                  .arg(outgoingMs)
                  .arg(incomingMs));
        const quint64 gen = generation;
        if (outgoingMs > 0)
            scheduleBeat(gen);
        // The extra millisecond makes the first check fall just past the limit, as silence must
        // exceed twice the interval: for 10000 ms it runs after 20001 ms.
        if (incomingMs > 0)
            scheduleWatch(gen, 2 * incomingMs + 1);
        notify(cfg.onConnect, frame);
    }

    // Sends one heart-beat after each interval and sets the next timer itself. The chain ends when
    // the timer is cancelled or its WebSocket is no longer current.
    void scheduleBeat(quint64 gen) {
        beatTimer = later(std::chrono::milliseconds(outgoingMs), gen, [gen](Impl& self) {
            self.beatTimer = 0;
            if (!self.socketIsOpen())
                return;
            self.write(heartBeatBytes());
            self.scheduleBeat(gen);
        });
    }

    /// A connection silent for more than twice the incoming interval is dead.
    void scheduleWatch(quint64 gen, qint64 delayMs) {
        watchTimer = later(std::chrono::milliseconds(delayMs), gen, [gen](Impl& self) {
            self.watchTimer = 0;
            const qint64 silent = self.scheduler->nowMs() - self.lastReceivedMs;
            const qint64 limit = 2 * self.incomingMs;
            if (silent > limit) {
                logger().warning("No data from the STOMP server for " + std::to_string(silent) +
                                 " ms; closing the connection");
                self.debug(QStringLiteral("Connection silent for %1 ms, closing").arg(silent));
                self.endSocket(gen);
                return;
            }
            // The next check is set for the moment when the present silence would pass the limit.
            // With a limit of 20000 ms and data 5000 ms ago, it comes in 15001 ms, so no timer has
            // to be reset for each arrival.
            self.scheduleWatch(gen, limit - silent + 1);
        });
    }

    // --- closing -----------------------------------------------------------

    void onEnded(quint64 gen, const WebSocket::End& end) {
        auto keep = shared_from_this();
        // An end without a failure carries its code and reason on, from which endSocket builds an
        // error if no session had come up. A failure brings its own error, which is reported
        // first.
        if (!end.failed) {
            endSocket(gen, end.code, end.reason);
            return;
        }
        reportError(gen, end.error, end.message);
        if (still(gen))
            endSocket(gen, end.code);
    }

    /// Starts a close handshake; ends the WebSocket for good if it does not finish soon.
    void closeSocket(quint64 gen) {
        // While the WebSocket is still opening there is no connection to close politely, so it is
        // dropped at once.
        if (!socketIsOpen()) {
            endSocket(gen);
            return;
        }
        transition(State::Closing);
        socket->close(ws::CloseCode::Normal);
        // The WebSocket may have ended during close(); a timer set now would have nothing to wait
        // for.
        if (!still(gen))
            return;
        // After a DISCONNECT this handle may still hold the receipt time-out, which must not fire
        // into the close handshake.
        cancel(closeTimer);
        closeTimer = later(zq::limits::kMaxWebSocketCloseTime, gen, [gen](Impl& self) {
            self.closeTimer = 0;
            self.endSocket(gen);
        });
    }

    /// Drops the current WebSocket, reports its end and schedules a reconnect while active.
    void endSocket(quint64 gen, ws::CloseCode code = ws::CloseCode::Abnormal,
                   const QString& reason = {}) {
        // Several paths can report the same end, such as a time-out and the WebSocket itself. Only
        // the first gets past this line, so the policy is asked once per WebSocket.
        if (!still(gen))
            return;
        // After deactivate() an end without a session is what the owner asked for, so no error is
        // made of it.
        if (!hadSession && active && !errorReported) {
            // It ended before CONNECTED without saying why: it cannot carry a session.
            QString message = QStringLiteral("The WebSocket to %1 closed before the STOMP "
                                             "session came up (close code %2%3)")
                                  .arg(displayUrl())
                                  .arg(int(code))
                                  .arg(reason.isEmpty() ? QString() : ", " + reason);
            reportError(gen, QAbstractSocket::RemoteHostClosedError, message);
            if (!still(gen))
                return;
        }
        WebSocket* old = socket;
        // Cleared before abort(), so that events raised by the abort fail the guard instead of
        // entering this method again.
        socket = nullptr;
        // Copied now because hadSession is reset below, before onWebSocketDone gets to see it.
        CloseInfo info;
        info.hadSession = hadSession;
        info.code = int(code);
        info.reason = reason;
        dropSocket(old);
        stopSessionTimers();
        cancel(openTimer);
        cancel(closeTimer);
        // The state must be Closed before any callback below runs, since a new WebSocket can be
        // started only from there.
        transition(State::Closed);
        hadSession = false;
        subscriptions.clear();
        sinks.clear();
        disconnectReceipt.clear();
        debug(QStringLiteral("WebSocket ended (code %1)").arg(info.code));
        std::optional<std::chrono::milliseconds> retry;
        // An end that the owner asked for uses up no attempt.
        if (!gone() && active) {
            // The policy's listener hears of the decision and may stop us.
            retry = reconnect->nextAttempt();
            if (gone())
                return;
            if (!retry && active) {
                // Attempts that keep bringing no session, and no owner that
                // stopped us on hearing it: stop here, and say why.
                active = false;
                // Called directly, not through reportError, which would swallow this message if
                // the WebSocket had already reported an error. The count adds the first connection
                // to the retries: with four attempts made it says 5 times.
                notify(cfg.onWebSocketError,
                       WebSocketError{
                           QAbstractSocket::RemoteHostClosedError,
                           QStringLiteral("The WebSocket to %1 closed %2 times; giving up")
                               .arg(displayUrl())
                               .arg(reconnect->attempts() + 1)});
            }
        }
        notify(cfg.onWebSocketDone, info);
        // onWebSocketDone may have deactivated or destroyed the client, so the retry decided above
        // is confirmed before the timer is set.
        if (retry && !gone() && active && !socket) {
            debug(QStringLiteral("Reconnecting in %1 ms").arg(retry->count()));
            scheduleConnect(*retry);
        }
    }

    /// Its callbacks may be running: they are guarded, and it is deleted later.
    static void dropSocket(WebSocket* old) {
        // Deletion waits for the event loop because this may run inside one of the WebSocket's own
        // callbacks.
        old->abort();
        old->deleteLater();
    }

    void stopSessionTimers() {
        cancel(beatTimer);
        cancel(watchTimer);
    }

    // --- outgoing ----------------------------------------------------------

    void write(const QByteArray& bytes) {
        // Bytes for a WebSocket that is not open are silently dropped, which suits heart-beats and
        // unsubscribing. Callers that must know of a missing session go through sendFrame.
        if (!socket || !socketIsOpen())
            return;
        if (cfg.binaryFrames)
            socket->sendBinary(bytes);
        else
            socket->sendText(bytes);
    }

    bool live() const {
        return state == State::Connected && socket;
    }

    void requireSession() const {
        // Thrown before anything is written, also while a DISCONNECT or close handshake is under
        // way.
        if (!live())
            throw NotConnectedError();
    }

    void sendFrame(const Frame& frame) {
        requireSession();
        write(encode(frame, version));
    }

    // Ends everything without telling the owner. Destroyed is set first, so each guarded timer or
    // event that still arrives is ignored, including those the abort below may raise.
    void shutdown() {
        transition(State::Destroyed);
        active = false;
        cancel(connectTimer);
        cancel(openTimer);
        cancel(closeTimer);
        stopSessionTimers();
        if (socket) {
            WebSocket* old = socket;
            socket = nullptr;
            dropSocket(old);
        }
    }
};

StompClient::StompClient(StompConfig config) : d(std::make_shared<Impl>(std::move(config))) {}

StompClient::~StompClient() {
    // Done explicitly, since a method further up the stack may still hold the implementation and
    // delay its destructor.
    d->shutdown();
}

// Starts with a fresh attempt count; a second call while active changes nothing. The connect runs
// from a zero-delay timer, so beforeConnect is not called from inside this method.
void StompClient::activate() {
    if (d->active)
        return;
    d->active = true;
    d->reconnect->reset();
    // If an earlier WebSocket is still closing, nothing is scheduled here. Its end finds the
    // client active again and reconnects after the policy's delay.
    if (!d->socket)
        d->scheduleConnect(std::chrono::milliseconds(0));
}

// Ends the connection in steps: DISCONNECT, its receipt or a time-out, the close handshake, then
// the end of the WebSocket. It returns before these are finished; onWebSocketDone tells when the
// WebSocket is gone.
void StompClient::deactivate() {
    auto keep = d;
    const bool wasActive = d->active;
    // Cleared before anything is closed, because endSocket reconnects whenever it finds the client
    // active.
    d->active = false;
    d->cancel(d->connectTimer);
    if (!d->socket) {
        if (wasActive)
            d->debug(QStringLiteral("Deactivated"));
        return;
    }
    const quint64 gen = d->generation;
    if (d->state == State::Disconnecting || d->state == State::Closing)
        return; // already on its way out
    if (d->state == State::Connected) {
        // The running number gives each DISCONNECT its own id ("close-0", "close-1"), so an answer
        // is matched to the right one.
        d->disconnectReceipt = "close-" + QByteArray::number(d->nextReceipt++);
        d->transition(State::Disconnecting);
        // From here the disconnect time-out limits the wait, so neither heart-beats nor the
        // silence watch are needed.
        d->stopSessionTimers();
        d->write(encode(Frame(Command::Disconnect, {{"receipt", d->disconnectReceipt}}), d->version));
        d->cancel(d->closeTimer);
        d->closeTimer = d->later(d->cfg.disconnectTimeout, gen, [gen](Impl& self) {
            self.closeTimer = 0;
            self.debug(QStringLiteral("No receipt for DISCONNECT, closing"));
            self.closeSocket(gen);
        });
        return;
    }
    // No session exists yet, so there is no DISCONNECT to send: an open WebSocket gets a close
    // handshake, one still opening is dropped.
    d->closeSocket(gen);
}

bool StompClient::isActive() const {
    return d->active;
}

bool StompClient::connected() const {
    return d->live();
}

StompClient::State StompClient::state() const {
    return d->state;
}

// Keeps the last session's value after that session has ended, as do the two heart-beat intervals.
Version StompClient::version() const {
    return d->version;
}

QString StompClient::subprotocol() const {
    return d->socket ? d->socket->subprotocol() : QString();
}

qint64 StompClient::outgoingHeartbeatMs() const {
    return d->outgoingMs;
}

qint64 StompClient::incomingHeartbeatMs() const {
    return d->incomingMs;
}

std::int64_t StompClient::lastFrameDataMs() const {
    return d->lastFrameDataMs;
}

// The destination argument wins over a header of that name. Throws NotConnectedError without a
// session; nothing is queued for later.
void StompClient::publish(const QByteArray& destination, const QByteArray& body,
                          const Headers& headers) {
    Frame frame(Command::Send);
    frame.addHeader("destination", destination);
    for (const auto& [name, value] : headers)
        if (name != "destination")
            frame.addHeader(name, value);
    frame.body = body;
    d->sendFrame(frame);
}

// Subscribes for the current session only: the entries are cleared when its WebSocket ends, so the
// owner must subscribe again after each onConnect.
StompClient::Unsubscribe StompClient::subscribe(const QByteArray& destination,
                                                MessageCallback onMessage, const Headers& headers,
                                                std::shared_ptr<BodySink> sink) {
    // Checked first, so that a call without a session does not use up a generated id.
    d->requireSession();
    Frame frame(Command::Subscribe);
    frame.addHeader("destination", destination);
    QByteArray id;
    // The first "id" header is taken; without one the ids run "sub-0", "sub-1" and so on.
    for (const auto& [name, value] : headers)
        if (name == "id" && id.isNull())
            id = value;
    if (id.isNull())
        id = "sub-" + QByteArray::number(d->nextSubscription++);
    frame.addHeader("id", id);
    for (const auto& [name, value] : headers)
        if (name != "destination" && name != "id")
            frame.addHeader(name, value);
    // Sent before it is recorded: if encoding throws, no entry is left behind for a subscription
    // the server never heard of.
    d->sendFrame(frame);
    // Using an id again replaces the earlier callback.
    d->subscriptions[id] = std::move(onMessage);
    if (sink)
        d->sinks[id] = std::move(sink);

    // A subscription lives with its WebSocket: once that has ended, this does nothing.
    return d->guard(d->generation, [id](Impl& self) {
        self.sinks.erase(id);
        // A second call finds no entry and sends nothing. During the shutdown the entry is removed
        // without an UNSUBSCRIBE, as the session is ending anyway.
        if (self.subscriptions.erase(id) == 0 || !self.live())
            return;
        self.write(encode(Frame(Command::Unsubscribe, {{"id", id}}), self.version));
    });
}

// The frame goes out as given, with no bookkeeping: messages for a SUBSCRIBE sent this way reach
// onUnhandledMessage unless its id is also registered through subscribe().
void StompClient::send(const Frame& frame) {
    d->sendFrame(frame);
}

const StompConfig& StompClient::config() const {
    return d->cfg;
}

} // namespace talvik::stomp
