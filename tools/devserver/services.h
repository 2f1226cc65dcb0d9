#pragma once

#include "dataset.h"
#include "reply_body.h"
#include "server_config.h"
#include "sessions.h"

#include <QByteArray>
#include <functional>

namespace talvik::devserver {

/// The service addresses the server answers.
namespace address {
inline constexpr char kCustomerByName[] = "zq.customer.persister.get.customer.by.name";
inline constexpr char kUsers[] = "zq.user.persister.get.users";
inline constexpr char kMetadataDefinitionsByIds[] =
    "zq.metadata.definition.persister.get.metadatadefinitions.by.ids";
inline constexpr char kUserGroupsByIds[] = "zq.user.group.persister.get.user.groups.by.ids";
inline constexpr char kLogout[] = "zq.authentication.logout";
inline constexpr char kLogClientException[] = "zq.system.routines.log.client.exception";
} // namespace address

/// What a service operation answered: the reply object and a short outcome
/// for the log line.
struct ServiceReply {
    enum Kind { Ok, BadRequest, Denied, NotFound };
    Kind kind = Ok;
    ReplyBody body;
    QByteArray outcome; ///< "ok" or the error message

    bool ok() const { return kind == Ok; }
    static ServiceReply error(Kind kind, const QByteArray& message);
};

/// The service operations and the sign-in, answered from the data set; the
/// same for both roads (REST gateway and event bus bridge).
class Services {
public:
    using LogSink = std::function<void(const QByteArray& line)>;

    Services(const DataSet& data, SessionStore& sessions, LogSink clientExceptionLog);

    /// Checks the credentials (UTF-8 texts) and opens a session.
    ServiceReply login(const QByteArray& user, const QByteArray& password);

    /// Runs the operation at the address with the parameters (JSON text) on
    /// behalf of the session.
    ServiceReply call(const QByteArray& address, const QByteArray& parameters,
                      const QByteArray& sessionId);

    bool hasAccount(const QByteArray& login) const { return m_data.account(login) != nullptr; }

    static bool isServiceAddress(const QByteArray& address);

    SessionStore& sessions() { return m_sessions; }

private:
    const DataSet& m_data;
    SessionStore& m_sessions;
    LogSink m_clientExceptionLog;
};

/// The users reply in the given hostile shape (an ok reply's body; the
/// others stay as they are).
void applyUsersShape(UsersShape shape, ServiceReply& reply);
/// The customer reply in the given hostile shape (an ok reply's body).
void applyCustomerShape(CustomerShape shape, ServiceReply& reply);
/// An ok sign-in reply with a member of 7 MiB of `{}` beside the session.
void padLoginReply(ServiceReply& reply);

/// Client input made fit for a message or a log line: at most `max` bytes,
/// invalid UTF-8 replaced, control characters (C0, DEL, C1) and the Unicode
/// line and paragraph separators shown as escapes ("\x0a", "\u2028").
QByteArray printable(const QByteArray& text, qsizetype max = 200);

} // namespace talvik::devserver
