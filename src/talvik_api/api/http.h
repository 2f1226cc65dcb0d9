#pragma once

#include "core/cancellation.h"

#include <QByteArray>
#include <QUrl>
#include <memory>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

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

/// The one network access manager of the process, made on first use on the
/// event-loop thread and kept until the process ends.
QNetworkAccessManager& networkAccessManager();

/// A transfer that moves no data for this long is given up.
inline constexpr int kHttpStallTimeoutMs = 120'000;
/// The stall limit of the requests started from now on (kHttpStallTimeoutMs
/// unless set otherwise, as tests do).
int httpStallTimeoutMs();
void setHttpStallTimeoutMs(int milliseconds);

/// Sends a request and waits for the reply. Fails when no whole HTTP reply
/// came, with the transport's message:
///  - ConnectionLostError when the connection broke or went silent on the
///    way (reset, closed early, a body cut short after the headers, a
///    transfer that stalled for kHttpStallTimeoutMs): the same request may
///    well succeed on a new connection;
///  - zq::CancelledError with the token's reason once `cancel` is cancelled;
///  - zq::Error otherwise (refused, not resolved, TLS, a request cancelled
///    by cancelHttpRequests()).
/// Any HTTP status with its whole body counts as a reply, 400 included,
/// except a redirect (3xx): no redirect is followed, and the request fails
/// naming the status and the target's server. A body longer than
/// limits::kMaxReplyBodyBytes fails the request, and so does a streamed body
/// that the stream cannot read (its ReplyStream::failure()). The caller
/// resumes on a later step of the event loop, never inside a cancel.
///
/// Requests share the process's connections but nothing else: no cookie is
/// stored from a reply or sent with a request.
QCoro::Task<HttpResponse> httpGet(QUrl url, zq::CancelToken cancel = {});
/// With a `stream`, the reply body goes to it as it arrives (begin() with
/// the Content-Length and Content-Type once the reply starts) and the
/// response's own body stays empty.
QCoro::Task<HttpResponse> httpPost(QUrl url, QByteArray contentType, QByteArray body,
                                   std::shared_ptr<ReplyStream> stream = {},
                                   zq::CancelToken cancel = {});
/// The same for a request that must reach the server at most once (a
/// sign-out): when its connection closes before the reply begins, it is not
/// sent again on a new one (as Qt otherwise does by itself); it fails as a
/// lost connection.
QCoro::Task<HttpResponse> httpPostOnce(QUrl url, QByteArray contentType, QByteArray body,
                                       zq::CancelToken cancel = {});

/// Aborts every HTTP request in flight; each fails with a cancellation error.
void cancelHttpRequests();
/// The number of HTTP requests in flight.
int httpRequestsInFlight();

} // namespace talvik
