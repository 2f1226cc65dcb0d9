#pragma once

#include "core/errors.h"
#include "core/json_object_v2.h"
#include "core/seeded_hash.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelv::internal {

/// The metadata definitions and user groups of one export, indexed once so
/// that building each user's row takes time linear in that user's data.
/// Definitions are found by "name", groups by "@rid"; the first match wins.
class UserLookup {
public:
    UserLookup(const std::vector<zq::JsonObjectV2>& metadataDefinitions,
               const std::vector<zq::JsonObjectV2>& userGroups);

    /// The "@rid" of the first definition named "regio", if any.
    const std::optional<std::string>& regioDefinition() const { return m_regio; }
    /// The "@rid" of the first definition named "email", if any.
    const std::optional<std::string>& emailDefinition() const { return m_email; }
    /// The name of the first group with that "@rid", or nullptr.
    const std::string* groupName(std::string_view rid) const;

private:
    std::optional<std::string> m_regio;
    std::optional<std::string> m_email;
    /// Keyed by text the server chose: the seeded hash.
    std::unordered_map<std::string, std::string, zq::SeededHash, std::equal_to<>> m_groupNames;
};

/// The region column: the region value in upper case ("hq" standing in for an
/// absent or null value, and for a user without the region definition),
/// with "HQ" for an empty text or "N_V_T".
std::string regioColumn(bool hasDefinition, std::optional<std::string_view> value);
/// The e-mail column: the value, or "--" without the definition or a value.
std::string_view emailColumn(bool hasDefinition, std::optional<std::string_view> value);
/// The activity column: "actief" for an activity above 0, else "inactief".
std::string_view activeColumn(std::int64_t activity);
/// Appends one value of a row: a tab, CR or LF inside it becomes one space,
/// so that the row stays one line of five columns.
void appendField(std::string& out, std::string_view value);
/// The errors of a row, as User::build throws them.
zq::Error missingDefinitionError(const char* name);
zq::Error unknownGroupError(std::string_view rid, std::string_view userName);
zq::JsonTypeError notTextsError(std::string_view key);

/// One exported user: the five texts of one row of the export file.
class User {
public:
    /// Builds the user from its object as the server returns it. Throws
    /// zq::Error when the definitions lack "regio" or "email" or a group
    /// identifier is unknown, and zq::JsonTypeError when "metadataDefinitions"
    /// or "userGroups" is not a list of texts.
    static User build(const zq::JsonObjectV2& user, const UserLookup& lookup);
    /// As above, indexing the definitions and groups for this one user.
    static User build(const zq::JsonObjectV2& user,
                      const std::vector<zq::JsonObjectV2>& metadataDefinitions,
                      const std::vector<zq::JsonObjectV2>& userGroups);

    const std::string& activeText() const { return m_activeText; }
    const std::string& nameText() const { return m_nameText; }
    const std::string& regioText() const { return m_regioText; }
    const std::string& emailText() const { return m_emailText; }
    const std::string& groupsText() const { return m_groupsText; }

    /// The row: name, region, e-mail, groups and activity, separated by one
    /// tab each, without a line end. A tab, CR or LF inside a value is written
    /// as one space, so that the row stays one line of five columns.
    std::string toTSV() const;
    /// Appends the row to `out`.
    void appendTSV(std::string& out) const;
    /// The five values in the same order, separated by ", ".
    std::string toString() const;

private:
    std::string m_activeText;
    std::string m_nameText;
    std::string m_regioText;
    std::string m_emailText;
    std::string m_groupsText;
};

} // namespace zelv::internal
