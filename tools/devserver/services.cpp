/*
 * Answers sign-ins and a fixed set of service addresses from a data set, and can swell or distort
 * the finished replies for fault tests. login opens a session in the shared SessionStore; its id
 * must then come with each call, which checks session, address and JSON parameters in that order
 * before it picks an operation. Replies are built as lists of byte pieces, so that a huge body can
 * repeat one shared block. The shape functions run afterwards on ok replies only and lean on how
 * the builders here cut and end their pieces, so the two must change together.
 */
#include "services.h"

#include "password.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <simdjson.h>

namespace talvik::devserver {

namespace {

using simdjson::dom::element;

// Copies the bytes: the view points into the simdjson parser's own storage, which ends with the
// parser in call.
QByteArray toBytes(std::string_view text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

ServiceReply okReply(ReplyBody body) {
    ServiceReply reply;
    reply.body = std::move(body);
    reply.outcome = "ok";
    return reply;
}

/// Reads a text parameter; false when absent or not a text.
bool textParameter(element parameters, const char* name, QByteArray& out) {
    std::string_view value;
    // simdjson carries a lookup error through get_string, so an absent key and a wrong type both
    // end here. On false `out` is left untouched, which the optional texts of the client exception
    // report rely on.
    if (parameters[name].get_string().get(value) != simdjson::SUCCESS)
        return false;
    out = toBytes(value);
    return true;
}

/// Reads a list-of-texts parameter; false when absent or not such a list.
bool textListParameter(element parameters, const char* name, std::vector<QByteArray>& out) {
    simdjson::dom::array array;
    if (parameters[name].get_array().get(array) != simdjson::SUCCESS)
        return false;
    out.reserve(array.size());
    for (element entry : array) {
        std::string_view value;
        // One entry of another type refuses the whole list. Entries before it are already in
        // `out`, so a caller must not use the list after false.
        if (entry.get_string().get(value) != simdjson::SUCCESS)
            return false;
        out.push_back(toBytes(value));
    }
    return true;
}

ServiceReply missing(const char* name, const char* kind) {
    return ServiceReply::error(ServiceReply::BadRequest,
                               QByteArray("Parameter \"") + name + "\" must be " + kind);
}

/// {"status":"ok","result":{"objects":[...]}} of the records found, in the
/// order asked, each once.
template <typename Lookup>
ServiceReply objectsByIds(const std::vector<QByteArray>& ids, Lookup lookup) {
    ReplyBody body;
    // Counts the appends: n records need n - 1 commas, plus the opening and the end. Three ids
    // make at most 3 + 2 + 2 = 7, within the 8 reserved.
    body.reserve(ids.size() * 2 + 2);
    body.append(R"({"status":"ok","result":{"objects":[)");
    QSet<QByteArray> seen;
    bool first = true;
    for (const QByteArray& id : ids) {
        if (seen.contains(id))
            continue;
        seen.insert(id);
        // Ids without a record are left out without an error, and `first` falls only when a record
        // was written. With "x" unknown, the ids x, a, a, b give the records a and b with one
        // comma between them.
        if (const Record* record = lookup(id)) {
            if (!first)
                body.append(",");
            body.append(record->json);
            first = false;
        }
    }
    body.append("]}}");
    return okReply(std::move(body));
}

/// A client's report as the log may show it: the caller's session only as
/// its tag, and a sign-in path without the credentials in it.
QByteArray withoutSecrets(const QByteArray& text, const QByteArray& sessionId) {
    QByteArray out = text;
    // The guard matters because an empty search text would match between all the bytes and fill
    // the report with tags.
    if (!sessionId.isEmpty())
        out.replace(sessionId, SessionStore::logTag(sessionId));
    // Group 1 keeps the path up to login/, and the rest goes up to the first blank, quote or angle
    // bracket, further slashes included. "/authentication/login/ann/pw failed" becomes
    // "/authentication/login/<credentials> failed".
    static const QRegularExpression signIn(QStringLiteral(R"((/authentication/login/)[^\s"'<>]*)"));
    QString decoded = QString::fromUtf8(out);
    // The decoded text is taken over only on a match; otherwise the bytes stay as they came, and
    // printable deals with invalid UTF-8 later.
    if (decoded.contains(signIn))
        out = decoded.replace(signIn, QStringLiteral("\\1<credentials>")).toUtf8();
    return out;
}

} // namespace

// The same message goes to the client in the body and to the log in the outcome, so the callers
// here pass client text through printable before it gets into a message.
ServiceReply ServiceReply::error(Kind kind, const QByteArray& message) {
    ServiceReply reply;
    reply.kind = kind;
    reply.body = ReplyBody(errorReply(message));
    reply.outcome = "error: " + message;
    return reply;
}

QByteArray printable(const QByteArray& text, qsizetype max) {
    // The cut counts input bytes and comes before decoding. A character split by it turns into the
    // replacement character, and escapes can make the result longer than `max`: one newline byte
    // becomes the four bytes "\x0a".
    QString decoded = QString::fromUtf8(text.left(max));
    QByteArray out;
    for (QChar c : decoded) {
        const char16_t u = c.unicode();
        // C0, DEL, C1 and the Unicode line and paragraph separators: nothing
        // a client sends can start a line of its own.
        if (u < 0x20 || u == 0x7f)
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        else if ((u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029)
            out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
        else
            out += QString(c).toUtf8();
    }
    if (text.size() > max)
        out += "...";
    return out;
}

// Data set and session store are held by reference and must outlive this object.
Services::Services(const DataSet& data, SessionStore& sessions, LogSink clientExceptionLog)
    : m_data(data), m_sessions(sessions), m_clientExceptionLog(std::move(clientExceptionLog)) {}

// call relies on this list: its last operation has no test of its own. An address added here
// without a branch there would be handled as a client exception report.
bool Services::isServiceAddress(const QByteArray& a) {
    return a == address::kCustomerByName || a == address::kUsers ||
           a == address::kMetadataDefinitionsByIds || a == address::kUserGroupsByIds ||
           a == address::kLogout || a == address::kLogClientException;
}

ServiceReply Services::login(const QByteArray& user, const QByteArray& secret) {
    const Account* account = m_data.account(user);
    if (!account) {
        // Spend the time of a real check, so a wrong name and a wrong password
        // cannot be told apart by the time they take.
        if (const Account* any = m_data.anyAccount())
            password::verify(secret, any->passwordHash);
        return ServiceReply::error(ServiceReply::Denied, "Access denied");
    }
    if (!password::verify(secret, account->passwordHash))
        return ServiceReply::error(ServiceReply::Denied, "Access denied");
    // An account whose customer has no record can still sign in; its session then carries an empty
    // customer name.
    const Record* customer = m_data.customer(account->customerRid);
    const QByteArray customerName = customer ? customer->name : QByteArray();
    // Opening may evict the least recently used session when the store is full. The reference
    // points into the store, so it is read at once and not kept.
    const Session& session =
        m_sessions.open(account->login, account->userRid, account->customerRid, customerName);
    // The literals leave out the quotes around the values, so jsonString has to bring them. The
    // text must end in "}}", because padLoginReply cuts off exactly these two bytes.
    return okReply(ReplyBody(R"({"status":"ok","result":{"sessionId":)" + jsonString(session.id) +
                             R"(,"user":)" + jsonString(session.userRid) + R"(,"customer":)" +
                             jsonString(session.customerRid) + R"(,"customerName":)" +
                             jsonString(session.customerName) + "}}"));
}

ServiceReply Services::call(const QByteArray& a, const QByteArray& parametersText,
                            const QByteArray& sessionId) {
    // The lookup also marks the session as used, which keeps a busy one from being evicted. It
    // comes first, so a caller without a session is denied before it learns whether an address
    // exists.
    const Session* found = m_sessions.find(sessionId);
    if (!found)
        return ServiceReply::error(ServiceReply::Denied, "Unknown or closed session");
    // A copy, because logout closes the session while its fields are still in use; a pointer into
    // the store would dangle then.
    const Session session = *found;
    if (!isServiceAddress(a))
        return ServiceReply::error(ServiceReply::NotFound, "Unknown address: " + printable(a));

    // The parser owns the parsed document and `parameters` only refers to it, so the parser must
    // live until the last parameter is read. Empty text is a parse error too, so an operation
    // without parameters still needs "{}".
    simdjson::dom::parser parser;
    element parameters;
    if (auto error =
            parser.parse(parametersText.constData(), size_t(parametersText.size())).get(parameters))
        return ServiceReply::error(ServiceReply::BadRequest,
                                   QByteArray("Bad JSON in the parameters: ") +
                                       simdjson::error_message(error));
    if (!parameters.is_object())
        return ServiceReply::error(ServiceReply::BadRequest,
                                   "The parameters must be a JSON object");

    if (a == address::kCustomerByName) {
        QByteArray name;
        if (!textParameter(parameters, "name", name))
            return missing("name", "a text");
        const Record* customer = m_data.customerByName(name);
        // A customer that exists but is not the session's own gets the same answer as an unknown
        // name, so the reply does not tell the two apart.
        if (!customer || customer->rid != session.customerRid)
            return ServiceReply::error(ServiceReply::NotFound,
                                       "No customer named " + printable(name));
        return okReply(ReplyBody(R"({"status":"ok","result":)" + customer->json + '}'));
    }
    if (a == address::kUsers) {
        QByteArray customer;
        if (!textParameter(parameters, "customer", customer))
            return missing("customer", "a text");
        // Only the session's own customer may be listed, and it must still have a record; both
        // failures read the same.
        if (customer != session.customerRid || !m_data.customer(customer))
            return ServiceReply::error(ServiceReply::NotFound,
                                       "No customer with the id " + printable(customer));
        const UserList& users = m_data.usersOf(customer);
        ReplyBody body;
        body.reserve(users.users.size() * 2 + 2);
        // The opening has to stay a piece of its own: the OutsideMembers shape drops the first
        // piece and puts another opening in its place.
        body.append(R"({"status":"ok","result":{"objects":[)");
        static const QByteArray comma(",");
        for (std::size_t i = 0; i < users.users.size(); ++i) {
            if (i)
                body.append(comma);
            body.append(users.users[i]);
        }
        body.append("]}}");
        return okReply(std::move(body));
    }
    if (a == address::kMetadataDefinitionsByIds) {
        std::vector<QByteArray> ids;
        if (!textListParameter(parameters, "metadataDefinitions", ids))
            return missing("metadataDefinitions", "a list of texts");
        return objectsByIds(ids,
                            [this](const QByteArray& id) { return m_data.metadataDefinition(id); });
    }
    if (a == address::kUserGroupsByIds) {
        std::vector<QByteArray> ids;
        if (!textListParameter(parameters, "userGroups", ids))
            return missing("userGroups", "a list of texts");
        return objectsByIds(ids, [this](const QByteArray& id) { return m_data.userGroup(id); });
    }
    if (a == address::kLogout) {
        QByteArray target;
        if (!textParameter(parameters, "sessionId", target))
            return missing("sessionId", "a text");
        // The id in the parameters must repeat that of the calling session, so one session cannot
        // end another.
        if (target != session.id)
            return ServiceReply::error(ServiceReply::Denied, "A session can only end itself");
        m_sessions.close(session.id);
        return okReply(ReplyBody(R"({"status":"ok","result":{}})"));
    }
    // address::kLogClientException
    QByteArray message;
    if (!textParameter(parameters, "message", message))
        return missing("message", "a text");
    QByteArray user, customer;
    // Both are optional: when one is absent or not a text, its variable stays empty and the report
    // is logged all the same.
    textParameter(parameters, "user", user);
    textParameter(parameters, "customer", customer);
    // Secrets are replaced before printable cuts the text: a session id cut in half at 4000 bytes
    // would no longer match and its first part would reach the log.
    m_clientExceptionLog("client exception (user " + printable(user, 64) + ", customer " +
                         printable(customer, 64) +
                         "): " + printable(withoutSecrets(message, session.id), 4000));
    return okReply(ReplyBody(R"({"status":"ok","result":{}})"));
}

namespace {

// `unit` repeated to about `size` bytes (whole units).
QByteArray repeatedText(const QByteArray& unit, qsizetype size) {
    QByteArray text;
    text.reserve(size + unit.size());
    while (text.size() + unit.size() <= size)
        text += unit;
    return text;
}

} // namespace

void applyUsersShape(UsersShape shape, ServiceReply& reply) {
    if (shape == UsersShape::Normal || !reply.ok())
        return;
    // Large shapes repeat one shared piece: the server holds it once.
    const auto repeated = [](ReplyBody& body, const QByteArray& piece, int times) {
        body.reserve(std::size_t(times) + 2);
        for (int i = 0; i < times; ++i)
            body.append(piece);
    };
    ReplyBody body;
    switch (shape) {
    case UsersShape::EndlessString:
        // Opens a string that is never closed and follows it with 512 pieces of 1 MiB, so a reader
        // gets 512 MiB without reaching the end of the value.
        body.append(R"({"status":"ok","result":{"objects":[{"name":")");
        repeated(body, QByteArray(1 << 20, 'x'), 512);
        break;
    case UsersShape::LeadingSpace:
        // 64 MiB of blanks, which JSON allows before a value, and then the unchanged reply.
        repeated(body, QByteArray(1 << 20, ' '), 64);
        for (QByteArray& piece : std::move(reply.body).takePieces())
            body.append(std::move(piece));
        break;
    case UsersShape::NotJson: {
        // Names and addresses from the first byte on: a log must not quote
        // more than the beginning.
        QByteArray page = "<html><body><table>";
        // Rows are added until the page reaches 1 MiB, so it ends on a whole row slightly past
        // that; sixteen copies make a little over 16 MiB.
        for (int i = 0; page.size() < (1 << 20); ++i)
            page += "<tr><td>Persoon " + QByteArray::number(i) + "</td><td>persoon" +
                    QByteArray::number(i) + "@example.org</td></tr>\n";
        repeated(body, page, 16);
        break;
    }
    case UsersShape::ByteOrderMark:
        body.append("\xEF\xBB\xBF");
        for (QByteArray& piece : std::move(reply.body).takePieces())
            body.append(std::move(piece));
        break;
    case UsersShape::OutsideMembers: {
        // The block ends in a comma, so each list has to be closed with one more "{}" to remain
        // valid JSON.
        const QByteArray empties = repeatedText("{},", 1 << 20);
        body.append(R"({"pad":[)");
        repeated(body, empties, 32);
        body.append(R"({}],"status":"ok","result":{"pad":[)");
        repeated(body, empties, 32);
        // The real reply after its opening, which is the first piece.
        std::vector<QByteArray> pieces = std::move(reply.body).takePieces();
        body.append(R"({}],"objects":[)");
        // Starts at 1 to skip the old opening. The last piece, "]}}", then closes the new
        // "objects", "result" and the reply.
        for (std::size_t i = 1; i < pieces.size(); ++i)
            body.append(std::move(pieces[i]));
        break;
    }
    case UsersShape::ManyGroups: {
        body.append(R"({"status":"ok","result":{"objects":[)");
        constexpr int kUsers = 5000;
        constexpr int kGroupsEach = 1000;
        body.reserve(kUsers + 2);
        for (int u = 0; u < kUsers; ++u) {
            // Each user is one piece with its own 1000 group ids, and none repeats: user 3 holds
            // #9:3000 to #9:3999. Over 5000 users that makes five million different ids.
            QByteArray user = (u ? R"(,{"name":"u)" : R"({"name":"u)") + QByteArray::number(u) +
                              R"(","userGroups":[)";
            user.reserve(kGroupsEach * 12 + 64);
            for (int g = 0; g < kGroupsEach; ++g) {
                if (g)
                    user += ',';
                user += "\"#9:" + QByteArray::number(u * kGroupsEach + g) + '"';
            }
            user += "]}";
            body.append(std::move(user));
        }
        body.append("]}}");
        break;
    }
    case UsersShape::Normal:
        return;
    }
    reply.body = std::move(body);
}

void padLoginReply(ServiceReply& reply) {
    if (!reply.ok())
        return;
    QByteArray text = reply.body.toByteArray();
    // Needs a body that ends in "}}", as login writes it. The pad then lands inside "result", and
    // the last piece puts both braces back.
    text.chop(2); // the ends of "result" and of the reply
    ReplyBody body;
    body.append(text + R"(,"pad":[)");
    const QByteArray empties = repeatedText("{},", 1 << 20);
    for (int i = 0; i < 7; ++i)
        body.append(empties);
    body.append("{}]}}");
    reply.body = std::move(body);
}

void applyCustomerShape(CustomerShape shape, ServiceReply& reply) {
    if (shape == CustomerShape::Normal || !reply.ok())
        return;
    QByteArray piece;
    int pieces = 7;
    switch (shape) {
    case CustomerShape::Wide:
    // Both fill the pad with the same block; they differ only in the opening and the end chosen
    // below.
    case CustomerShape::ErrorWide:
        piece = repeatedText("{},", 1 << 20);
        break;
    case CustomerShape::Large:
        piece = repeatedText("{},", 1 << 20);
        pieces = 30;
        break;
    case CustomerShape::Deep: {
        // Within the nesting limit, so that only what the tree takes stops it.
        constexpr int kDepth = 1000;
        // One unit is 2001 bytes, so 524 of them fit into a 1 MiB piece. With the reply, "result"
        // and "pad" around it, the nesting reaches 1003 levels.
        const QByteArray one = QByteArray(kDepth, '[') + QByteArray(kDepth, ']') + ',';
        piece = repeatedText(one, 1 << 20);
        break;
    }
    case CustomerShape::Normal:
        return;
    }
    ReplyBody body;
    body.reserve(std::size_t(pieces) + 2);
    // A fixed opening replaces the customer that was looked up. ErrorWide changes only the body:
    // the reply's kind and outcome stay ok, and the log line says so too.
    body.append(shape == CustomerShape::ErrorWide
                    ? QByteArray(R"({"status":"error","message":"Refused","pad":[)")
                    : QByteArray(R"({"status":"ok","result":{"@rid":"#12:0","@class":"Customer",)"
                                 R"("name":"ZELV","pad":[)"));
    for (int i = 0; i < pieces; ++i)
        body.append(piece);
    // The 0 gives the last comma of the pad an element to follow. The error form has no "result"
    // object and so needs one brace less.
    body.append(shape == CustomerShape::ErrorWide ? QByteArray("0]}") : QByteArray("0]}}"));
    reply.body = std::move(body);
}

} // namespace talvik::devserver
