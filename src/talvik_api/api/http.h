#pragma once

#include "core/cancellation.h"
#include "core/limits.h"

#include <QByteArray>
#include <QUrl>
#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>

namespace talvik {

class ReplyStream;

/// The HTTP reply of a REST call: its status code (not looked at by the
/// callers, only the body decides), its Content-Type header and its body.
struct HttpResponse {
    int statusCode = 0;
    QByteArray contentType;
    QByteArray body;
    /// The reply said where its body ends (a Content-Length, or chunks).
    /// Without that the body ends where the connection did, and a cut one
    /// cannot be told from a whole one by its framing.
    bool framed = true;

    /// The body as UTF-8 text, decoded by the charset rules of rest::decodeBody.
    QByteArray text() const;
};

/// A transfer that moves no data for this long is given up.
inline constexpr int kHttpStallTimeoutMs = int(zq::limits::kMaxHttpStallTime.count());

/// The bounds in time of an HTTP transport's requests.
struct HttpSettings {
    /// A transfer that moves no data for this long is given up.
    std::chrono::milliseconds stallTimeout{kHttpStallTimeoutMs};
    /// How long a reply's head may take from its first byte to its blank
    /// line, however its bytes come.
    std::chrono::milliseconds headTimeout{zq::limits::kMaxHttpHeadTime};
};

/// Speaks HTTP/1.1 to the REST gateway: each request on a connection of its
/// own, within the bounds of its settings. Its settings apply to the requests
/// started from then on. Requests are given a transport by their caller; the
/// library's own requests use shared() unless told otherwise.
///
/// A request's state belongs to the request's coroutine; the transport keeps
/// only the list of them, so that cancelAll() reaches them. A request may
/// outlive its transport: the transport's end stops it, as cancelAll() does.
class HttpTransport {
public:
    using Settings = HttpSettings;

    explicit HttpTransport(Settings settings = {});
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    /// The transport of the library's own requests (the REST road of
    /// vertxRequest(), the sign-in) when their caller names none.
    static std::shared_ptr<HttpTransport> shared();

    Settings settings() const;
    void setSettings(Settings settings);

    /// Sends a request and waits for the reply. Fails when no whole HTTP reply
    /// came, with the transport's message:
    ///  - ConnectionLostError when the connection broke or went silent on the
    ///    way (reset, closed early, a body cut short after the headers, a
    ///    transfer that stalled for the stall time-out): the same request may
    ///    well succeed on a new connection;
    ///  - zq::CancelledError with the token's reason once `cancel` is cancelled;
    ///  - zq::Error otherwise (refused, not resolved, TLS, a request cancelled
    ///    by cancelAll(), a reply that breaks the rules or limits of
    ///    HTTP/1.1 replies: a head over limits::kMaxHttpHeadBytes or with more
    ///    than limits::kMaxHttpHeaderLines lines, a chunk-size line over
    ///    limits::kMaxHttpChunkLineBytes, a head not complete within the head
    ///    time-out of its first byte). Such a reply fails at once, with the
    ///    limit in its message, and would fail again on another connection.
    /// Any HTTP status with its whole body counts as a reply, 400 included,
    /// except a redirect (3xx): no redirect is followed, and the request fails
    /// naming the status and the target's server. A body longer than
    /// `maxBodyBytes` fails the request, naming that limit, and so does a
    /// streamed body that the stream cannot read (its ReplyStream::failure()).
    /// The caller resumes on a later step of the event loop, never inside a
    /// cancel.
    ///
    /// Each request has a connection of its own, which closes with its reply,
    /// through the proxy of NetworkSettings::proxyFor(); what the connection
    /// reads ahead of the reply's reader stays within a small bound, chunked
    /// body or not. No cookie is stored from a reply or sent with a request.
    QCoro::Task<HttpResponse> get(QUrl url, zq::CancelToken cancel = {},
                                  qint64 maxBodyBytes = zq::limits::kMaxReplyBodyBytes);
    /// With a `stream`, the reply body goes to it as it arrives (begin() with
    /// the Content-Length and Content-Type once the reply starts) and the
    /// response's own body stays empty.
    QCoro::Task<HttpResponse> post(QUrl url, QByteArray contentType, QByteArray body,
                                   std::shared_ptr<ReplyStream> stream = {},
                                   zq::CancelToken cancel = {},
                                   qint64 maxBodyBytes = zq::limits::kMaxReplyBodyBytes);

    /// Aborts every request of this transport in flight; each fails with a
    /// cancellation error.
    void cancelAll();
    /// The number of this transport's requests in flight.
    int inFlight() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace talvik
