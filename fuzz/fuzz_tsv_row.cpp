// Builds one user's export row from arbitrary input against fixed metadata
// definitions and groups. Input that parses as a JSON object is the user;
// any other input is split at NUL bytes into the name, region, e-mail,
// activity and group identifiers of a user object. Building may fail with
// zq::Error (an unknown group, a member of the wrong type); a row that is
// built must be one line of exactly five tab-separated columns, valid UTF-8,
// and the same whichever way it is written.
#include "app/exporter/user.h"
#include "core/errors.h"
#include "core/json_object_v2.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::vector<zq::JsonObjectV2>& definitions() {
    static const std::vector<zq::JsonObjectV2> list = {
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#20:0", "name": "telefoon"})"),
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#20:1", "name": "regio"})"),
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#20:2", "name": "email"})")};
    return list;
}

const std::vector<zq::JsonObjectV2>& groups() {
    static const std::vector<zq::JsonObjectV2> list = {
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#30:0", "name": "Beheer"})"),
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#30:1", "name": "Tab\there"})"),
        zq::JsonObjectV2::fromJsonString(R"({"@rid": "#30:2", "name": "Line\r\nbreak"})")};
    return list;
}

const zelv::internal::UserLookup& lookup() {
    static const zelv::internal::UserLookup l(definitions(), groups());
    return l;
}

std::string text(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).toStdString();
}

/// A user object from NUL-separated fields: name, regio, email, active,
/// then group identifiers.
zq::JsonObjectV2 userFromFields(const QByteArray& input) {
    const QList<QByteArray> fields = input.split('\0');
    zq::JsonObjectV2 user;
    user.set("name", text(fields.value(0)));
    zq::JsonList definitionIds;
    if (fields.size() > 1) {
        user.set("regio", text(fields[1]));
        definitionIds.emplace_back("#20:1");
    }
    if (fields.size() > 2) {
        user.set("email", text(fields[2]));
        definitionIds.emplace_back("#20:2");
    }
    if (fields.size() > 3)
        user.set("active", std::int64_t(fields[3].toLongLong()));
    user.set("metadataDefinitions", std::move(definitionIds));
    zq::JsonList groupIds;
    for (qsizetype i = 4; i < fields.size(); ++i)
        groupIds.emplace_back(text(fields[i]));
    user.set("userGroups", std::move(groupIds));
    return user;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    zq::JsonObjectV2 user = zq::JsonObjectV2::fromJsonBytes(input);
    if (!user.isMapHolding())
        user = userFromFields(input);

    std::string row;
    try {
        row = zelv::internal::User::build(user, lookup()).toTSV();
    } catch (const zq::Error&) {
        return 0; // refused with a reason: fine
    }
    if (std::count(row.begin(), row.end(), '\t') != 4)
        std::abort();
    if (row.find_first_of("\r\n") != std::string::npos)
        std::abort();
    const QByteArray bytes = QByteArray::fromStdString(row);
    if (QString::fromUtf8(bytes).toUtf8() != bytes)
        std::abort();
    std::string appended = "x";
    zelv::internal::User::build(user, definitions(), groups()).appendTSV(appended);
    if (appended != "x" + row)
        std::abort();
    return 0;
}
