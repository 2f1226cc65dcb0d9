#include "talvik_api/api/http.h"

#include "core/errors.h"
#include "talvik_api/api/rest_wire.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>
#include <qcoro/qcoronetworkreply.h>

namespace talvik {

namespace {

// A transfer that moves no data for this long is given up.
constexpr int kStallTimeoutMs = 120'000;

struct ReplyDeleter {
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};

// Qt's error text repeats the whole URL; keep the kind of failure only.
std::string httpError(const QNetworkReply& reply) {
    switch (reply.error()) {
    case QNetworkReply::ConnectionRefusedError:
        return "connection refused";
    case QNetworkReply::RemoteHostClosedError:
        return "the server closed the connection";
    case QNetworkReply::HostNotFoundError:
        return "host not found";
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        return "timed out";
    case QNetworkReply::SslHandshakeFailedError:
        return "TLS handshake failed";
    default:
        return "network error " + std::to_string(int(reply.error()));
    }
}

QCoro::Task<HttpResponse> finish(std::unique_ptr<QNetworkReply, ReplyDeleter> reply) {
    if (!reply->isFinished())
        co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        // Only the server's address: the path may carry a session or credentials.
        throw zq::Error("HTTP request to " +
                        reply->url()
                            .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment |
                                      QUrl::RemoveUserInfo)
                            .toString()
                            .toStdString() +
                        " failed: " + httpError(*reply));
    HttpResponse response;
    response.statusCode = status.toInt();
    response.contentType = reply->rawHeader("Content-Type");
    response.body = reply->readAll();
    co_return response;
}

QNetworkRequest makeRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setTransferTimeout(kStallTimeoutMs);
    return request;
}

} // namespace

QByteArray HttpResponse::text() const {
    return rest::decodeBody(body, contentType);
}

QNetworkAccessManager& networkAccessManager() {
    // Kept until the process ends: replies may still refer to it at exit.
    static auto* manager = new QNetworkAccessManager;
    return *manager;
}

QCoro::Task<HttpResponse> httpGet(QUrl url) {
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        networkAccessManager().get(makeRequest(url)));
    co_return co_await finish(std::move(reply));
}

QCoro::Task<HttpResponse> httpPost(QUrl url, QByteArray contentType, QByteArray body) {
    QNetworkRequest request = makeRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(networkAccessManager().post(request, body));
    co_return co_await finish(std::move(reply));
}

} // namespace talvik
