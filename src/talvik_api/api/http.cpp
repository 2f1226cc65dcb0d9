#include "talvik_api/api/http.h"

#include "core/cancellation.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/memory_p.h"
#include "talvik_api/api/http_wire.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/exceptions/request_errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

namespace talvik {

namespace {

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

QString secondsText(std::chrono::milliseconds duration) {
    return QString::number(double(duration.count()) / 1000.0);
}

// What a body larger than its limit fails with.
std::string bodyTooLarge(qint64 maxBody) {
    return "a reply body larger than " + zq::limits::sizeText(maxBody);
}

constexpr qsizetype kTrustedContentLength = qsizetype(zq::limits::kMaxTrustedContentLength);

// A fast server fills the socket's buffer faster than the reading empties
// it: reading all of it at once would hold up the event loop for as long.
constexpr std::chrono::milliseconds kReadSlice = zq::limits::kMaxReadSliceTime;
constexpr qint64 kReadPiece = zq::limits::kMaxReadPieceBytes;

// Chunked body or not.
constexpr qint64 kReadAhead = zq::limits::kMaxSocketReadAheadBytes;

// Wakes the reading of a reply when data, the connection's end or a limit
// comes. The waiter resumes on a later step of the event loop, never inside
// the socket's signal or a cancel.
struct ReplyWake {
    std::optional<zq::Completer<void>> waiter;
    void fire() {
        if (auto woken = std::exchange(waiter, std::nullopt))
            woken->complete();
    }
};

class Exchange;

} // namespace

// What a transport shares with its requests: its settings and the requests
// in flight, so that they can be cancelled together. A request keeps it for
// as long as it runs, so that it may outlive its transport.
struct HttpTransport::State {
    Settings settings;
    std::set<Exchange*> live;
};

namespace {

// One request and its reply, on a connection of its own that ends with the
// reply: a request whose connection is stuck holds up no other request (the
// sign-out after it, say), and nothing of one reply is left for the next.
//
// The reply is read here rather than by QNetworkAccessManager: Qt 6.4 reads
// a reply's head, and the size line of each chunk, a byte at a time on its
// one HTTP thread into a buffer without a bound, so a head or a size line
// that never ends grows for as long as bytes come and keeps that thread,
// and with it every other request (the sign-out too), busy; and a fast
// body, chunked or not, piles up ahead of the reading whatever read buffer
// the reply is given (some 300 MB past a reader that stopped at 64 MiB).
class Exchange {
public:
    /// Why the client broke off the exchange, when it did.
    enum class Stop { None, Cancelled, CancelledAll, Stalled, HeadTooSlow };

    Exchange(std::shared_ptr<HttpTransport::State> transport, QUrl url, QByteArray request,
             std::shared_ptr<ReplyStream> stream, qint64 maxBody)
        : m_transport(std::move(transport)), m_settings(m_transport->settings),
          m_url(std::move(url)), m_request(std::move(request)), m_stream(std::move(stream)),
          m_maxBody(maxBody), m_sink([this](QByteArrayView bytes) { take(bytes); }) {
        m_transport->live.insert(this);
    }
    ~Exchange() {
        m_transport->live.erase(this);
        if (m_socket) {
            QObject::disconnect(m_socket.get(), nullptr, m_socket.get(), nullptr);
            m_socket->abort();
        }
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void open();
    /// Breaks the exchange off; the reading then ends.
    void stop(Stop why);

    enum class Step { More, Wait, Done };
    /// Reads what has arrived, for a slice of time.
    Step readSome();

    ReplyWake& wake() { return *m_wake; }
    /// The failure of an exchange that gave no whole reply; nothing when it did.
    std::exception_ptr failure(const zq::CancelToken& cancel) const;
    HttpResponse response() &&;

private:
    void onHead();
    void take(QByteArrayView bytes);
    void refuse(std::string why);
    std::string redirectRefusal() const;
    void sendRequest();

    std::shared_ptr<HttpTransport::State> m_transport;
    const HttpTransport::Settings m_settings; ///< as they were when the request started
    QUrl m_url;
    QByteArray m_request;
    std::shared_ptr<ReplyStream> m_stream;
    qint64 m_maxBody; ///< the most the body may hold
    httpwire::ReplyReader::BodySink m_sink;
    std::unique_ptr<QTcpSocket> m_socket;
    std::shared_ptr<ReplyWake> m_wake = std::make_shared<ReplyWake>();
    QTimer m_stall;
    QTimer m_headTimer;
    httpwire::ReplyReader m_reader;
    QByteArray m_piece;
    bool m_headTaken = false;
    bool m_ended = false; ///< the connection is down
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    bool m_hasError = false;
    QList<QSslError> m_sslErrors;
    QString m_errorString;
    Stop m_stop = Stop::None;
    std::string m_refusal; ///< why the client itself would not take the reply
    qint64 m_received = 0;
    QByteArray m_body;
};

void Exchange::open() {
    const bool secure = m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    m_socket.reset(secure ? new QSslSocket : new QTcpSocket);
    QTcpSocket* socket = m_socket.get();
    const auto fire = [wake = m_wake] { wake->fire(); };
    // A transfer that moves no data for the stall limit is given up, from
    // the connection's start on.
    m_stall.setSingleShot(true);
    m_stall.setInterval(m_settings.stallTimeout);
    QObject::connect(&m_stall, &QTimer::timeout, socket, [this] { stop(Stop::Stalled); });
    m_headTimer.setSingleShot(true);
    m_headTimer.setInterval(m_settings.headTimeout);
    QObject::connect(&m_headTimer, &QTimer::timeout, socket, [this] {
        if (!m_reader.headComplete())
            stop(Stop::HeadTooSlow);
    });
    const auto moved = [this] { m_stall.start(); };
    QObject::connect(socket, &QIODevice::readyRead, socket, moved);
    QObject::connect(socket, &QIODevice::bytesWritten, socket, moved);
    QObject::connect(socket, &QIODevice::readyRead, socket, fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                     [this, fire](QAbstractSocket::SocketError error) {
                         if (!m_hasError) {
                             m_hasError = true;
                             m_error = error;
                             m_errorString = m_socket->errorString();
                         }
                         m_ended = true;
                         fire();
                     });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this, fire] {
        m_ended = true;
        fire();
    });
    socket->setReadBufferSize(kReadAhead);
    const quint16 port = quint16(m_url.port(secure ? 443 : 80));
    // Through the proxy that Qt's configuration names for the URL, if any:
    // the socket then asks it for a CONNECT tunnel to the server.
    socket->setProxy(NetworkSettings::proxyFor(m_url));
    m_stall.start();
    if (secure) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        QSslConfiguration configuration = NetworkSettings::current().sslConfiguration();
        // This reader speaks HTTP/1.1 only.
        configuration.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});
        ssl->setSslConfiguration(configuration);
        // Nothing ignores them: the handshake fails, and the message names them.
        QObject::connect(ssl, &QSslSocket::sslErrors, socket,
                         [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
        QObject::connect(ssl, &QSslSocket::encrypted, socket, [this] { sendRequest(); });
        ssl->connectToHostEncrypted(m_url.host(), port);
    } else {
        QObject::connect(socket, &QAbstractSocket::connected, socket, [this] { sendRequest(); });
        socket->connectToHost(m_url.host(), port);
    }
}

void Exchange::sendRequest() {
    m_socket->write(std::exchange(m_request, QByteArray()));
}

void Exchange::stop(Stop why) {
    if (m_stop != Stop::None || m_reader.complete())
        return;
    m_stop = why;
    m_stall.stop();
    m_headTimer.stop();
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, m_socket.get(), nullptr);
        m_socket->abort();
    }
    m_ended = true;
    m_wake->fire();
}

void Exchange::refuse(std::string why) {
    if (m_refusal.empty())
        m_refusal = std::move(why);
}

// No redirect is followed: the request, its session identifier included,
// goes to the server it was meant for or nowhere.
std::string Exchange::redirectRefusal() const {
    const QUrl target =
        m_url.resolved(QUrl::fromEncoded(m_reader.head().header("Location")));
    return "redirected (HTTP " + std::to_string(m_reader.head().status) + ") to " +
           (target.host().isEmpty() ? std::string("no server")
                                    : NetworkSettings::serverOf(target).toStdString()) +
           "; redirects are not followed";
}

void Exchange::onHead() {
    m_headTaken = true;
    m_headTimer.stop();
    if (isRedirect(m_reader.head().status)) {
        refuse(redirectRefusal());
        return;
    }
    const qint64 announced = m_reader.contentLength();
    if (announced > m_maxBody) {
        refuse(bodyTooLarge(m_maxBody));
        return;
    }
    if (m_stream)
        m_stream->begin(announced, m_reader.head().header("Content-Type"));
    else if (announced > 0 && announced <= kTrustedContentLength)
        m_body.reserve(qsizetype(announced));
}

// Takes the next bytes of the body: to the stream, or into the body, which
// then exists once, however large.
void Exchange::take(QByteArrayView bytes) {
    if (!m_headTaken)
        onHead();
    if (!m_refusal.empty() || bytes.isEmpty())
        return;
    m_received += bytes.size();
    if (m_received > m_maxBody) {
        refuse(bodyTooLarge(m_maxBody));
        return;
    }
    if (m_stream) {
        m_stream->append(bytes);
        // The rest of a body that cannot be read is not waited for.
        if (const std::string failure = m_stream->failure(); !failure.empty())
            refuse("the reply could not be read: " + failure);
        return;
    }
    const qsizetype needed = m_body.size() + bytes.size();
    if (m_body.capacity() < needed) {
        m_body.reserve(std::max(needed, 2 * m_body.capacity()));
        zq::adviseHugePages(m_body.constData(), std::size_t(m_body.capacity()));
    }
    m_body.append(bytes);
}

Exchange::Step Exchange::readSome() {
    const QDeadlineTimer slice(kReadSlice);
    while (m_stop == Stop::None && m_socket && m_socket->bytesAvailable() > 0) {
        if (slice.hasExpired())
            return Step::More;
        m_piece.resize(qsizetype(std::min(m_socket->bytesAvailable(), kReadPiece)));
        const qint64 read = m_socket->read(m_piece.data(), m_piece.size());
        if (read <= 0)
            break;
        const bool started = m_reader.started();
        m_reader.read(QByteArrayView(m_piece.constData(), qsizetype(read)), m_sink);
        // The head has a time of its own from its first byte on, however
        // its bytes come.
        if (!started && m_reader.started() && !m_reader.headComplete())
            m_headTimer.start();
        if (m_reader.headComplete() && !m_headTaken)
            onHead();
        if (m_reader.complete() || m_reader.failed() || !m_refusal.empty()) {
            m_stall.stop();
            m_headTimer.stop();
            return Step::Done;
        }
    }
    if (m_stop != Stop::None)
        return Step::Done;
    if (m_ended) {
        m_reader.close();
        if (m_reader.complete() && !m_headTaken)
            onHead();
        return Step::Done;
    }
    return Step::Wait;
}

std::exception_ptr Exchange::failure(const zq::CancelToken& cancel) const {
    const std::string failed = "HTTP request to " + NetworkSettings::serverOf(m_url).toStdString() +
                               " failed: ";
    if (m_stop == Stop::Cancelled)
        return std::make_exception_ptr(zq::CancelledError(cancel.reason()));
    if (!m_refusal.empty())
        return std::make_exception_ptr(zq::Error(failed + m_refusal));
    if (m_reader.failed())
        return std::make_exception_ptr(zq::Error(failed + m_reader.failure()));
    if (m_reader.complete())
        return {};
    switch (m_stop) {
    case Stop::CancelledAll:
        return std::make_exception_ptr(zq::Error(failed + "cancelled"));
    case Stop::Stalled:
        // The connection went silent: another may do better.
        return std::make_exception_ptr(ConnectionLostError(
            failed + "no data for " + secondsText(m_settings.stallTimeout).toStdString() + " s"));
    case Stop::HeadTooSlow:
        return std::make_exception_ptr(zq::Error(failed + "no complete reply head within " +
                                                 secondsText(m_settings.headTimeout).toStdString() +
                                                 " s"));
    case Stop::Cancelled:
    case Stop::None:
        break;
    }
    const QAbstractSocket::SocketError error =
        m_hasError ? m_error : QAbstractSocket::RemoteHostClosedError;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return std::make_exception_ptr(zq::Error(failed + "connection refused"));
    case QAbstractSocket::HostNotFoundError:
        return std::make_exception_ptr(zq::Error(failed + "host not found"));
    case QAbstractSocket::SslHandshakeFailedError:
        return std::make_exception_ptr(zq::Error(
            failed + NetworkSettings::tlsFailureMessage(m_sslErrors, m_errorString).toStdString()));
    case QAbstractSocket::RemoteHostClosedError:
        // Broke on the way, the body cut short included: the same request
        // may well succeed on a new connection.
        return std::make_exception_ptr(ConnectionLostError(
            failed + "the server closed the connection before the reply was complete"));
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::TemporaryError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return std::make_exception_ptr(
            ConnectionLostError(failed + "network error: " + m_errorString.toStdString()));
    default:
        return std::make_exception_ptr(
            zq::Error(failed + "network error: " + m_errorString.toStdString()));
    }
}

HttpResponse Exchange::response() && {
    HttpResponse response;
    response.statusCode = m_reader.head().status;
    response.contentType = m_reader.head().header("Content-Type");
    response.body = std::move(m_body);
    response.framed = m_reader.framed();
    return response;
}

// Resumes the caller on the next step of the event loop.
QCoro::Task<void> nextStep() {
    zq::Completer<void> later;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [later]() mutable { later.complete(); },
        Qt::QueuedConnection);
    co_await later.future();
}

// The request's bytes: one request on a connection that closes after it.
QByteArray requestBytes(const char* method, const QUrl& url, const QByteArray& contentType,
                        const QByteArray& body, bool withBody) {
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray request = QByteArray(method) + ' ' + target + " HTTP/1.1\r\nHost: " +
                         url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8() +
                         "\r\nConnection: close\r\nAccept-Encoding: identity\r\n";
    if (withBody) {
        request += "Content-Type: " + contentType +
                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    request += "\r\n";
    // No cookie goes with a request and none is kept from a reply: each
    // request stands alone.
    request += body;
    return request;
}

QCoro::Task<HttpResponse> run(std::shared_ptr<HttpTransport::State> transport, QUrl url,
                              QByteArray request, std::shared_ptr<ReplyStream> stream,
                              zq::CancelToken cancel, qint64 maxBody) {
    cancel.throwIfCancelled();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        throw zq::Error("HTTP request to " + NetworkSettings::serverOf(url).toStdString() +
                        " failed: not an http:// or https:// URL");
    auto exchange = std::make_unique<Exchange>(std::move(transport), url, std::move(request),
                                               std::move(stream), maxBody);
    Exchange* live = exchange.get();
    const zq::CancelToken::Registration cancelling =
        cancel.onCancel([live](const std::string&) { live->stop(Exchange::Stop::Cancelled); });
    exchange->open();
    // Reads as the reply arrives, a slice of time per step of the event
    // loop, until it is whole or the exchange ends.
    for (;;) {
        const Exchange::Step step = exchange->readSome();
        if (step == Exchange::Step::Done)
            break;
        if (step == Exchange::Step::More) {
            co_await nextStep();
            continue;
        }
        exchange->wake().waiter.emplace();
        zq::CompletionFuture<void> woken = exchange->wake().waiter->future();
        co_await woken;
    }
    if (std::exception_ptr failure = exchange->failure(cancel))
        std::rethrow_exception(failure);
    co_return std::move(*exchange).response();
}

} // namespace

HttpTransport::HttpTransport(Settings settings) : m_state(std::make_shared<State>()) {
    m_state->settings = settings;
}

HttpTransport::~HttpTransport() {
    cancelAll();
}

std::shared_ptr<HttpTransport> HttpTransport::shared() {
    static const auto transport = std::make_shared<HttpTransport>();
    return transport;
}

HttpTransport::Settings HttpTransport::settings() const {
    return m_state->settings;
}

void HttpTransport::setSettings(Settings settings) {
    m_state->settings = settings;
}

QByteArray HttpResponse::text() const {
    return rest::decodeBody(body, contentType);
}

// The state goes to the request's coroutine before its first suspension, so
// that the request keeps what it needs should the transport go first.
QCoro::Task<HttpResponse> HttpTransport::get(QUrl url, zq::CancelToken cancel,
                                             qint64 maxBodyBytes) {
    QByteArray request = requestBytes("GET", url, {}, {}, false);
    return run(m_state, std::move(url), std::move(request), {}, std::move(cancel), maxBodyBytes);
}

QCoro::Task<HttpResponse> HttpTransport::post(QUrl url, QByteArray contentType, QByteArray body,
                                              std::shared_ptr<ReplyStream> stream,
                                              zq::CancelToken cancel, qint64 maxBodyBytes) {
    QByteArray request = requestBytes("POST", url, contentType, body, true);
    return run(m_state, std::move(url), std::move(request), std::move(stream), std::move(cancel),
               maxBodyBytes);
}

void HttpTransport::cancelAll() {
    // Stopping ends the exchange, whose coroutine then ends on its own.
    const std::set<Exchange*> exchanges = m_state->live;
    for (Exchange* exchange : exchanges)
        exchange->stop(Exchange::Stop::CancelledAll);
}

int HttpTransport::inFlight() const {
    return int(m_state->live.size());
}

} // namespace talvik
