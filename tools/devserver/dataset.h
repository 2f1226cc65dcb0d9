#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <vector>

namespace talvik::devserver {

/// One record of the data set: its identifier and its compact JSON text, made
/// once at load time so that replies are put together from ready bytes.
struct Record {
    QByteArray rid;
    QByteArray name;
    QByteArray json;
};

/// An account that can sign in: the login name, the stored password hash and
/// the user record it signs in as.
struct Account {
    QByteArray login;
    QByteArray passwordHash;
    QByteArray userRid;
    QByteArray customerRid;
};

/// The users of one customer, in the order of the data set.
struct UserList {
    std::vector<QByteArray> users; ///< compact JSON of each user
    qsizetype totalBytes = 0;      ///< sum of the sizes of `users`
};

/// The data the server answers from; read-only once loaded.
///
/// File format: one JSON object with the lists "customers", "users",
/// "metadataDefinitions", "userGroups" and "accounts" (see README.md).
class DataSet {
public:
    /// Loads and checks a data-set file. Throws std::runtime_error with a
    /// message naming the file and the offending entry.
    static DataSet load(const QString& path);

    const Record* customerByName(const QByteArray& name) const;
    const Record* customer(const QByteArray& rid) const;
    const Record* metadataDefinition(const QByteArray& rid) const;
    const Record* userGroup(const QByteArray& rid) const;
    const Account* account(const QByteArray& login) const;
    /// Some account, or nullptr when there is none.
    const Account* anyAccount() const {
        return m_accounts.isEmpty() ? nullptr : &*m_accounts.cbegin();
    }
    /// The users whose "customer" is the given record identifier; an empty
    /// list for a customer without users.
    const UserList& usersOf(const QByteArray& customerRid) const;

    qsizetype userCount() const { return m_userCount; }
    qsizetype customerCount() const { return m_customers.size(); }
    qsizetype accountCount() const { return m_accounts.size(); }

private:
    QHash<QByteArray, Record> m_customers;
    QHash<QByteArray, QByteArray> m_customerRidByName;
    QHash<QByteArray, Record> m_metadataDefinitions;
    QHash<QByteArray, Record> m_userGroups;
    QHash<QByteArray, Account> m_accounts;
    QHash<QByteArray, UserList> m_usersByCustomer;
    qsizetype m_userCount = 0;
};

} // namespace talvik::devserver
