#include "rest_gateway.h"

#include "core/logger.h"
#include "listener.h"

#include <QStringDecoder>

namespace talvik::devserver {

namespace {

zq::Logger& log() {
    return zq::Logger::named("devserver.rest");
}

// writeMore() stops queueing once the socket holds kWriteAhead unsent bytes. Pieces of at least
// kChunk bytes are written on their own, smaller ones are gathered up to that size.
constexpr qsizetype kWriteAhead = 4 * 1024 * 1024;
constexpr qsizetype kChunk = 256 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    // Reached, for example, when faults.loginStatus forces a code that is not listed.
    default:
        return "Unknown";
    }
}

int httpStatus(ServiceReply::Kind kind) {
    switch (kind) {
    case ServiceReply::Ok:
        return 200;
    case ServiceReply::BadRequest:
        return 400;
    case ServiceReply::Denied:
        return 403;
    case ServiceReply::NotFound:
        return 404;
    }
    return 500;
}

HttpResponse jsonResponse(int status, ReplyBody body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HttpResponse errorResponse(int status, const QByteArray& message) {
    return jsonResponse(status, ReplyBody(errorReply(message)));
}

bool isValidUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a proxy that does its work only when converted to QString, so the otherwise
    // unused text is needed before hasError() means anything. The Stateless flag makes a sequence
    // cut off at the end count as an error.
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

/// One credential of the sign-in path: strict Base64 of the percent-encoded
/// UTF-8 text. Empty optional when it is not.
std::optional<QByteArray> decodeCredential(const QByteArray& encoded) {
    // The decoder tolerates missing padding, so the length is tested here. This also lets login()
    // discard most wrong splits: "Pz8" has three characters and fails, while "Pz8/" passes.
    if (encoded.isEmpty() || encoded.size() % 4 != 0)
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QByteArray text = QByteArray::fromPercentEncoding(*decoded);
    if (!isValidUtf8(text))
        return std::nullopt;
    return text;
}

/// Field values of an application/x-www-form-urlencoded body; the first
/// occurrence of a name counts.
QHash<QByteArray, QByteArray> parseForm(const QByteArray& body) {
    QHash<QByteArray, QByteArray> fields;
    for (const QByteArray& pair : body.split('&')) {
        if (pair.isEmpty())
            continue;
        // Only the first '=' separates name from value, so Base64 padding at the end of a value
        // survives.
        const qsizetype eq = pair.indexOf('=');
        QByteArray name = pair.left(eq < 0 ? pair.size() : eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // Must come before percent-decoding, or a real plus sent as %2B would turn into a space:
        // "a+b%2Bc" becomes "a b+c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        name = QByteArray::fromPercentEncoding(name);
        if (!fields.contains(name))
            fields.insert(name, QByteArray::fromPercentEncoding(value));
    }
    return fields;
}

} // namespace

// ---------------------------------------------------------------------------

RestGateway::RestGateway(Services& services, const ServerConfig& config, QObject* parent)
    : QObject(parent), m_services(services), m_config(config) {
    m_server = makeListener(config.secure ? &config.tls : nullptr, log(), this,
                            [this] { onNewConnection(); });
}

bool RestGateway::listen() {
    return m_server->listen(m_config.host, m_config.restPort);
}

void RestGateway::onNewConnection() {
    // One notification may stand for several waiting sockets, so the queue is drained. Refused
    // sockets are not counted.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        if (m_connections >= m_config.limits.maxConnections) {
            log().warning("connection refused: too many connections");
            socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n");
            // Closes only after the queued 503 has been written.
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        // Paired with the decrement in ~HttpConnection, so a counted socket must get exactly one
        // HttpConnection. That object is a child of the gateway and deletes itself when the socket
        // disconnects.
        ++m_connections;
        new HttpConnection(*this, socket);
    }
}

// ---------------------------------------------------------------------------

HttpConnection::HttpConnection(RestGateway& gateway, QTcpSocket* socket)
    : QObject(&gateway), m_gateway(gateway), m_socket(socket) {
    // Ties the socket's lifetime to this object, which is the one that calls deleteLater() on
    // itself.
    socket->setParent(this);
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(gateway.m_config.limits.idleTimeoutMs);
    // Only a request that has started to arrive gets a 408. A connection idle between requests, or
    // one whose reply makes no progress, is dropped without an answer.
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Body || (m_state == State::Head && !m_buffer.isEmpty()))
            sendError(408, "The request did not arrive in time");
        else
            m_socket->abort();
    });
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpConnection::writeMore);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    // Covers failures that leave the socket unconnected. A second deleteLater() after the
    // disconnected signal does no harm.
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            deleteLater();
    });
    m_idleTimer.start();
    // Bytes that came in before readyRead was connected may bring no further signal, so they are
    // picked up here.
    if (socket->bytesAvailable())
        onReadyRead();
}

HttpConnection::~HttpConnection() {
    --m_gateway.m_connections;
}

void HttpConnection::onReadyRead() {
    // Restarted by each arrival, so the timeout measures silence and not the total time a request
    // takes.
    m_idleTimer.start();
    m_buffer += m_socket->readAll();
    const Limits& limits = m_gateway.m_config.limits;
    // The last reply has been queued and the connection is ending, so further input is read and
    // discarded.
    if (m_state == State::Closing) {
        m_buffer.clear();
        return;
    }
    // The sum limits how much unprocessed input one connection may hold, including requests sent
    // ahead of their turn.
    if (m_buffer.size() > limits.maxHeaderBytes + limits.maxBodyBytes) {
        // A client that keeps sending while its answer is pending.
        m_buffer.clear();
        m_socket->abort();
        return;
    }
    processBuffer();
}

// Advances as far as the buffered bytes allow and returns when more are needed; the next read
// resumes from m_state. In Responding and Closing it does nothing, so requests are answered one at
// a time, in order.
void HttpConnection::processBuffer() {
    const Limits& limits = m_gateway.m_config.limits;
    if (m_state == State::Head) {
        qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            // Without this check, a head that never ends would grow up to the much looser limit in
            // onReadyRead().
            if (m_buffer.size() > limits.maxHeaderBytes)
                sendError(431, "The request head is too large");
            return;
        }
        // A complete head can still be too long when it arrives in one read. The blank line
        // counts: with a limit of 100, headEnd 96 passes (96 + 4) and 97 fails.
        if (headEnd + 4 > limits.maxHeaderBytes) {
            sendError(431, "The request head is too large");
            return;
        }
        m_started.start();
        // On false, parseHead() has already sent the error reply.
        if (!parseHead(headEnd))
            return;
        m_buffer.remove(0, headEnd + 4);
        m_state = State::Body;
        // The interim reply matters only to a client that is holding its body back; once body
        // bytes are here, it is not waiting. Oversized bodies were refused in parseHead(), so they
        // are not invited.
        if (m_request.contentLength > 0 && m_buffer.isEmpty() &&
            m_request.header("expect").toLower() == "100-continue")
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Also entered straight after the head. With a content length of 0 the size test passes at
    // once and the request is handled without waiting.
    if (m_state == State::Body) {
        if (m_buffer.size() < m_request.contentLength)
            return;
        m_request.body = m_buffer.left(m_request.contentLength);
        // What remains belongs to the next request and waits in the buffer.
        m_buffer.remove(0, m_request.contentLength);
        handle();
    }
}

// Fills m_request from the first headEnd bytes of the buffer. On any fault it sends the error
// reply itself and returns false, and the caller must then leave the request alone.
bool HttpConnection::parseHead(qsizetype headEnd) {
    m_request = Request{};
    static_cast<HttpHead&>(m_request) = HttpHead::parse(QByteArrayView(m_buffer).first(headEnd));
    if (m_request.fault == HttpHead::BadRequestLine || !m_request.target.startsWith('/')) {
        m_request = Request{}; // logged as "-"
        sendError(400, "Malformed request line");
        return false;
    }
    if (m_request.fault == HttpHead::BadHeaderLine) {
        sendError(400, "Malformed header line");
        return false;
    }
    // HTTP/1.1 connections persist unless the client says close; for other versions the client
    // must ask for keep-alive. contains() also finds the word in a list such as "keep-alive,
    // upgrade".
    const QByteArray connection = m_request.header("connection").toLower();
    m_request.keepAlive = m_request.version == "HTTP/1.1" ? !connection.contains("close")
                                                          : connection.contains("keep-alive");
    // Checked before Content-Length because only a length can mark the end of a body here. With
    // another framing, the start of the next request could not be found.
    if (!m_request.header("transfer-encoding").isEmpty()) {
        sendError(501, "Chunked request bodies are not supported; send a Content-Length");
        return false;
    }
    const QByteArray length = m_request.header("content-length");
    if (!length.isEmpty()) {
        bool ok = false;
        m_request.contentLength = length.toLongLong(&ok);
        if (!ok || m_request.contentLength < 0) {
            sendError(400, "Malformed Content-Length");
            return false;
        }
        // Refused from the declared length, before the body is buffered. sendError() closes the
        // connection, so unread body bytes are not mistaken for a new request.
        if (m_request.contentLength > m_gateway.m_config.limits.maxBodyBytes) {
            sendError(413, "The request body is larger than " +
                               QByteArray::number(m_gateway.m_config.limits.maxBodyBytes) +
                               " bytes");
            return false;
        }
    }
    return true;
}

void HttpConnection::handle() {
    // Set before routing so that processBuffer() leaves later requests in the buffer while this
    // one is being answered, even when the reply is delayed.
    m_state = State::Responding;
    QByteArray logTarget;
    QByteArray outcome;
    HttpResponse response = route(logTarget, outcome);
    // Reads and clears the flag that restCall() sets; the empty response that came with it is not
    // sent.
    if (std::exchange(m_stalled, false)) {
        // Taken, never answered: the connection stays until the client goes.
        log().info((m_request.method + ' ' + logTarget + " -> " + outcome).toStdString());
        return;
    }
    applyFaults(response);
    response.close = response.close || !m_request.keepAlive;
    const int delay = m_gateway.m_config.faults.delayMs;
    if (delay > 0) {
        // With this as context, the timer's call is dropped if the connection is deleted first.
        // The captures are copies because the locals are gone by the time it fires.
        QTimer::singleShot(delay, this, [this, response, logTarget, outcome] {
            sendNow(response, logTarget, outcome);
        });
    } else {
        sendNow(std::move(response), logTarget, outcome);
    }
}

// Picks the handler by path prefix and method. It sets logTarget and outcome on each route, so the
// caller can log refused requests too.
HttpResponse HttpConnection::route(QByteArray& logTarget, QByteArray& outcome) {
    QByteArray path = m_request.target;
    if (const qsizetype query = path.indexOf('?'); query >= 0)
        path.truncate(query);
    static const QByteArray loginPrefix = "/authentication/login/";
    static const QByteArray restPrefix = "/rest/";
    if (path.startsWith(loginPrefix)) {
        // The path itself carries the user name and password, so a placeholder is logged in its
        // place.
        logTarget = loginPrefix + "<credentials>";
        if (m_request.method != "GET") {
            outcome = "error: method not allowed";
            return errorResponse(405, "Sign in with GET");
        }
        return login(path.mid(loginPrefix.size()), outcome);
    }
    if (path.startsWith(restPrefix) || path == "/rest") {
        // For plain "/rest" the prefix is longer than the path, and mid() gives an empty session
        // id.
        const QByteArray sessionId = path.mid(restPrefix.size());
        logTarget = restPrefix + SessionStore::logTag(sessionId);
        if (m_request.method != "POST") {
            outcome = "error: method not allowed";
            return errorResponse(405, "Call services with POST");
        }
        return restCall(sessionId, logTarget, outcome);
    }
    logTarget = printable(path, 80);
    outcome = "error: not found";
    return errorResponse(404, "Not found");
}

HttpResponse HttpConnection::login(const QByteArray& rest, QByteArray& outcome) {
    // Base64 has "/" in its alphabet, so the split between the two
    // credentials is found by trying each "/" for two valid Base64 texts;
    // the first split whose user name has an account wins.
    const QByteArray decodedPath = QByteArray::fromPercentEncoding(rest);
    std::optional<std::pair<QByteArray, QByteArray>> chosen;
    bool chosenHasAccount = false;
    for (qsizetype slash = decodedPath.indexOf('/'); slash >= 0 && !chosenHasAccount;
         slash = decodedPath.indexOf('/', slash + 1)) {
        auto user = decodeCredential(decodedPath.left(slash));
        auto secret = decodeCredential(decodedPath.mid(slash + 1));
        if (!user || !secret)
            continue;
        chosenHasAccount = m_gateway.m_services.hasAccount(*user);
        if (!chosen || chosenHasAccount)
            chosen.emplace(*user, *secret);
    }
    if (!chosen) {
        outcome = "error: malformed credentials";
        return errorResponse(400, "Malformed credentials: expected "
                                  "/authentication/login/<Base64 user>/<Base64 password>");
    }
    ServiceReply reply = m_gateway.m_services.login(chosen->first, chosen->second);
    if (m_gateway.m_config.faults.loginWide)
        padLoginReply(reply);
    outcome = reply.outcome;
    const int status = m_gateway.m_config.faults.loginStatus;
    return jsonResponse(status > 0 ? status : httpStatus(reply.kind), std::move(reply.body));
}

HttpResponse HttpConnection::restCall(const QByteArray& sessionId, QByteArray& logTarget,
                                      QByteArray& outcome) {
    const QHash<QByteArray, QByteArray> form = parseForm(m_request.body);
    const auto addressField = form.constFind("address");
    const auto dataField = form.constFind("data");
    if (addressField == form.cend() || dataField == form.cend()) {
        const QByteArray message = addressField == form.cend() ? "Missing form field \"address\""
                                                               : "Missing form field \"data\"";
        outcome = "error: " + message;
        return errorResponse(400, message);
    }
    logTarget += ' ' + printable(*addressField, 80);
    if (m_gateway.m_config.faults.stallsOn(*addressField)) {
        m_stalled = true;
        outcome = "stalled (fault switch)";
        return {};
    }
    static const QByteArray prefix = "base64:";
    if (!dataField->startsWith(prefix)) {
        outcome = "error: data without base64: prefix";
        return errorResponse(400, "Form field \"data\" must start with \"base64:\"");
    }
    auto parameters = QByteArray::fromBase64Encoding(dataField->mid(prefix.size()),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    if (!parameters) {
        outcome = "error: bad Base64";
        return errorResponse(400, "Form field \"data\" holds bad Base64");
    }
    const Faults& faults = m_gateway.m_config.faults;
    if (*addressField == address::kUsers && !faults.restRedirect.isEmpty()) {
        outcome = "redirected (fault switch)";
        HttpResponse redirect = errorResponse(307, "Temporary Redirect");
        redirect.location = faults.restRedirect;
        return redirect;
    }
    ServiceReply reply =
        faults.errsOn(*addressField)
            ? ServiceReply::error(ServiceReply::BadRequest, "Refused by the fault switch")
            : m_gateway.m_services.call(*addressField, *parameters, sessionId);
    if (*addressField == address::kUsers)
        applyUsersShape(faults.usersShape, reply);
    if (*addressField == address::kCustomerByName)
        applyCustomerShape(faults.customerShape, reply);
    outcome = reply.outcome;
    if (*addressField == address::kUsers && reply.ok() &&
        faults.hostileRest != Faults::HostileRest::None) {
        m_hostile = faults.hostileRest;
        outcome += " (hostile, fault switch)";
    }
    const QList<DropOn>& cuts = m_gateway.m_config.faults.restCutOn;
    for (qsizetype i = 0; i < cuts.size(); ++i) {
        if (cuts[i].address != *addressField)
            continue;
        int& done = m_gateway.m_cutOn[i];
        if (cuts[i].count > 0 && done >= cuts[i].count)
            continue;
        ++done;
        m_cutReply = true;
        outcome += " (cut short by the fault switch)";
        break;
    }
    return jsonResponse(httpStatus(reply.kind), std::move(reply.body));
}

// Spoils replies that came through route(); those from sendError() bypass it. The HTML and broken
// JSON bodies exclude each other, with HTML first, while the forced 500 combines with either.
void HttpConnection::applyFaults(HttpResponse& response) const {
    const Faults& faults = m_gateway.m_config.faults;
    if (faults.restHtml) {
        response.contentType = "text/html; charset=utf-8";
        response.body =
            ReplyBody("<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
                      "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body>"
                      "</html>\n");
    } else if (faults.restBadJson) {
        // Ends in the middle of a string. Content-Length is worked out later from this body, so
        // the transfer is complete and only parsing the JSON fails.
        response.body = ReplyBody(R"({"status":"ok","result":{"objects":[{"name":)");
    }
    if (faults.badUtf8 && !faults.restHtml) {
        // Still one JSON object, with a member whose text is not UTF-8.
        ReplyBody garbled;
        garbled.append("{\"garbled\":\"\xff\xfe\xc3\x28\",");
        for (std::size_t i = 0; i < response.body.pieces().size(); ++i) {
            const QByteArray& piece = response.body.pieces()[i];
            // Drops the opening brace of the old body, since the new first piece supplies one:
            // {"status":"ok"} becomes {"garbled":"...","status":"ok"}. This requires the first
            // piece to begin with '{'.
            garbled.append(i == 0 ? piece.mid(1) : piece);
        }
        response.body = std::move(garbled);
    }
    if (faults.restHttp500)
        response.status = 500;
}

void HttpConnection::sendNow(HttpResponse response, const QByteArray& logTarget,
                             const QByteArray& outcome) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\nContent-Type: " + response.contentType +
                      "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                      "\r\nCache-Control: no-store\r\n";
    if (!response.location.isEmpty())
        head += "Location: " + response.location + "\r\n";
    head += response.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    log().info((printable(m_request.method, 16) + ' ' + logTarget + " -> " +
                QByteArray::number(response.status) + ' ' + printable(outcome, 120) + ", " +
                QByteArray::number(response.body.size()) + " bytes, " +
                QByteArray::number(m_started.isValid() ? m_started.elapsed() : 0) + " ms")
                   .toStdString());
    m_pieces.clear();
    m_pieces.reserve(response.body.pieces().size() + 1);
    m_pieces.push_back(std::move(head));
    for (const QByteArray& piece : response.body.pieces())
        m_pieces.push_back(piece);
    m_nextPiece = 0;
    m_closeAfter = response.close;
    if (std::exchange(m_cutReply, false)) {
        // The head and half the body, then the connection closes.
        QByteArray cut;
        for (const QByteArray& piece : m_pieces)
            cut.append(piece);
        cut.truncate(m_pieces.front().size() + qsizetype(response.body.size()) / 2);
        m_pieces.assign(1, std::move(cut));
        m_closeAfter = true;
    }
    if (const auto shape = std::exchange(m_hostile, Faults::HostileRest::None);
        shape != Faults::HostileRest::None)
        beginHostile(shape, response);
    m_state = State::Responding;
    writeMore();
}

void HttpConnection::beginHostile(Faults::HostileRest shape, const HttpResponse& response) {
    using H = Faults::HostileRest;
    constexpr qint64 kEndless = qint64(4) << 30; // "without end" stops here
    // Sends `piece` over and over until `total` bytes have gone, then `last`.
    const auto repeat = [this](QByteArray piece, qint64 total, QByteArray last) {
        auto left = std::make_shared<qint64>(total);
        m_more = [piece, left, last]() mutable {
            if (*left <= 0)
                return std::exchange(last, QByteArray());
            *left -= piece.size();
            return piece;
        };
    };
    const QByteArray status = "HTTP/1.1 200 OK\r\nContent-Type: " + response.contentType + "\r\n";
    const QByteArray chunked = status + "Transfer-Encoding: chunked\r\n\r\n";
    m_pieces.clear();
    m_nextPiece = 0;
    m_closeAfter = true;
    switch (shape) {
    case H::HeaderLine:
        m_pieces.push_back(status + "X-Padding: ");
        repeat(QByteArray(kChunk, 'a'), kEndless, {});
        break;
    case H::ChunkSizeLine:
        m_pieces.push_back(chunked);
        repeat(QByteArray(kChunk, '1'), kEndless, {});
        break;
    case H::HeaderLines: {
        QByteArray head = status + "Content-Length: " + QByteArray::number(response.body.size()) +
                          "\r\n";
        for (int i = 0; i < 1000; ++i)
            head += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray::number(i) + "\r\n";
        m_pieces.push_back(head + "Connection: close\r\n\r\n");
        for (const QByteArray& piece : response.body.pieces())
            m_pieces.push_back(piece);
        break;
    }
    case H::ChunkedString: {
        const QByteArray start = R"({"status":"ok","result":{"objects":[{"name":")";
        m_pieces.push_back(chunked + QByteArray::number(start.size(), 16) + "\r\n" + start +
                           "\r\n");
        // Small chunks, gathered some thousands to a write.
        const QByteArray chunk = "10\r\n" + QByteArray(16, 'x') + "\r\n";
        repeat(chunk.repeated(kChunk / chunk.size()), qint64(512) << 20, "0\r\n\r\n");
        break;
    }
    case H::SlowHead:
        m_pieces.push_back(status + "X-Slow: ");
        m_dribble.setInterval(50);
        connect(&m_dribble, &QTimer::timeout, this, [this] { m_socket->write("a"); });
        m_dribble.start();
        break;
    case H::None:
        break;
    }
}

bool HttpConnection::morePieces() {
    if (m_nextPiece < m_pieces.size())
        return true;
    if (!m_more)
        return false;
    QByteArray next = m_more();
    if (next.isEmpty()) {
        m_more = nullptr;
        return false;
    }
    m_pieces.clear();
    m_pieces.push_back(std::move(next));
    m_nextPiece = 0;
    return true;
}

// Answers requests that fail before routing, then closes, because the position of the next request
// in the input is not known. The method may be empty if no head was parsed, hence the "-" in the
// log.
void HttpConnection::sendError(int status, const QByteArray& message) {
    m_request.keepAlive = false;
    if (m_request.method.isEmpty())
        m_request.method = "-";
    HttpResponse response = errorResponse(status, message);
    response.close = true;
    sendNow(std::move(response), "-", "error: " + message);
}

void HttpConnection::writeMore() {
    m_idleTimer.start();
    if (m_state != State::Responding)
        return;
    // Small pieces (one user each) go out gathered in chunks: a write per
    // piece would cost more than the copy.
    while (m_socket->bytesToWrite() < kWriteAhead && morePieces()) {
        if (m_pieces[m_nextPiece].size() >= kChunk) {
            m_socket->write(m_pieces[m_nextPiece]);
            m_pieces[m_nextPiece++] = QByteArray(); // let go of it once written
            continue;
        }
        m_chunk.truncate(0);
        while (m_nextPiece < m_pieces.size() &&
               m_chunk.size() + m_pieces[m_nextPiece].size() <= kChunk) {
            m_chunk.append(m_pieces[m_nextPiece]);
            m_pieces[m_nextPiece++] = QByteArray();
        }
        m_socket->write(m_chunk);
    }
    if (!morePieces() && !m_dribble.isActive())
        finishResponse();
}

void HttpConnection::finishResponse() {
    m_more = nullptr;
    m_pieces.clear();
    m_nextPiece = 0;
    m_chunk = QByteArray();
    if (m_closeAfter) {
        m_state = State::Closing;
        m_socket->disconnectFromHost();
        return;
    }
    m_state = State::Head;
    m_request = Request{};
    if (!m_buffer.isEmpty())
        QMetaObject::invokeMethod(this, &HttpConnection::processBuffer, Qt::QueuedConnection);
}

} // namespace talvik::devserver
