/*
 * Takes in the users of a reply one by one as the JSON reader meets them, packs each into a short
 * byte record, and later replays the records as export rows. element() fills the pending user and
 * commit() packs it, with identifiers replaced by their numbers in two IdTables. Once the reply is
 * read, checkObjects(), definitionIds() and groupIds() refuse malformed input, and checkRows()
 * tests the users against a lookup. writeRows() and writeRecords() repeat none of those tests, so
 * they must come after them, with the same lookup.
 */
#include "app/exporter/users_reply.h"

#include "core/errors.h"
#include "core/limits.h"
#include "core/seeded_hash.h"
#include "talvik_api/api/talvik.h"

#include <algorithm>
#include <cstring>

namespace zelv::internal {

namespace {

using Token = zq::json::ElementReader::Token;

// 4 MiB. Blocks are reserved at this size and filled without growing, so users already packed are
// not copied again as more arrive.
constexpr std::size_t kBlockBytes = std::size_t(4) << 20;

// Bits of a record's first byte: a user with a region value who is active, but has no e-mail
// value, gets 1 | 4 = 5. The first two tell whether a text follows in the record, not whether the
// user has the definition.
enum Flag : unsigned char { HasRegio = 1, HasEmail = 2, Active = 4 };

enum class Member { Name, Regio, Email, Active, Definitions, Groups, Other };

Member memberOf(std::string_view name) {
    // The length picks the few names worth comparing, so a new member needs its name under the
    // case of its exact length.
    switch (name.size()) {
    case 4:
        return name == "name" ? Member::Name : Member::Other;
    case 5:
        return name == "regio" ? Member::Regio : name == "email" ? Member::Email : Member::Other;
    case 6:
        return name == "active" ? Member::Active : Member::Other;
    case 10:
        return name == "userGroups" ? Member::Groups : Member::Other;
    case 19:
        return name == "metadataDefinitions" ? Member::Definitions : Member::Other;
    default:
        return Member::Other;
    }
}

// Seven bits to a byte, the lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and a number below 128 takes one byte.
void putNumber(std::string& out, std::uint64_t n) {
    while (n >= 0x80) {
        out.push_back(char(n | 0x80));
        n >>= 7;
    }
    out.push_back(char(n));
}

// The length goes first, so the text may hold any byte, NUL included.
void putText(std::string& out, std::string_view text) {
    putNumber(out, text.size());
    out.append(text);
}

// The reverse of putNumber(): 0xAC gives 44, 0x02 adds 2 << 7 = 256, together 300. `p` must stand
// at the start of a packed number and ends up just behind it.
std::uint64_t takeNumber(const char*& p) {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*p++);
        n |= std::uint64_t(byte & 0x7F) << shift;
        if (byte < 0x80)
            return n;
    }
}

std::string_view takeText(const char*& p) {
    const std::size_t size = std::size_t(takeNumber(p));
    // A view into the block, not a copy: it lasts until restart() drops the blocks.
    std::string_view text(p, size);
    p += size;
    return text;
}

/// The member's text as the user's getString reads it; false for an absent
/// (here: null) value.
bool readText(zq::json::ElementReader& reader, std::string& out) {
    // For null, `out` keeps whatever an earlier user left in it, so callers have to go by the
    // result before they use the text.
    switch (reader.peek()) {
    case Token::String:
        out.assign(reader.readString());
        return true;
    case Token::Null:
        reader.skipValue();
        return false;
    default:
        out = reader.readValue().text();
        return true;
    }
}

} // namespace

/// A list of texts into `numbers`, each the text's number in `table`; `bad`
/// when the member is not a list of texts. Null is the empty list. The texts
/// are numbered as they are read: a user read again once more of the reply
/// has come meets the same texts in the same order, and so the same numbers.
void UsersReply::readIds(zq::json::ElementReader& reader, IdTable& table,
                         std::vector<std::uint32_t>& numbers, bool& bad) {
    // Emptied on entry, so that a repeated member replaces the earlier list instead of adding to
    // it.
    numbers.clear();
    bad = false;
    switch (reader.peek()) {
    case Token::Null:
        reader.skipValue();
        return;
    case Token::Array:
        reader.enterArray();
        while (reader.nextElement()) {
            if (reader.peek() != Token::String) {
                // Reading goes on after a wrong element, so that the reader ends up behind the
                // whole list and the members after it can still be read.
                bad = true;
                reader.skipValue();
                continue;
            }
            numbers.push_back(table.intern(reader.readString()));
        }
        return;
    default:
        bad = true;
        reader.skipValue();
    }
}

// --- IdTable -----------------------------------------------------------------

namespace {

// Keyed per process: the server chooses the identifiers, and must not be
// able to choose ones that share a probe chain.
std::uint32_t hashOf(std::string_view text) {
    const std::uint64_t h = zq::seededHash(text);
    // Folds the upper half into the lower, so that all 64 bits have a say in the 32 that are kept.
    return std::uint32_t(h ^ (h >> 32));
}

} // namespace

// Linear probing: the slot that holds `id`, or the empty one where it would go. The number of
// slots is a power of two, which the mask needs, and at least half of them are empty, which ends
// the loop. A slot stores the number plus one, as 0 marks it empty. There must be at least one
// slot.
std::size_t UsersReply::IdTable::findSlot(std::string_view id, std::uint32_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.number == 0 || (slot.hash == hash && m_ids[slot.number - 1] == id))
            return i;
    }
}

void UsersReply::IdTable::grow() {
    // From none to 64 slots, then double each time, which keeps the size a power of two.
    std::vector<Slot> old =
        std::exchange(m_slots, std::vector<Slot>(std::max<std::size_t>(64, 2 * m_slots.size())));
    const std::size_t mask = m_slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot.number == 0)
            continue;
        // The stored hash is enough to place a slot again: the identifiers are already distinct,
        // so no texts are compared, and their numbers stay the same.
        std::size_t i = slot.hash & mask;
        while (m_slots[i].number != 0)
            i = (i + 1) & mask;
        m_slots[i] = slot;
    }
}

std::uint32_t UsersReply::IdTable::intern(std::string_view id) {
    // Keeps the table at most half full: 64 slots take 32 identifiers, and the next call gives 2 *
    // 33 = 66 and doubles them. This has to come before the search, since growing would leave
    // `slot` referring to freed memory.
    if (2 * (m_ids.size() + 1) > m_slots.size())
        grow();
    const std::uint32_t hash = hashOf(id);
    Slot& slot = m_slots[findSlot(id, hash)];
    if (slot.number == 0) {
        static_assert(zq::limits::kMaxDistinctIds == 100'000, "the message names the limit");
        // Only a new identifier meets the limit: the 100,000th still goes in, and known ones are
        // found as before when the table is full.
        if (std::int64_t(m_ids.size()) >= zq::limits::kMaxDistinctIds)
            throw zq::Error("more than 100,000 distinct identifiers in the users' \"" +
                            std::string(m_member) + "\"");
        m_ids.emplace_back(id);
        // The size after adding is the position plus one, the form a slot stores; the caller gets
        // the position itself, counted from 0.
        slot = {hash, std::uint32_t(m_ids.size())};
    }
    return slot.number - 1;
}

std::int64_t UsersReply::IdTable::find(std::string_view id) const {
    // Without slots the mask in findSlot() would wrap around, so an unused table is answered here.
    if (m_slots.empty())
        return -1;
    const std::uint32_t number = m_slots[findSlot(id, hashOf(id))].number;
    return number == 0 ? -1 : std::int64_t(number) - 1;
}

void UsersReply::IdTable::clear() {
    m_ids.clear();
    m_slots.clear();
}

// --- UsersReply --------------------------------------------------------------

UsersReply::UsersReply() = default;

UsersReply::~UsersReply() = default;

// Back to the state before the first user. The pending user and the packing buffer can stay, as
// each user overwrites them.
void UsersReply::restart() {
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_count = 0;
    m_definitions.clear();
    m_groups.clear();
    m_badDefinitions = m_badGroups = m_nonObject = false;
}

void UsersReply::element(zq::json::ElementReader& reader) {
    if (reader.peek() != Token::Object) {
        // Skipped before it is counted, so that a value read again once more text has come counts
        // once. It leaves no record, only the mark that checkObjects() turns into an error.
        reader.skipValue();
        m_nonObject = true;
        ++m_count;
        return;
    }
    readUser(reader);
    // Packed only after the whole object has been read, so a user cut off by the end of a piece
    // leaves no partial record.
    commit();
}

void UsersReply::readUser(zq::json::ElementReader& reader) {
    // One buffer for all users, which keeps its memory from one to the next. The region and e-mail
    // texts are not cleared: they count only while their flags are set.
    Pending& p = m_pending;
    p.name.clear();
    p.hasRegio = p.hasEmail = p.active = false;
    p.badDefinitions = p.badGroups = false;
    p.definitions.clear();
    p.groups.clear();
    reader.enterObject();
    std::string_view name;
    // A repeated member counts with its last value, as in the parsed tree.
    while (reader.nextMember(name)) {
        switch (memberOf(name)) {
        case Member::Name:
            if (!readText(reader, p.name))
                p.name.clear();
            break;
        case Member::Regio:
            p.hasRegio = readText(reader, p.regio);
            break;
        case Member::Email:
            p.hasEmail = readText(reader, p.email);
            break;
        case Member::Active:
            // Follows User::build(): anything but an integer above 0 makes the user inactive.
            if (reader.peek() == Token::Number) {
                const zq::JsonValue value = reader.readValue();
                p.active = value.isInteger() && value.asInteger() > 0;
            } else {
                reader.skipValue();
                p.active = false;
            }
            break;
        case Member::Definitions:
            readIds(reader, m_definitions, p.definitions, p.badDefinitions);
            break;
        case Member::Groups:
            readIds(reader, m_groups, p.groups, p.badGroups);
            break;
        case Member::Other:
            reader.skipValue();
            break;
        }
    }
}

// Record layout: flags, name, region and e-mail if flagged, then both lists, each after its
// length. forEachUser() reads exactly this order, so the two must change together. An active user
// "Al" with only group number 3 takes seven bytes: 4, 2, "A", "l", 0, 1, 3.
void UsersReply::commit() {
    const Pending& p = m_pending;
    std::string& out = m_packed;
    out.clear();
    out.push_back(
        char((p.hasRegio ? HasRegio : 0) | (p.hasEmail ? HasEmail : 0) | (p.active ? Active : 0)));
    putText(out, p.name);
    if (p.hasRegio)
        putText(out, p.regio);
    if (p.hasEmail)
        putText(out, p.email);
    // A list that is not one of texts fails the export before the rows; its
    // identifiers count for nothing.
    const std::size_t definitions = p.badDefinitions ? 0 : p.definitions.size();
    putNumber(out, definitions);
    for (std::size_t i = 0; i < definitions; ++i)
        putNumber(out, p.definitions[i]);
    const std::size_t groups = p.badGroups ? 0 : p.groups.size();
    putNumber(out, groups);
    for (std::size_t i = 0; i < groups; ++i)
        putNumber(out, p.groups[i]);
    // One bad user marks the whole reply, until restart().
    m_badDefinitions |= p.badDefinitions;
    m_badGroups |= p.badGroups;

    // A record is never split over two blocks, which forEachUser() relies on. One larger than a
    // usual block gets a block of its own size.
    if (m_blocks.empty() || m_blocks.back().size() + out.size() > m_blocks.back().capacity()) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(kBlockBytes, out.size()));
    }
    m_blocks.back().append(out);
    ++m_count;
}

template <class Visit> void UsersReply::forEachUser(Visit&& visit) const {
    // Reused for each user, so a visitor must not keep a reference to it or to its lists after
    // returning.
    Record record;
    for (const std::string& block : m_blocks) {
        const char* p = block.data();
        const char* end = p + block.size();
        while (p < end) {
            const auto flags = static_cast<unsigned char>(*p++);
            record.hasRegio = flags & HasRegio;
            record.hasEmail = flags & HasEmail;
            record.active = flags & Active;
            record.name = takeText(p);
            record.regio = record.hasRegio ? takeText(p) : std::string_view();
            record.email = record.hasEmail ? takeText(p) : std::string_view();
            record.definitions.resize(std::size_t(takeNumber(p)));
            for (auto& number : record.definitions)
                number = std::uint32_t(takeNumber(p));
            record.groups.resize(std::size_t(takeNumber(p)));
            for (auto& number : record.groups)
                number = std::uint32_t(takeNumber(p));
            visit(record);
        }
    }
}

void UsersReply::checkObjects(const talvik::UserPersisterGetUsersResult& result, bool streamed) {
    if (streamed) {
        // The users went through element() while the reply came in, so only its mark is left to
        // check.
        if (m_nonObject)
            throw zq::JsonTypeError("an element of \"objects\" is not a JSON object");
        return;
    }
    // Not a list (which objects() refuses) or none at all.
    const std::vector<zq::JsonObjectV2> objects = result.objects();
    restart();
    if (objects.empty())
        return;
    // A list that did not stream: read its users from their text, handed
    // over in pieces of some size. (A piece that ends inside a value is read
    // again with the next one, so a piece a user would make a reading that
    // starts again at every user.)
    constexpr std::size_t kPiece = std::size_t(64) << 10;
    zq::json::StreamReader reader({"objects"}, *this);
    // The users are wrapped as the reply would hold them and go through element() too, so both
    // ways give the same records. Pieces are cut only after a complete user; the comma before the
    // next one starts the following piece.
    std::string text = "{\"objects\":[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0)
            text += ',';
        text += objects[i].toString();
        if (text.size() >= kPiece) {
            reader.feed(text);
            text.clear();
        }
    }
    text += "]}";
    reader.feed(text);
    reader.finish();
}

// In the order in which the identifiers were first read. A malformed list is refused here and in
// groupIds(), not in checkRows().
std::vector<std::string> UsersReply::definitionIds() const {
    if (m_badDefinitions)
        throw notTextsError("metadataDefinitions");
    return m_definitions.ids();
}

std::vector<std::string> UsersReply::groupIds() const {
    if (m_badGroups)
        throw notTextsError("userGroups");
    return m_groups.ids();
}

void UsersReply::checkRows(const UserLookup& lookup) const {
    // With no users there is no row to build, so missing definitions are no error.
    if (m_count == 0)
        return;
    if (!lookup.regioDefinition())
        throw missingDefinitionError("regio");
    if (!lookup.emailDefinition())
        throw missingDefinitionError("email");
    // Every identifier a user has is in the table: when all are known, no
    // user has an unknown one.
    std::vector<bool> unknown(m_groups.ids().size());
    bool anyUnknown = false;
    // Stores the flag for this number first, then adds it to `anyUnknown`.
    for (std::size_t i = 0; i < unknown.size(); ++i)
        anyUnknown |= unknown[i] = lookup.groupName(m_groups.ids()[i]) == nullptr;
    if (!anyUnknown)
        return;
    // This pass finds the first user to name in the error. It can end without one: the earlier
    // list of a repeated "userGroups" member leaves identifiers in the table that no record holds.
    forEachUser([&](const Record& user) {
        for (std::uint32_t group : user.groups)
            if (unknown[group])
                throw unknownGroupError(m_groups.ids()[group], user.name);
    });
}

void UsersReply::writeRows(const UserLookup& lookup,
                           const std::function<void(std::string_view)>& write,
                           const std::function<void(std::size_t rows)>& rowsDone,
                           std::size_t pieceBytes) const {
    if (m_count == 0)
        return;
    // Looked up once, so that each user costs only number comparisons. A definition that no user
    // has gives -1, which equals no identifier's number.
    const std::int64_t regio = m_definitions.find(*lookup.regioDefinition());
    const std::int64_t email = m_definitions.find(*lookup.emailDefinition());
    std::vector<const std::string*> groupNames(m_groups.ids().size());
    for (std::size_t i = 0; i < groupNames.size(); ++i)
        groupNames[i] = lookup.groupName(m_groups.ids()[i]);

    std::string out;
    // The size is tested only after a complete row, so a piece can run past `pieceBytes` by part
    // of its last row; the extra room covers usual rows.
    out.reserve(pieceBytes + 4096);
    std::size_t rows = 0;
    forEachUser([&](const Record& user) {
        // The line feed goes before each row but the first, also at the start of a later piece, so
        // the joined pieces have none at the end.
        if (rows > 0)
            out.push_back('\n');
        bool hasRegio = false;
        bool hasEmail = false;
        for (std::uint32_t definition : user.definitions) {
            hasRegio |= definition == regio;
            hasEmail |= definition == email;
        }
        appendField(out, user.name);
        out.push_back('\t');
        appendField(
            out, regioColumn(hasRegio, user.hasRegio ? std::optional(user.regio) : std::nullopt));
        out.push_back('\t');
        appendField(
            out, emailColumn(hasEmail, user.hasEmail ? std::optional(user.email) : std::nullopt));
        out.push_back('\t');
        for (std::size_t i = 0; i < user.groups.size(); ++i) {
            if (i > 0)
                out.append(", ");
            appendField(out, *groupNames[user.groups[i]]);
        }
        out.push_back('\t');
        out.append(activeColumn(user.active ? 1 : 0));
        ++rows;
        if (out.size() >= pieceBytes) {
            write(out);
            out.clear();
            if (rowsDone)
                rowsDone(rows);
        }
    });
    if (!out.empty())
        write(out);
    // Comes even when the last row has just filled a piece, so the final total may be reported
    // twice.
    if (rowsDone)
        rowsDone(rows);
}

void UsersReply::writeRecords(const UserLookup& lookup,
                              const std::function<void(const ExportRecord&)>& record,
                              const std::function<void(std::size_t rows)>& rowsDone,
                              std::size_t rowsPerStep) const {
    if (m_count == 0)
        return;
    const std::int64_t regio = m_definitions.find(*lookup.regioDefinition());
    const std::int64_t email = m_definitions.find(*lookup.emailDefinition());
    // Each group's name once, as a row holds it.
    std::vector<std::string> groupNames(m_groups.ids().size());
    for (std::size_t i = 0; i < groupNames.size(); ++i)
        if (const std::string* name = lookup.groupName(m_groups.ids()[i]))
            appendField(groupNames[i], *name);

    // The record handed on holds only views of these buffers, which the next user overwrites: a
    // receiver that keeps a value must copy it.
    std::string name;
    std::string region;
    std::string mail;
    std::vector<std::string_view> groups;
    std::size_t rows = 0;
    // A step of 0 would divide by zero below.
    rowsPerStep = std::max<std::size_t>(rowsPerStep, 1);
    forEachUser([&](const Record& user) {
        bool hasRegio = false;
        bool hasEmail = false;
        for (std::uint32_t definition : user.definitions) {
            hasRegio |= definition == regio;
            hasEmail |= definition == email;
        }
        name.clear();
        appendField(name, user.name);
        region.clear();
        appendField(region,
                    regioColumn(hasRegio, user.hasRegio ? std::optional(user.regio) : std::nullopt));
        ExportRecord row;
        // Both the definition and a value are needed, as in emailColumn(); otherwise the e-mail
        // stays nullopt where writeRows() puts "--".
        if (hasEmail && user.hasEmail) {
            mail.clear();
            appendField(mail, user.email);
            row.email = mail;
        }
        groups.clear();
        for (std::uint32_t group : user.groups)
            groups.push_back(groupNames[group]);
        row.name = name;
        row.region = region;
        row.groups = groups;
        row.status = activeColumn(user.active ? 1 : 0);
        record(row);
        if (++rows % rowsPerStep == 0 && rowsDone)
            rowsDone(rows);
    });
    // Reports the rows after the last full step: 250 rows in steps of 100 give 100, 200 and 250,
    // while 200 rows give no second 200.
    if (rowsDone && rows % rowsPerStep != 0)
        rowsDone(rows);
}

} // namespace zelv::internal
