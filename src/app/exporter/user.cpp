/*
 * Turns one user's JSON object into the five texts of an export row. UserLookup is built first and
 * indexes the definitions and groups; User::build() then takes the user's members through the
 * column functions, and appendTSV() joins the results. UsersReply calls the same column functions,
 * appendField() and error makers, which keeps both ways of making a row at the same values and
 * messages. A User still holds the tabs and line ends of its values; they are replaced only when
 * the TSV row is written.
 */
#include "app/exporter/user.h"

#include "core/errors.h"
#include "core/logger.h"

#include <QString>

namespace zelv::internal {

namespace {

/// The member's list of texts; absent or null gives an empty list.
const zq::JsonList& stringList(const zq::JsonObjectV2& user, std::string_view key,
                               zq::JsonValue& holder) {
    static const zq::JsonList empty;
    // The result refers to the list inside the caller's holder, or to the static empty one, so the
    // holder has to outlive it.
    holder = user.get(key);
    if (holder.isNull())
        return empty;
    if (!holder.isList())
        throw notTextsError(key);
    const auto& list = *holder.asList();
    // Checked in full here, so that containsText() and the group loop of build() can take
    // asString() of an element without looking at its type.
    for (const auto& element : list)
        if (!element.isString())
            throw notTextsError(key);
    return list;
}

/// The member's text, or nothing when it is absent or null.
std::optional<std::string> textOf(const zq::JsonObjectV2& user, std::string_view key) {
    const zq::JsonValue value = user.get(key);
    if (value.isNull())
        return std::nullopt;
    return value.text();
}

bool containsText(const zq::JsonList& list, const std::string& text) {
    for (const auto& element : list)
        if (element.asString() == text)
            return true;
    return false;
}

std::string toUpper(std::string text) {
    // ASCII letters are changed in place; only a text with other bytes takes the detour through
    // QString: "zürich" is "ZüRICH" after the loop and "ZÜRICH" in the end.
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

} // namespace

std::string regioColumn(bool hasDefinition, std::optional<std::string_view> value) {
    std::string regio = toUpper(std::string(hasDefinition && value ? *value : "hq"));
    // Compared after the change to upper case, so "n_v_t" gives "HQ" just as "N_V_T" does.
    return regio.empty() || regio == "N_V_T" ? std::string("HQ") : regio;
}

// The result may be a view of the value's own text, so it must be copied before that text goes. An
// empty e-mail stays empty; only a missing one becomes "--".
std::string_view emailColumn(bool hasDefinition, std::optional<std::string_view> value) {
    return hasDefinition && value ? *value : std::string_view("--");
}

std::string_view activeColumn(std::int64_t activity) {
    return activity > 0 ? "actief" : "inactief";
}

void appendField(std::string& out, std::string_view value) {
    // Only the bytes added here are looked at, since the tabs already in `out` separate columns.
    // Each byte is replaced on its own: a CR and LF together become two spaces.
    const std::size_t start = out.size();
    out.append(value);
    for (std::size_t i = start; i < out.size(); ++i) {
        char& c = out[i];
        // Every byte from 0x0e on, and any UTF-8 byte, is left alone at once.
        if (static_cast<unsigned char>(c) < 0x0e && (c == '\t' || c == '\r' || c == '\n'))
            c = ' ';
    }
}

zq::Error missingDefinitionError(const char* name) {
    return zq::Error("No metadata definition named \"" + std::string(name) + "\"");
}

zq::Error unknownGroupError(std::string_view rid, std::string_view userName) {
    return zq::Error("Unknown user group \"" + zq::visibleText(rid) + "\" of user \"" +
                     zq::visibleText(userName) + "\"");
}

zq::JsonTypeError notTextsError(std::string_view key) {
    return zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
}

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
    auto it = m_groupNames.find(rid);
    return it == m_groupNames.end() ? nullptr : &it->second;
}

User User::build(const zq::JsonObjectV2& user,
                 const std::vector<zq::JsonObjectV2>& metadataDefinitions,
                 const std::vector<zq::JsonObjectV2>& userGroups) {
    return build(user, UserLookup(metadataDefinitions, userGroups));
}

User User::build(const zq::JsonObjectV2& user, const UserLookup& lookup) {
    // Both definitions must exist even for a user who has neither: the lines below take their
    // identifiers without another test.
    if (!lookup.regioDefinition())
        throw missingDefinitionError("regio");
    if (!lookup.emailDefinition())
        throw missingDefinitionError("email");

    zq::JsonValue definitionsHolder;
    const auto& definitions = stringList(user, "metadataDefinitions", definitionsHolder);
    bool hasRegio = containsText(definitions, *lookup.regioDefinition());
    bool hasEmail = containsText(definitions, *lookup.emailDefinition());

    User u;
    // Set before the groups are read, since the error for an unknown group names the user.
    u.m_nameText = user.getString("name");

    const std::optional<std::string> regio = textOf(user, "regio");
    const std::optional<std::string> email = textOf(user, "email");
    u.m_regioText =
        regioColumn(hasRegio, regio ? std::optional<std::string_view>(*regio) : std::nullopt);
    u.m_emailText =
        emailColumn(hasEmail, email ? std::optional<std::string_view>(*email) : std::nullopt);

    zq::JsonValue groupsHolder;
    const auto& groups = stringList(user, "userGroups", groupsHolder);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string_view rid = groups[i].asString();
        const std::string* name = lookup.groupName(rid);
        if (!name)
            throw unknownGroupError(rid, u.m_nameText);
        if (i > 0)
            u.m_groupsText.append(", ");
        u.m_groupsText.append(*name);
    }

    zq::JsonValue active = user.get("active");
    // An "active" that is absent or not an integer, such as true, counts as 0 and gives
    // "inactief".
    u.m_activeText = activeColumn(active.isInteger() ? active.asInteger() : 0);
    return u;
}

// UsersReply::writeRows() puts the same five columns in the same order by itself, so a change to
// the row belongs in both.
void User::appendTSV(std::string& out) const {
    appendField(out, m_nameText);
    out.push_back('\t');
    appendField(out, m_regioText);
    out.push_back('\t');
    appendField(out, m_emailText);
    out.push_back('\t');
    appendField(out, m_groupsText);
    out.push_back('\t');
    appendField(out, m_activeText);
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
