#include "talvik_api/api/http.h"

#include "core/cancellation.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/memory.h"
#include "talvik_api/api/network_settings.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/exceptions/request_errors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

namespace talvik {

namespace {

// The replies in flight, so that they can be cancelled together.
std::set<QNetworkReply*>& liveReplies() {
    static std::set<QNetworkReply*> replies;
    return replies;
}

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const {
        liveReplies().erase(reply);
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

ReplyPtr track(QNetworkReply* reply) {
    liveReplies().insert(reply);
    return ReplyPtr(reply);
}

// Errors that are the HTTP status of a whole reply (4xx, 5xx): the body
// decides. Qt gives 400 and 418 as a protocol error, 407 as a proxy one.
bool isHttpStatusError(QNetworkReply::NetworkError error) {
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           error == QNetworkReply::ProxyAuthenticationRequiredError;
}

constexpr const char* kCancelledMark = "zqCancelled";
int g_stallTimeoutMs = kHttpStallTimeoutMs;

// Failures after which the request may have been fine on another connection:
// the connection broke, or went silent, while the reply was on its way.
bool brokeOnTheWay(QNetworkReply::NetworkError error, bool cancelledByUs) {
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    case QNetworkReply::OperationCanceledError:
        return !cancelledByUs; // the transfer stalled
    default:
        return false;
    }
}

// Why the client itself broke off a reply it would not take.
constexpr const char* kRefusedMark = "zq.refused";

// The reply's HTTP status, or 0 before its status line.
int statusOf(const QNetworkReply& reply) {
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

bool isRefused(const QNetworkReply& reply) {
    return reply.property(kRefusedMark).isValid();
}

// Breaks off a reply, saying why; the request then fails with that. The
// abort comes on a queued call: it ends the request's coroutine, which must
// not happen under the reading that refuses.
void refuse(QNetworkReply& reply, const std::string& why) {
    if (isRefused(reply))
        return;
    reply.setProperty(kRefusedMark, QString::fromStdString(why));
    QMetaObject::invokeMethod(
        &reply, [&reply] { reply.abort(); }, Qt::QueuedConnection);
}

// No redirect is followed: the request, its session identifier included,
// goes to the server it was meant for or nowhere.
std::string redirectRefusal(const QNetworkReply& reply) {
    const QUrl target =
        reply.url().resolved(reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
    return "redirected (HTTP " + std::to_string(statusOf(reply)) + ") to " +
           (target.host().isEmpty() ? std::string("no server")
                                    : NetworkSettings::serverOf(target).toStdString()) +
           "; redirects are not followed";
}

static_assert(zq::limits::kMaxReplyBodyBytes == qint64(4) << 30, "the message names the limit");
constexpr const char* kBodyTooLarge = "a reply body larger than 4 GiB";

// Whether the reply announces or has brought more than a reply body may hold
// (refused then), with `received` bytes taken of it so far.
bool refusedAsTooLarge(QNetworkReply& reply, qint64 received) {
    const qint64 announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
    if (announced <= zq::limits::kMaxReplyBodyBytes &&
        received + reply.bytesAvailable() <= zq::limits::kMaxReplyBodyBytes)
        return false;
    refuse(reply, kBodyTooLarge);
    return true;
}

// The certificate problems of a reply, kept on it until it has failed.
constexpr const char* kSslErrorsProperty = "zq.sslErrors";

// Qt's error text repeats the whole URL; keep the kind of failure only.
std::string httpError(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return "connection refused";
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ContentReSendError: // a request sent at most once, cut
        return "the server closed the connection before the reply was complete";
    case QNetworkReply::HostNotFoundError:
        return "host not found";
    case QNetworkReply::TimeoutError:
        return "timed out";
    case QNetworkReply::OperationCanceledError:
        // A stalled transfer ends this way too; an abort sets its own mark.
        return reply.property(kCancelledMark).toBool()
                   ? "cancelled"
                   : "no data for " + QString::number(g_stallTimeoutMs / 1000.0).toStdString() +
                         " s";
    case QNetworkReply::SslHandshakeFailedError:
        return NetworkSettings::tlsFailureMessage(
                   reply.property(kSslErrorsProperty).value<QList<QSslError>>(),
                   reply.errorString())
            .toStdString();
    default:
        return "network error " + std::to_string(int(reply.error()));
    }
}

// A Content-Length up to this size is reserved at once; beyond it the body
// grows with what really arrives, so that a wrong header cannot make the
// client ask for gigabytes it never needs.
constexpr qsizetype kTrustedContentLength = qsizetype(512) << 20;

// A fast server fills Qt's buffer faster than the reading empties it:
// reading all of it at once would hold up the event loop for as long.
constexpr std::chrono::milliseconds kReadSlice = zq::limits::kMaxReadSliceTime;

// Moves what has arrived out of the reply into `body`, so that the reply's
// own buffer holds one read at a time and a large body exists only once.
// Stops after `slice`; true while more waits to be read.
bool drain(QNetworkReply& reply, QByteArray& body, const QDeadlineTimer& slice) {
    if (isRefused(reply))
        return false;
    if (isRedirect(statusOf(reply))) {
        refuse(reply, redirectRefusal(reply));
        return false;
    }
    if (refusedAsTooLarge(reply, body.size()))
        return false;
    for (qint64 available = reply.bytesAvailable(); available > 0;
         available = reply.bytesAvailable()) {
        if (slice.hasExpired())
            return true;
        const qsizetype size = body.size();
        const qsizetype needed = size + qsizetype(available);
        if (body.capacity() < needed) {
            qsizetype announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (announced > kTrustedContentLength)
                announced = 0;
            body.reserve(std::max(announced, std::max(needed, 2 * body.capacity())));
            zq::adviseHugePages(body.constData(), std::size_t(body.capacity()));
        }
        body.resize(needed);
        const qint64 read = reply.read(body.data() + size, available);
        body.resize(size + qsizetype(std::max<qint64>(read, 0)));
        if (read <= 0)
            break;
    }
    return false;
}

// Hands what has arrived to a reply stream, starting it first.
struct StreamFeed {
    std::shared_ptr<ReplyStream> stream;
    bool begun = false;
    qint64 received = 0;
    QByteArray piece;

    /// Stops after `slice`; true while more waits to be read.
    bool drain(QNetworkReply& reply, const QDeadlineTimer& slice) {
        if (isRedirect(statusOf(reply))) {
            refuse(reply, redirectRefusal(reply));
            return false;
        }
        if (isRefused(reply) || refusedAsTooLarge(reply, received))
            return false;
        // The stream starts with the first data, or the end: the headers
        // (the charset) are known by then.
        if (reply.bytesAvailable() <= 0 && !reply.isFinished())
            return false;
        if (!begun) {
            begun = true;
            const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
            stream->begin(length.isValid() ? length.toLongLong() : -1,
                          reply.rawHeader("Content-Type"));
        }
        constexpr qint64 kPiece = zq::limits::kMaxReadPieceBytes;
        for (qint64 available = reply.bytesAvailable(); available > 0;
             available = reply.bytesAvailable()) {
            if (slice.hasExpired())
                return true;
            piece.resize(qsizetype(std::min(available, kPiece)));
            const qint64 read = reply.read(piece.data(), piece.size());
            if (read <= 0)
                break;
            received += read;
            stream->append(QByteArrayView(piece.constData(), qsizetype(read)));
            // The rest of a body that cannot be read is not waited for.
            if (const std::string failure = stream->failure(); !failure.empty()) {
                refuse(reply, "the reply could not be read: " + failure);
                return false;
            }
        }
        return false;
    }
};

// Wakes the reading of a reply when data or its end arrives. The waiter
// resumes on a later step of the event loop, never inside the abort() of a
// cancel (which emits finished at once).
struct ReplyWake {
    std::optional<zq::Completer<void>> waiter;
    void fire() {
        if (auto woken = std::exchange(waiter, std::nullopt))
            woken->complete();
    }
};

// Resumes the caller on the next step of the event loop.
QCoro::Task<void> nextStep() {
    zq::Completer<void> later;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [later]() mutable { later.complete(); },
        Qt::QueuedConnection);
    co_await later.future();
}

QCoro::Task<HttpResponse> finish(ReplyPtr reply, zq::CancelToken cancel,
                                 std::shared_ptr<ReplyStream> stream = {}) {
    HttpResponse response;
    StreamFeed feed;
    feed.stream = std::move(stream);
    QNetworkReply* source = reply.get();
    auto wake = std::make_shared<ReplyWake>();
    // Disconnected when this coroutine ends, finished or not.
    struct Connections {
        QMetaObject::Connection data, end;
        ~Connections() {
            QObject::disconnect(data);
            QObject::disconnect(end);
        }
    } connections{
        QObject::connect(source, &QIODevice::readyRead, source, [wake] { wake->fire(); }),
        QObject::connect(source, &QNetworkReply::finished, source, [wake] { wake->fire(); })};
    const zq::CancelToken::Registration cancelling =
        cancel.onCancel([source](const std::string&) {
            source->setProperty(kCancelledMark, true);
            source->abort();
        });
    // Reads as the body arrives, a slice of time per step of the event loop,
    // until the reply is over and nothing of it waits.
    for (;;) {
        const QDeadlineTimer slice(kReadSlice);
        const bool more =
            feed.stream ? feed.drain(*source, slice) : drain(*source, response.body, slice);
        if (more) {
            co_await nextStep();
            if (cancel.isCancelled())
                throw zq::CancelledError(cancel.reason());
            continue;
        }
        if (source->isFinished())
            break;
        wake->waiter.emplace();
        zq::CompletionFuture<void> woken = wake->waiter->future();
        co_await woken;
    }
    if (cancel.isCancelled() && reply->error() == QNetworkReply::OperationCanceledError)
        throw zq::CancelledError(cancel.reason());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::string server = NetworkSettings::serverOf(reply->url()).toStdString();
    if (const QVariant refused = reply->property(kRefusedMark); refused.isValid())
        throw zq::Error("HTTP request to " + server +
                        " failed: " + refused.toString().toStdString());
    if (isRedirect(status.toInt()))
        throw zq::Error("HTTP request to " + server + " failed: " + redirectRefusal(*reply));
    // A status line alone is not a reply: the body may have been cut short.
    if (!status.isValid() ||
        (reply->error() != QNetworkReply::NoError && !isHttpStatusError(reply->error()))) {
        const std::string message = "HTTP request to " + server + " failed: " + httpError(*reply);
        const bool cancelledByUs = reply->property(kCancelledMark).toBool();
        if (brokeOnTheWay(reply->error(), cancelledByUs) ||
            (status.isValid() && !cancelledByUs))
            throw ConnectionLostError(message);
        throw zq::Error(message);
    }
    response.statusCode = status.toInt();
    response.contentType = reply->rawHeader("Content-Type");
    response.framed = reply->hasRawHeader("Content-Length") ||
                      reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    co_return response;
}

// What the network may put ahead of the reading: Qt's HTTP thread stops
// reading the socket while this much waits, so that a server faster than
// the reading cannot pile its body up in memory.
constexpr qint64 kReadAhead = qint64(4) << 20;

QNetworkReply* bounded(QNetworkReply* reply) {
    reply->setReadBufferSize(kReadAhead);
    return reply;
}

QNetworkRequest makeRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(g_stallTimeoutMs);
    // A redirect fails the request (see finish()): a form body, the session
    // identifier in it, must not be sent on to wherever a reply points.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Each request stands alone: a cookie that one reply sets must not follow
    // later requests, or the next sign-in.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setSslConfiguration(NetworkSettings::current().sslConfiguration());
    return request;
}

} // namespace

int httpStallTimeoutMs() {
    return g_stallTimeoutMs;
}

void setHttpStallTimeoutMs(int milliseconds) {
    g_stallTimeoutMs = milliseconds;
}

QByteArray HttpResponse::text() const {
    return rest::decodeBody(body, contentType);
}

QNetworkAccessManager& networkAccessManager() {
    // Kept until the process ends: replies may still refer to it at exit.
    static auto* manager = [] {
        auto* made = new QNetworkAccessManager;
        // Nothing ignores them: the reply fails, and its message names them.
        QObject::connect(made, &QNetworkAccessManager::sslErrors, made,
                         [](QNetworkReply* reply, const QList<QSslError>& errors) {
                             reply->setProperty(kSslErrorsProperty, QVariant::fromValue(errors));
                         });
        return made;
    }();
    return *manager;
}

QCoro::Task<HttpResponse> httpGet(QUrl url, zq::CancelToken cancel) {
    cancel.throwIfCancelled();
    co_return co_await finish(track(bounded(networkAccessManager().get(makeRequest(url)))),
                              std::move(cancel));
}

QCoro::Task<HttpResponse> httpPost(QUrl url, QByteArray contentType, QByteArray body,
                                   std::shared_ptr<ReplyStream> stream, zq::CancelToken cancel) {
    cancel.throwIfCancelled();
    QNetworkRequest request = makeRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    co_return co_await finish(track(bounded(networkAccessManager().post(request, body))),
                              std::move(cancel),
                              std::move(stream));
}

namespace {

// A request body that cannot be read a second time: with it (and Qt not
// allowed to keep a copy) Qt cannot send the request again by itself.
class SendOnceBody : public QIODevice {
public:
    explicit SendOnceBody(QByteArray body) : m_body(std::move(body)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override {
        return m_body.size() - m_at + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, m_body.size() - m_at);
        std::memcpy(data, m_body.constData() + m_at, std::size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_body;
    qint64 m_at = 0;
};

} // namespace

QCoro::Task<HttpResponse> httpPostOnce(QUrl url, QByteArray contentType, QByteArray body,
                                       zq::CancelToken cancel) {
    cancel.throwIfCancelled();
    QNetworkRequest request = makeRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setHeader(QNetworkRequest::ContentLengthHeader, qint64(body.size()));
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto* device = new SendOnceBody(std::move(body));
    QNetworkReply* reply = networkAccessManager().post(request, device);
    device->setParent(reply); // read until the reply ends
    co_return co_await finish(track(bounded(reply)), std::move(cancel));
}

void cancelHttpRequests() {
    // Aborting finishes the reply, whose coroutine then ends on its own.
    const std::set<QNetworkReply*> replies = liveReplies();
    for (QNetworkReply* reply : replies) {
        reply->setProperty(kCancelledMark, true);
        reply->abort();
    }
}

int httpRequestsInFlight() {
    return int(liveReplies().size());
}

} // namespace talvik
