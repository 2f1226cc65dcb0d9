#pragma once

#include <QByteArray>
#include <QHash>
#include <cstdint>
#include <list>

namespace talvik::devserver {

/// A signed-in session.
struct Session {
    QByteArray id;
    QByteArray login;
    QByteArray userRid;
    QByteArray customerRid;
    QByteArray customerName;
};

/// The open sessions, at most `capacity` of them: opening one more closes
/// the one used least recently.
class SessionStore {
public:
    explicit SessionStore(qsizetype capacity) : m_capacity(capacity < 1 ? 1 : capacity) {}

    /// Opens a session with a fresh random identifier and returns it.
    const Session& open(const QByteArray& login, const QByteArray& userRid,
                        const QByteArray& customerRid, const QByteArray& customerName);
    /// The open session with that identifier, marked as used now; nullptr when
    /// there is none (unknown, closed or evicted).
    const Session* find(const QByteArray& id);
    /// Ends the session; false when it was not open.
    bool close(const QByteArray& id);

    qsizetype size() const { return m_byId.size(); }
    qsizetype capacity() const { return m_capacity; }

    /// A short tag that names a session in log lines without revealing it.
    static QByteArray logTag(const QByteArray& id);

private:
    using Order = std::list<Session>;
    qsizetype m_capacity;
    Order m_order; ///< least recently used first
    QHash<QByteArray, Order::iterator> m_byId;
};

} // namespace talvik::devserver
