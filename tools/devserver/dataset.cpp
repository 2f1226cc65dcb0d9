/*
 * Loads a JSON data set into memory and answers lookups by id, name or login. load() takes the
 * sections in a fixed order, since users refer to customers and accounts refer to users; their
 * order in the file does not matter. A failed check throws an exception that names the file, so a
 * half-filled set is not returned. Apart from accounts, entries are kept as compact JSON text
 * beside the few values used as keys. The lookups give null or an empty list for an unknown key.
 */
#include "dataset.h"

#include "password.h"

#include <simdjson.h>
#include <stdexcept>

namespace talvik::devserver {

namespace {

using simdjson::dom::element;

// Fills in both values with one arg() call, so a "%2" inside the path is not taken for a
// placeholder. A typical message is: data set d.json: users[2]: "customer" must be a text.
[[noreturn]] void fail(const QString& path, const QString& what) {
    throw std::runtime_error(QStringLiteral("data set %1: %2").arg(path, what).toStdString());
}

// Makes a deep copy, because the views point into the parser's memory, which is gone once load()
// returns.
QByteArray toBytes(std::string_view text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

/// The member as text, or a failure naming the entry.
QByteArray requiredText(const QString& path, element object, const char* member,
                        const QString& where) {
    std::string_view value;
    // Fails alike for a missing member and for one of another type; an empty text passes.
    if (object[member].get_string().get(value) != simdjson::SUCCESS)
        fail(path, QStringLiteral("%1: \"%2\" must be a text").arg(where, QLatin1String(member)));
    return toBytes(value);
}

simdjson::dom::array list(const QString& path, element root, const char* member) {
    simdjson::dom::array array;
    auto field = root[member];
    if (field.error() == simdjson::NO_SUCH_FIELD)
        return {};
    if (field.get_array().get(array) != simdjson::SUCCESS)
        fail(path, QStringLiteral("\"%1\" must be a list").arg(QLatin1String(member)));
    return array;
}

// A missing section counts as empty and fn is not called, but a section that is not a list fails.
// The callback also gets the entry's place for messages, counted from 0, so the third user is
// "users[2]".
template <typename Fn>
void forEachObject(const QString& path, element root, const char* member, Fn fn) {
    auto field = root[member];
    if (field.error() == simdjson::NO_SUCH_FIELD)
        return;
    simdjson::dom::array array;
    if (field.get_array().get(array) != simdjson::SUCCESS)
        fail(path, QStringLiteral("\"%1\" must be a list").arg(QLatin1String(member)));
    qsizetype index = 0;
    for (element entry : array) {
        const QString where = QStringLiteral("%1[%2]").arg(QLatin1String(member)).arg(index++);
        if (!entry.is_object())
            fail(path, where + QStringLiteral(" must be an object"));
        fn(entry, where);
    }
}

Record makeRecord(const QString& path, element entry, const QString& where) {
    Record record;
    record.rid = requiredText(path, entry, "@rid", where);
    std::string_view name;
    // The name is optional here: if it is missing or not a text, record.name stays empty.
    if (entry["name"].get_string().get(name) == simdjson::SUCCESS)
        record.name = toBytes(name);
    record.json = toBytes(simdjson::minify(entry));
    return record;
}

} // namespace

DataSet DataSet::load(const QString& path) {
    simdjson::dom::parser parser;
    element root;
    if (auto error = parser.load(path.toStdString()).get(root))
        fail(path, QString::fromUtf8(simdjson::error_message(error)));
    if (!root.is_object())
        fail(path, QStringLiteral("the top level must be an object"));

    DataSet set;
    forEachObject(path, root, "customers", [&](element entry, const QString& where) {
        Record record = makeRecord(path, entry, where);
        if (set.m_customers.contains(record.rid))
            fail(path, where + QStringLiteral(": duplicate \"@rid\""));
        // Customers, unlike the other records, must have a name, because it is the key for
        // customerByName().
        requiredText(path, entry, "name", where);
        set.m_customerRidByName.insert(record.name, record.rid);
        set.m_customers.insert(record.rid, record);
    });
    forEachObject(path, root, "metadataDefinitions", [&](element entry, const QString& where) {
        Record record = makeRecord(path, entry, where);
        if (set.m_metadataDefinitions.contains(record.rid))
            fail(path, where + QStringLiteral(": duplicate \"@rid\""));
        set.m_metadataDefinitions.insert(record.rid, record);
    });
    forEachObject(path, root, "userGroups", [&](element entry, const QString& where) {
        Record record = makeRecord(path, entry, where);
        if (set.m_userGroups.contains(record.rid))
            fail(path, where + QStringLiteral(": duplicate \"@rid\""));
        set.m_userGroups.insert(record.rid, record);
    });

    // Used during the load alone: it finds duplicate user ids and gives each account its user's
    // customer.
    QHash<QByteArray, QByteArray> customerOfUser;
    customerOfUser.reserve(list(path, root, "users").size());
    forEachObject(path, root, "users", [&](element entry, const QString& where) {
        const QByteArray rid = requiredText(path, entry, "@rid", where);
        const QByteArray customer = requiredText(path, entry, "customer", where);
        if (!set.m_customers.contains(customer))
            fail(path,
                 where +
                     QStringLiteral(": unknown customer \"%1\"").arg(QString::fromUtf8(customer)));
        if (customerOfUser.contains(rid))
            fail(path, where + QStringLiteral(": duplicate \"@rid\""));
        customerOfUser.insert(rid, customer);
        // operator[] creates the list at a customer's first user, so a customer without users has
        // no entry.
        UserList& users = set.m_usersByCustomer[customer];
        users.users.push_back(toBytes(simdjson::minify(entry)));
        // The sum of the JSON sizes, without separators: texts of 40 and 60 bytes give 100.
        users.totalBytes += users.users.back().size();
        ++set.m_userCount;
    });

    forEachObject(path, root, "accounts", [&](element entry, const QString& where) {
        Account account;
        account.login = requiredText(path, entry, "login", where);
        account.passwordHash = requiredText(path, entry, "password", where);
        account.userRid = requiredText(path, entry, "user", where);
        if (!password::isWellFormed(account.passwordHash))
            fail(path, where + QStringLiteral(": \"password\" must be a hash made by "
                                              "`talvik-devserver hash-password`"));
        auto customer = customerOfUser.constFind(account.userRid);
        if (customer == customerOfUser.cend())
            fail(path, where + QStringLiteral(": unknown user \"%1\"")
                                   .arg(QString::fromUtf8(account.userRid)));
        // Taken from the user, so an account cannot name a customer other than its user's.
        account.customerRid = *customer;
        if (set.m_accounts.contains(account.login))
            fail(path, where + QStringLiteral(": duplicate \"login\""));
        set.m_accounts.insert(account.login, account);
    });
    return set;
}

// Goes in two steps, from the name to the id and from the id to the record. Names match byte for
// byte, so case counts.
const Record* DataSet::customerByName(const QByteArray& name) const {
    auto rid = m_customerRidByName.constFind(name);
    return rid == m_customerRidByName.cend() ? nullptr : customer(*rid);
}

// The pointer leads into the set's own table: it holds while the set lives unchanged, and the
// caller must not delete it.
const Record* DataSet::customer(const QByteArray& rid) const {
    auto it = m_customers.constFind(rid);
    return it == m_customers.cend() ? nullptr : &*it;
}

const Record* DataSet::metadataDefinition(const QByteArray& rid) const {
    auto it = m_metadataDefinitions.constFind(rid);
    return it == m_metadataDefinitions.cend() ? nullptr : &*it;
}

const Record* DataSet::userGroup(const QByteArray& rid) const {
    auto it = m_userGroups.constFind(rid);
    return it == m_userGroups.cend() ? nullptr : &*it;
}

const Account* DataSet::account(const QByteArray& login) const {
    auto it = m_accounts.constFind(login);
    return it == m_accounts.cend() ? nullptr : &*it;
}

const UserList& DataSet::usersOf(const QByteArray& customerRid) const {
    // Static, so the returned reference stays valid; it serves unknown ids and customers without
    // users alike.
    static const UserList empty;
    auto it = m_usersByCustomer.constFind(customerRid);
    return it == m_usersByCustomer.cend() ? empty : *it;
}

} // namespace talvik::devserver
