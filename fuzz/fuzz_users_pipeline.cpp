// The users reply as the programs read it: the body in pieces the input
// chooses, through the body decoder and the reply stream into the users
// reply, then the identifiers, the checks of the rows and the rows. Whatever
// the bytes and the cut, it must give what the whole body gives read at once
// (decoded whole, parsed into a tree, its users read from it): the same
// failure at the same step, or the same rows.
//
// Input: byte 0 picks the charset, byte 1 the largest piece (1 to 256 bytes,
// or all at once), the rest is the body; the cuts follow from the body's
// own bytes. With the top bit of byte 0 set, the rest describes a body of
// repeated parts instead (see expand()), so that short inputs reach the
// bounds on what a reading builds: trees of millions of {}, nesting at its
// limit, more distinct identifiers than the tables take.
//
// Whatever the whole body runs into a limit on may read without one in
// pieces (the stream lets the users go as it reads them), but never the
// other way round.
#include "app/exporter/user.h"
#include "app/exporter/users_reply.h"
#include "core/json_object_v2.h"
#include "core/json_parser.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/rest_wire.h"
#include "talvik_api/api/talvik.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using zelv::internal::UsersReply;

// What the body may grow to from a short input.
constexpr qsizetype kMaxExpanded = qsizetype(8) << 20;

// A body of repeated parts: a count (two bytes, little-endian, times 16),
// then a head, a part and a tail, each ended by a NUL (the tail by the
// input's end). The part comes count times; each "$" in it becomes the
// number of its turn in base 36, so that repeated identifiers differ.
QByteArray expand(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return {};
    const std::size_t count = (std::size_t(data[0]) | std::size_t(data[1]) << 8) * 16;
    const QByteArray rest(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const QList<QByteArray> parts = rest.split('\0');
    if (parts.size() < 3)
        return rest;
    const QByteArray& head = parts[0];
    const QByteArray& part = parts[1];
    const QByteArray tail = rest.mid(head.size() + part.size() + 2);
    QByteArray body = head;
    for (std::size_t turn = 0; turn < count && body.size() <= kMaxExpanded; ++turn) {
        if (!part.contains('$')) {
            body += part;
            continue;
        }
        const QByteArray number = QByteArray::number(qulonglong(turn), 36);
        for (char c : part) {
            if (c == '$')
                body += number;
            else
                body += c;
        }
    }
    return body + tail;
}

// Whether parse() of the whole text fails at one of its limits.
bool wholeAtLimit(const QByteArray& text) {
    try {
        zq::json::parse(text.constData(), std::size_t(text.size()));
    } catch (const zq::json::JsonParseError& e) {
        return zq::json::isLimitFailure(e.what());
    }
    return false;
}

// Every step's outcome, one line each: what it gave or how it failed.
std::string rest(UsersReply& users, const zq::JsonObjectV2& reply, bool streamed,
                 std::string failure) {
    std::string out;
    if (!failure.empty())
        return "unreadable";
    if (!reply.isMapHolding() || reply.getString("status") != "ok")
        return "error reply";
    const zq::JsonValue member = reply.get("result");
    if (!member.isJsonObject() && !member.isMap())
        return "no result";
    talvik::UserPersisterGetUsersResult result;
    result.json.addAll(member);
    try {
        users.checkObjects(result, streamed);
        out += "users " + std::to_string(users.count()) + "\n";
        const std::vector<std::string> definitionIds = users.definitionIds();
        const std::vector<std::string> groupIds = users.groupIds();
        // The first identifier is the region, the second the e-mail
        // definition; a group whose identifier ends in "x" is unknown.
        std::vector<zq::JsonObjectV2> definitions;
        for (std::size_t i = 0; i < definitionIds.size() && i < 2; ++i) {
            zq::JsonObjectV2 definition;
            definition.set("@rid", definitionIds[i]);
            definition.set("name", i == 0 ? "regio" : "email");
            definitions.push_back(definition);
        }
        std::vector<zq::JsonObjectV2> groups;
        for (const std::string& id : groupIds) {
            if (!id.empty() && id.back() == 'x')
                continue;
            zq::JsonObjectV2 group;
            group.set("@rid", id);
            group.set("name", "G" + id);
            groups.push_back(group);
        }
        const zelv::internal::UserLookup lookup(definitions, groups);
        users.checkRows(lookup);
        users.writeRows(
            lookup, [&](std::string_view piece) { out.append(piece); }, {}, 64);
    } catch (const std::exception& e) {
        out += std::string("failed: ") + e.what();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > (1 << 20))
        return 0;
    static const QByteArray contentTypes[] = {"application/json; charset=utf-8", "application/json",
                                              "text/html", "text/plain; charset=us-ascii"};
    const QByteArray& contentType = contentTypes[data[0] % 4];
    const std::size_t largest = data[1] == 0 ? std::size_t(1) << 30 : 1 + data[1];
    const QByteArray body =
        data[0] & 0x80 ? expand(data + 2, size - 2)
                       : QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    // The whole body at once.
    std::string expected;
    bool atLimit = false;
    {
        auto users = std::make_shared<UsersReply>();
        const QByteArray text = talvik::rest::decodeBody(body, contentType);
        atLimit = wholeAtLimit(text);
        const zq::JsonObjectV2 reply = zq::JsonObjectV2::fromJsonBytes(text);
        expected = rest(*users, reply, false, {});
    }

    // The same body in pieces, as the network hands it over.
    std::string got;
    {
        auto users = std::make_shared<UsersReply>();
        talvik::JsonReplyStream stream({"result", "objects"}, users);
        stream.begin(body.size(), contentType);
        std::uint32_t state = 2166136261u;
        for (char c : body)
            state = (state ^ std::uint8_t(c)) * 16777619u;
        for (qsizetype at = 0; at < body.size();) {
            state = state * 1103515245u + 12345u;
            const qsizetype n =
                std::min<qsizetype>(qsizetype(1 + (state >> 8) % largest), body.size() - at);
            stream.append(QByteArrayView(body).sliced(at, n));
            at += n;
        }
        const zq::JsonObjectV2 reply = stream.finish();
        const std::string failure = stream.failure();
        // A body that is not JSON: the whole one is an error reply (an
        // empty object), the streamed one says why it cannot be read.
        got = rest(*users, reply, stream.arrayStreamed(), failure);
        if (got == "unreadable" && expected == "error reply")
            got = expected;
        // Too many identifiers stop the streamed reading at once; the whole
        // one fails on them when it reads its users, or on something it
        // checks before.
        if (got == "unreadable" && failure.starts_with("more than 100,000 distinct") &&
            expected.find("failed: ") != std::string::npos)
            got = expected;
        // A reading in pieces at one of the parser's limits: so is the whole.
        if (got == "unreadable" && zq::json::isLimitFailure(failure) && !atLimit)
            std::abort();
    }
    // The whole text at a limit may still read in pieces.
    if (got != expected && !atLimit)
        std::abort();
    return 0;
}
