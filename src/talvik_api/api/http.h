#pragma once

#include <QByteArray>
#include <QUrl>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace talvik {

/// The HTTP reply of a REST call: its status code (not looked at by the
/// callers, only the body decides), its Content-Type header and its body.
struct HttpResponse {
    int statusCode = 0;
    QByteArray contentType;
    QByteArray body;

    /// The body as UTF-8 text, decoded by the charset rules of rest::decodeBody.
    QByteArray text() const;
};

/// The one network access manager of the process, made on first use on the
/// event-loop thread and kept until the process ends.
QNetworkAccessManager& networkAccessManager();

/// Sends a request and waits for the reply. Fails with zq::Error carrying the
/// transport's message when no HTTP reply came (refused, not resolved, TLS, a
/// transfer that stalled for two minutes); any HTTP status counts as a reply.
QCoro::Task<HttpResponse> httpGet(QUrl url);
QCoro::Task<HttpResponse> httpPost(QUrl url, QByteArray contentType, QByteArray body);

} // namespace talvik
