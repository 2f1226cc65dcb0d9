#include "app/exporter/user.h"

#include "core/errors.h"

#include <QString>

namespace zelv::internal {

namespace {

/// The member's list of texts; absent or null gives an empty list.
const zq::JsonList& stringList(const zq::JsonObjectV2& user, std::string_view key,
                               zq::JsonValue& holder) {
    static const zq::JsonList empty;
    holder = user.get(key);
    if (holder.isNull())
        return empty;
    if (!holder.isList())
        throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
    const auto& list = *holder.asList();
    for (const auto& element : list)
        if (!element.isString())
            throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
    return list;
}

bool containsText(const zq::JsonList& list, const std::string& text) {
    for (const auto& element : list)
        if (element.asString() == text)
            return true;
    return false;
}

std::string toUpper(std::string text) {
    bool ascii = true;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    if (ascii)
        return text;
    return QString::fromStdString(text).toUpper().toStdString();
}

void appendValue(std::string& out, const std::string& value) {
    for (char c : value)
        out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
}

} // namespace

UserLookup::UserLookup(const std::vector<zq::JsonObjectV2>& metadataDefinitions,
                       const std::vector<zq::JsonObjectV2>& userGroups) {
    for (const auto& definition : metadataDefinitions) {
        std::string name = definition.getString("name");
        if (!m_regio && name == "regio")
            m_regio = definition.getString("@rid");
        else if (!m_email && name == "email")
            m_email = definition.getString("@rid");
        if (m_regio && m_email)
            break;
    }
    m_groupNames.reserve(userGroups.size());
    // emplace keeps the first group of a repeated identifier
    for (const auto& group : userGroups)
        m_groupNames.emplace(group.getString("@rid"), group.getString("name"));
}

const std::string* UserLookup::groupName(std::string_view rid) const {
    auto it = m_groupNames.find(std::string(rid));
    return it == m_groupNames.end() ? nullptr : &it->second;
}

User User::build(const zq::JsonObjectV2& user,
                 const std::vector<zq::JsonObjectV2>& metadataDefinitions,
                 const std::vector<zq::JsonObjectV2>& userGroups) {
    return build(user, UserLookup(metadataDefinitions, userGroups));
}

User User::build(const zq::JsonObjectV2& user, const UserLookup& lookup) {
    if (!lookup.regioDefinition())
        throw zq::Error("No metadata definition named \"regio\"");
    if (!lookup.emailDefinition())
        throw zq::Error("No metadata definition named \"email\"");

    zq::JsonValue definitionsHolder;
    const auto& definitions = stringList(user, "metadataDefinitions", definitionsHolder);
    bool hasRegio = containsText(definitions, *lookup.regioDefinition());
    bool hasEmail = containsText(definitions, *lookup.emailDefinition());

    User u;
    u.m_nameText = user.getString("name");

    std::string regio = toUpper(hasRegio ? user.getString("regio", "hq") : std::string("hq"));
    u.m_regioText = regio.empty() || regio == "N_V_T" ? std::string("HQ") : std::move(regio);

    u.m_emailText = hasEmail ? user.getString("email", "--") : std::string("--");

    zq::JsonValue groupsHolder;
    const auto& groups = stringList(user, "userGroups", groupsHolder);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view rid = groups[i].asString();
        const std::string* name = lookup.groupName(rid);
        if (!name)
            throw zq::Error("Unknown user group \"" + std::string(rid) + "\" of user \"" +
                            u.m_nameText + "\"");
        if (i > 0)
            u.m_groupsText.append(", ");
        u.m_groupsText.append(*name);
    }

    zq::JsonValue active = user.get("active");
    std::int64_t activity = active.isInteger() ? active.asInteger() : 0;
    u.m_activeText = activity > 0 ? "actief" : "inactief";
    return u;
}

void User::appendTSV(std::string& out) const {
    appendValue(out, m_nameText);
    out.push_back('\t');
    appendValue(out, m_regioText);
    out.push_back('\t');
    appendValue(out, m_emailText);
    out.push_back('\t');
    appendValue(out, m_groupsText);
    out.push_back('\t');
    appendValue(out, m_activeText);
}

std::string User::toTSV() const {
    std::string out;
    appendTSV(out);
    return out;
}

std::string User::toString() const {
    return m_nameText + ", " + m_regioText + ", " + m_emailText + ", " + m_groupsText + ", " +
           m_activeText;
}

} // namespace zelv::internal
