#pragma once

#include "app/exporter/row_formats.h"
#include "app/exporter/user.h"
#include "core/json_object_v2.h"
#include "core/json_parser.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {
class UserPersisterGetUsersResult;
} // namespace talvik

namespace zelv::internal {

/// The users of one users reply, read while the reply arrives (as the
/// consumer of a JsonReplyStream at "result", "objects") and kept
/// compact: of each user only what its row needs (name, region and e-mail
/// values, activity, and its definition and group identifiers as numbers
/// into tables of the identifiers seen), packed one after the other. The
/// reply's text goes as soon as it is read; no tree of the users is made.
///
/// It follows the rules of User::build and of the typed users result to the
/// letter, failures included, only at the same steps of the export: after
/// the reply (an element that is not an object), when the identifiers are
/// asked for (lists that are not lists of texts), before the first row (no
/// "regio" or "email" definition, an unknown group).
class UsersReply : public zq::json::ArrayElementConsumer {
public:
    UsersReply();
    ~UsersReply() override;
    UsersReply(const UsersReply&) = delete;
    UsersReply& operator=(const UsersReply&) = delete;

    /// Once the reply is in: fails with zq::JsonTypeError where the result's
    /// objects() would, for "objects" that is not a list of objects.
    /// `streamed`: whether the stream handed the list out (arrayStreamed()).
    void checkObjects(const talvik::UserPersisterGetUsersResult& result, bool streamed);
    /// The number of users.
    std::size_t count() const { return m_count; }

    /// The identifiers in the users' "metadataDefinitions" lists, each once,
    /// in the order of first appearance. Throws zq::JsonTypeError when a
    /// user's member is not a list of texts.
    std::vector<std::string> definitionIds() const;
    /// The same for the users' "userGroups".
    std::vector<std::string> groupIds() const;

    /// Checks what building the rows from these definitions and groups would
    /// fail on, and throws that failure: a missing "regio" or "email"
    /// definition (with at least one user), or the first unknown group.
    void checkRows(const UserLookup& lookup) const;
    /// The rows, one per user in order, joined by line feeds, handed to
    /// `write` in pieces of about `pieceBytes`; `rowsDone` hears how many
    /// rows are written after each piece. Call checkRows() first.
    void writeRows(const UserLookup& lookup, const std::function<void(std::string_view)>& write,
                   const std::function<void(std::size_t rows)>& rowsDone = {},
                   std::size_t pieceBytes = std::size_t(1) << 20) const;

    /// The same rows as records, each user's groups apart, handed to
    /// `record` in order; `rowsDone` hears how many are done after every
    /// `rowsPerStep` of them and at the end. Call checkRows() first.
    void writeRecords(const UserLookup& lookup,
                      const std::function<void(const ExportRecord&)>& record,
                      const std::function<void(std::size_t rows)>& rowsDone = {},
                      std::size_t rowsPerStep = 4096) const;

    // ArrayElementConsumer
    void restart() override;
    void element(zq::json::ElementReader& reader) override;

private:
    /// Identifiers, numbered in the order of their first appearance; at most
    /// limits::kMaxDistinctIds of them.
    class IdTable {
    public:
        /// `member`: the users' member that names them, for the failure.
        explicit IdTable(const char* member) : m_member(member) {}
        /// The number of `id`, given it when new. Throws zq::Error naming
        /// the limit for one identifier too many.
        std::uint32_t intern(std::string_view id);
        /// The number of `id`, or -1 when it was never seen.
        std::int64_t find(std::string_view id) const;
        const std::vector<std::string>& ids() const { return m_ids; }
        void clear();

    private:
        /// Open addressing over the numbers of the identifiers (number + 1;
        /// 0 is free), with a part of each one's hash beside it.
        struct Slot {
            std::uint32_t hash = 0;
            std::uint32_t number = 0;
        };
        /// The slot of `id`, or the free one where it would go.
        std::size_t findSlot(std::string_view id, std::uint32_t hash) const;
        void grow();

        const char* m_member;
        std::vector<std::string> m_ids;
        std::vector<Slot> m_slots;
    };

    /// The user being read; its buffers are kept from user to user.
    struct Pending {
        std::string name;
        std::string regio;
        std::string email;
        bool hasRegio = false;
        bool hasEmail = false;
        bool active = false;
        bool badDefinitions = false;
        bool badGroups = false;
        /// Numbers in the tables: a user's list takes 4 bytes an entry
        /// while it is read, however long its identifiers are.
        std::vector<std::uint32_t> definitions;
        std::vector<std::uint32_t> groups;
    };

    /// One user as it is packed.
    struct Record {
        std::string_view name;
        std::string_view regio;
        std::string_view email;
        bool hasRegio;
        bool hasEmail;
        bool active;
        std::vector<std::uint32_t> definitions;
        std::vector<std::uint32_t> groups;
    };

    void readUser(zq::json::ElementReader& reader);
    static void readIds(zq::json::ElementReader& reader, IdTable& table,
                        std::vector<std::uint32_t>& numbers, bool& bad);
    void commit();
    /// Calls `visit` for each user in order.
    template <class Visit> void forEachUser(Visit&& visit) const;

    Pending m_pending;
    std::string m_packed; ///< the user being packed
    std::vector<std::string> m_blocks;
    std::size_t m_count = 0;
    IdTable m_definitions{"metadataDefinitions"};
    IdTable m_groups{"userGroups"};
    bool m_badDefinitions = false;
    bool m_badGroups = false;
    bool m_nonObject = false;
};

} // namespace zelv::internal
