/*
 * Keeps the sessions in a list ordered by use, with a hash of iterators into it, so that lookup,
 * refresh and eviction need no search; each change must keep both in step.
 */
#include "sessions.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace talvik::devserver {

const Session& SessionStore::open(const QByteArray& login, const QByteArray& userRid,
                                  const QByteArray& customerRid, const QByteArray& customerName) {
    while (m_byId.size() >= m_capacity) {
        // The hash entry goes first, because its key is read from the list node.
        m_byId.remove(m_order.front().id);
        m_order.pop_front();
    }
    // 24 bytes are six 32-bit words and give 32 Base64 characters.
    QByteArray raw(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()),
                                          raw.size() / int(sizeof(quint32)));
    // URL-safe, so it stands in a path as it is.
    const QByteArray id =
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    m_order.push_back(Session{id, login, userRid, customerRid, customerName});
    m_byId.insert(id, std::prev(m_order.end()));
    return m_order.back();
}

const Session* SessionStore::find(const QByteArray& id) {
    auto it = m_byId.find(id);
    if (it == m_byId.end())
        return nullptr;
    // splice moves the node without copying it, so the iterator in the hash stays valid.
    m_order.splice(m_order.end(), m_order, *it);
    return &m_order.back();
}

bool SessionStore::close(const QByteArray& id) {
    auto it = m_byId.find(id);
    if (it == m_byId.end())
        return false;
    m_order.erase(*it);
    m_byId.erase(it);
    return true;
}

QByteArray SessionStore::logTag(const QByteArray& id) {
    if (id.isEmpty())
        return "s:none";
    return "s:" + QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(8);
}

} // namespace talvik::devserver
