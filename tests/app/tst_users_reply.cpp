// The users reply read as it arrives into the compact store gives, for any
// reply, what the parsed tree gives through the typed result and User::build:
// the same identifiers to ask for, the same rows byte for byte, and the same
// failure at the same step.

#include "app/exporter/user.h"
#include "app/exporter/users_reply.h"
#include "core/json_object_v2.h"
#include "core/json_writer.h"
#include "talvik_api/api/reply_stream.h"
#include "talvik_api/api/talvik.h"

#include <QRandomGenerator>
#include <QTest>
#include <unordered_set>

using zelv::internal::User;
using zelv::internal::UserLookup;
using zelv::internal::UsersReply;

namespace {

// "regio" is not the first definition, and #20:3 repeats its name, so a reader that takes the last
// match gives other rows.
const char* kDefinitions = R"([{"@rid":"#20:9","name":"telefoon"},{"@rid":"#20:1","name":"regio"},
    {"@rid":"#20:2","name":"email"},{"@rid":"#20:3","name":"regio"}])";
// The names test the row's text: a tab inside #30:1, no name at #30:2, a comma and non-ASCII
// letters in #30:3. #30:0 comes twice, and "Beheer" is the name that holds.
const char* kGroups = R"([{"@rid":"#30:0","name":"Beheer"},{"@rid":"#30:1","name":"Tab\there"},
    {"@rid":"#30:2"},{"@rid":"#30:3","name":"Zoë, ÅB"},{"@rid":"#30:0","name":"Later"}])";

// The qualified call reaches the library's function, which takes the parsed reply. This one only
// wraps a bare list as {"objects":[...]} for it.
std::vector<zq::JsonObjectV2> objectsOf(const char* list) {
    return talvik::objectsOf(
        zq::JsonObjectV2::fromJsonString(std::string(R"({"objects":)") + list + "}"));
}

/// What an export makes of a users reply: the identifiers of the two
/// requests, the file's content, or the failure ("step: message").
struct Export {
    std::vector<std::string> definitionIds;
    std::vector<std::string> groupIds;
    std::string rows;
    /// The same rows made as records (groups apart), as TSV; and the last
    /// count of rows done that they reported.
    std::string recordRows;
    std::size_t recordsDone = 0;
    // Empty when the export succeeded. The text before the first colon is the step.
    std::string failure;
    // Set once the users are read, so it keeps its value when a later step fails.
    std::size_t users = 0;
};

/// The identifiers of the users' `key` lists as the export collected them
/// from the tree: each once, in the order of first appearance.
std::vector<std::string> collect(const std::vector<zq::JsonObjectV2>& users, const char* key) {
    // The vector keeps the order, the set tells whether an identifier was seen: "#20:1", "#20:2",
    // "#20:1" gives the first two.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& user : users) {
        const zq::JsonValue list = user.get(key);
        // A user without the member, or with null, adds nothing and is no failure.
        if (list.isNull())
            continue;
        if (!list.isList())
            throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
        for (const auto& id : *list.asList()) {
            // One wrong element fails the whole collection. The exception leaves before the
            // caller's assignment, so the Export's list stays empty rather than half filled.
            if (!id.isString())
                throw zq::JsonTypeError("\"" + std::string(key) + "\" is not a list of texts");
            if (seen.insert(std::string(id.asString())).second)
                ids.emplace_back(id.asString());
        }
    }
    return ids;
}

/// The export as it was made from the parsed tree.
Export viaTree(const QByteArray& reply, const char* definitions, const char* groups) {
    Export out;
    // Set before each stage, so that the handler can tell where the exception came from.
    // Identifiers of all users are collected before any row is built, which fixes the failure that
    // is reported when a reply has several.
    std::string step = "users";
    try {
        const auto json = zq::JsonObjectV2::fromJsonBytes(reply);
        talvik::UserPersisterGetUsersResult result;
        result.json.addAll(json.getJsonObject("result"));
        const auto users = result.objects();
        out.users = users.size();
        step = "definitions";
        out.definitionIds = collect(users, "metadataDefinitions");
        step = "groups";
        out.groupIds = collect(users, "userGroups");
        step = "rows";
        // Made within the step "rows", so a failure over the definitions or groups counts there.
        const UserLookup lookup(objectsOf(definitions), objectsOf(groups));
        for (std::size_t i = 0; i < users.size(); ++i) {
            // The break goes before each row but the first, which leaves none at the end.
            if (i > 0)
                out.rows.push_back('\n');
            User::build(users[i], lookup).appendTSV(out.rows);
        }
    } catch (const std::exception& e) {
        out.failure = step + ": " + e.what();
        out.rows.clear(); // no file is written
    }
    return out;
}

/// The export as it is made now: the reply streamed in pieces of up to
/// `piece` bytes into the compact store.
Export viaStream(const QByteArray& reply, const char* definitions, const char* groups, int piece) {
    Export out;
    std::string step = "users";
    try {
        auto users = std::make_shared<UsersReply>();
        talvik::JsonReplyStream stream({"result", "objects"}, users);
        stream.begin(reply.size(), "application/json");
        QRandomGenerator random{quint32(piece)};
        for (qsizetype at = 0; at < reply.size();) {
            const qsizetype n =
                std::min<qsizetype>(random.bounded(1, piece + 1), reply.size() - at);
            stream.append(QByteArrayView(reply).sliced(at, n));
            at += n;
        }
        const auto json = stream.finish();
        talvik::UserPersisterGetUsersResult result;
        result.json.addAll(json.getJsonObject("result"));
        users->checkObjects(result, stream.arrayStreamed());
        out.users = users->count();
        step = "definitions";
        out.definitionIds = users->definitionIds();
        step = "groups";
        out.groupIds = users->groupIds();
        step = "rows";
        const UserLookup lookup(objectsOf(definitions), objectsOf(groups));
        users->checkRows(lookup);
        users->writeRows(
            lookup, [&](std::string_view text) { out.rows.append(text); }, {}, 64);
        users->writeRecords(
            lookup,
            [&](const zelv::ExportRecord& record) {
                if (!out.recordRows.empty()) // every row holds its tabs
                    out.recordRows.push_back('\n');
                zelv::appendTsvRow(out.recordRows, record);
            },
            [&](std::size_t rows) { out.recordsDone = rows; }, 7);
    } catch (const std::exception& e) {
        out.failure = step + ": " + e.what();
    }
    return out;
}

/// Members of every kind the rules look at, with odd values, in any order,
/// now and then twice.
QByteArray oddUsers(int count, quint32 seed) {
    QRandomGenerator random(seed);
    // The values are JSON tokens with their own quotes: "5" here is the number, R"("1")" the text.
    auto pick = [&](std::initializer_list<const char*> values) {
        return QByteArray(values.begin()[random.bounded(int(values.size()))]);
    };
    // Gives a list of 0 to 4 identifiers, numbered below `range` and possibly repeated, such as
    // ["#20:3","#20:0","#20:3"]. '\x22' is the double quote. With range 4 the groups are all known
    // ones, while #20:0 is no definition and is not a failure.
    auto ids = [&](const char* prefix, int range) {
        QByteArray list = "[";
        const int n = random.bounded(5);
        for (int i = 0; i < n; ++i)
            list += QByteArray(i ? "," : "") + '\x22' + prefix +
                    QByteArray::number(random.bounded(range)) + '\x22';
        return list + "]";
    };
    QByteArray text =
        R"({"status":"ok","result":{"total":)" + QByteArray::number(count) + R"(,"objects":[)";
    for (int u = 0; u < count; ++u) {
        QByteArrayList members;
        members << R"("@rid":"#40:)" + QByteArray::number(u) + '\x22';
        // True for 1 to 9 of 0 to 9, so about one user in ten has no name.
        if (random.bounded(10))
            members << R"("name":)" +
                           pick({R"("Anna de Vries")", R"("")", R"("Tab\tin\nname\r!")",
                                 "\"Zo\\u00eb \\\"Q\\\" \\\\ \\/\"", R"("名前 𝄞")", "5", "5.0",
                                 "true", "null", R"({"a":[1,"b"]})", R"([1,"x",null])", "-0.5e-7"});
        if (random.bounded(10) < 8)
            members << R"("regio":)" +
                           pick({R"("noord")", R"("")", R"("n_v_t")", R"("N_V_T")", R"("zürich")",
                                 "null", "7", R"("oost\twest")", R"("straße")"});
        if (random.bounded(10) < 8)
            members << R"("email":)" + pick({R"("a@zelv.example")", R"("")", "null", "12",
                                             R"("Line\nBreak@x")", R"("é@x")"});
        // The values include an integer too large for 64 bits and 1e2, a whole number written as a
        // real. Both readers have to judge these alike.
        if (random.bounded(10) < 9)
            members << R"("active":)" + pick({"1", "7", "0", "-1", "true", R"("1")", "null", "1.5",
                                              "1e2", "99999999999999999999", "2"});
        // About one user in five lacks the member, and of the others one in ten has null or an
        // empty list.
        if (random.bounded(10) < 8)
            members << R"("metadataDefinitions":)" +
                           (random.bounded(10) ? ids("#20:", 4) : pick({"null", "[]"}));
        if (random.bounded(10) < 8)
            members << R"("userGroups":)" +
                           (random.bounded(10) ? ids("#30:", 4) : pick({"null", "[]"}));
        // Neither this member nor the next reaches a row. They make the reader pass over escaped
        // quotes, backslashes and nested brackets without taking one for the end of the text or
        // the user.
        members << "\"description\":\"Lange tekst met \\\"quotes\\\", \\\\ en \\u00e9 — " +
                       QByteArray(random.bounded(200), 'x') + '\x22';
        members << R"("settings":{"nested":[{"deep":[[],{}]}],"n":-12.5e+3})";
        // The copy has the same value, so it tests only that a repeat is accepted. A repeat with
        // another value is in addOutcomeRows().
        if (random.bounded(5) == 0)
            members << members[random.bounded(int(members.size()))]; // a repeated member
        // A Fisher-Yates shuffle: each place from the last down to the second is swapped with one
        // at or before it, so "@rid" need not come first.
        for (qsizetype i = members.size() - 1; i > 0; --i)
            members.swapItemsAt(i, random.bounded(int(i + 1)));
        text += QByteArray(u ? ",\n" : "") + "{" + members.join(',') + "}";
    }
    return text + "]}}";
}

/// Odd replies and the failures of the rules, each at its own step ("ok"
/// when there is none).
void addOutcomeRows() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("definitions");
    QTest::addColumn<QString>("outcome");
    // The groups are listed in another order than the definitions of the groups, so the order of
    // the identifiers shows which list it follows.
    const QByteArray anna =
        R"({"name":"Anna","metadataDefinitions":["#20:1"],"userGroups":["#30:1","#30:0"]})";
    // Only the opening of a reply: each row adds its users and closes with "]}}".
    const QByteArray ok = R"({"status":"ok","result":{"objects":[)";
    QTest::newRow("two users") << ok + anna + "," + anna + "]}}" << QByteArray(kDefinitions)
                               << "ok";
    // A missing definition shows up when a user is built. With no users the tree never gets there,
    // so the store has to stay silent too.
    QTest::newRow("no users: no definitions needed") << ok + "]}}" << QByteArray(R"([])") << "ok";
    QTest::newRow("no objects member")
        << QByteArray(R"({"status":"ok","result":{}})") << QByteArray(kDefinitions) << "ok";
    QTest::newRow("objects null") << QByteArray(R"({"status":"ok","result":{"objects":null}})")
                                  << QByteArray(kDefinitions) << "ok";
    QTest::newRow("objects is no list")
        << QByteArray(R"({"status":"ok","result":{"objects":{"a":1}}})") << QByteArray(kDefinitions)
        << "users";
    // The good user before it does not help: one element of another kind fails the whole reply.
    QTest::newRow("an element is no object")
        << ok + anna + ",5]}}" << QByteArray(kDefinitions) << "users";
    QTest::newRow("an element is null")
        << ok + "null," + anna + "]}}" << QByteArray(kDefinitions) << "users";
    // The second user is wrong in both lists. Definitions are collected first for all users, so
    // that failure is reported and no group identifiers are given.
    QTest::newRow("definitions no list")
        << ok + anna + R"(,{"metadataDefinitions":"#20:1","userGroups":[5]}]}})"
        << QByteArray(kDefinitions) << "definitions";
    // The step before has succeeded, so the definition identifiers are compared as well: "#20:1".
    QTest::newRow("a group identifier is no text")
        << ok + anna + R"(,{"userGroups":["#30:0",5]}]}})" << QByteArray(kDefinitions) << "groups";
    QTest::newRow("no regio definition")
        << ok + anna + "]}}" << QByteArray(R"([{"@rid":"#20:2","name":"email"}])") << "rows";
    QTest::newRow("no email definition")
        << ok + anna + "]}}" << QByteArray(R"([{"@rid":"#20:1","name":"regio"}])") << "rows";
    // Bert's #30:7 has to be named, not Cor's #30:8, and Anna's good row must not be left in the
    // output.
    QTest::newRow("unknown group: the first user with one")
        << ok + anna +
               R"(,{"name":"Bert","userGroups":["#30:7"]},{"name":"Cor","userGroups":["#30:8"]}]}})"
        << QByteArray(kDefinitions) << "rows";
    // Anna has already gone into the store when the second list arrives. She has to leave it with
    // her identifiers, so that only #30:3 is asked for.
    QTest::newRow("a later objects replaces the earlier")
        << QByteArray(R"({"status":"ok","result":{"objects":[)") + anna +
               R"(],"objects":[{"name":"Late","userGroups":["#30:3"]}]}})"
        << QByteArray(kDefinitions) << "ok";
    // The 5 would be a failure if it counted. The list after it takes its place, and the null
    // takes the place of "x".
    QTest::newRow("a later repeated member counts")
        << ok +
               R"({"name":"A","metadataDefinitions":5,"metadataDefinitions":["#20:1"],"regio":"x","regio":null}]}})"
        << QByteArray(kDefinitions) << "ok";
}

/// 3000 users with a group each of 3000 different identifiers (and one
/// group in common), their definitions of 500 identifiers; the groups list
/// that names all of them goes to `groups`.
QByteArray manyIdentifiersReply(std::string& groups) {
    QByteArray users;
    groups = "[";
    for (int i = 0; i < 3000; ++i) {
        // 3001 is prime and does not divide 7919, so the 3000 numbers all differ while their order
        // is scattered: 0, 1917, 833 and so on.
        const QByteArray id = "#30:" + QByteArray::number(i * 7919 % 3001);
        // 500 definition identifiers, #20:100 to #20:599, come round again after 500 users.
        // kDefinitions knows none of them, which is no failure.
        users += QByteArray(i ? "," : "") + R"({"name":"u)" + QByteArray::number(i) +
                 R"(","metadataDefinitions":["#20:1","#20:)" + QByteArray::number(100 + i % 500) +
                 R"("],"userGroups":[")" + id + R"(","#30:0"]})";
        groups += std::string(i ? "," : "") + R"({"@rid":")" + id.toStdString() + R"(","name":"g)" +
                  std::to_string(i) + R"("})";
    }
    // #30:0 was already named "g0" by the first turn of the loop, and the first name holds.
    groups += R"(,{"@rid":"#30:0","name":"nul"}])";
    return R"({"status":"ok","result":{"objects":[)" + users + "]}}";
}

QString show(const Export& e) {
    return QString::fromStdString(e.failure.empty() ? "rows:\n" + e.rows : e.failure);
}

} // namespace

class TestUsersReply : public QObject {
    Q_OBJECT
private slots:
    // Many users with odd values, read in pieces of every size: the same
    // identifiers, the same rows.
    void sameExportAsTheTree_data() {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<int>("piece");
        QTest::newRow("whole") << 1u << (1 << 30);
        QTest::newRow("pieces up to 3 bytes") << 2u << 3;
        QTest::newRow("pieces up to 700 bytes") << 3u << 700;
        QTest::newRow("pieces up to 64 KiB") << 4u << (64 << 10);
    }
    void sameExportAsTheTree() {
        QFETCH(quint32, seed);
        QFETCH(int, piece);
        const QByteArray reply = oddUsers(piece < 10 ? 150 : 1500, seed);
        // Groups #30:0 to #30:3 are all known: no user fails.
        const Export expected = viaTree(reply, kDefinitions, kGroups);
        QVERIFY2(expected.failure.empty() && !expected.rows.empty(), qPrintable(show(expected)));
        const Export got = viaStream(reply, kDefinitions, kGroups, piece);
        QCOMPARE(QString::fromStdString(got.failure), QString::fromStdString(expected.failure));
        QCOMPARE(got.users, expected.users);
        QCOMPARE(got.definitionIds, expected.definitionIds);
        QCOMPARE(got.groupIds, expected.groupIds);
        QVERIFY2(got.rows == expected.rows, qPrintable(show(got) + "\n---\n" + show(expected)));
        // Made as records, the groups apart, the same rows.
        QVERIFY2(got.recordRows == expected.rows, got.recordRows.c_str());
        QCOMPARE(got.recordsDone, got.users);
    }

    // Thousands of different identifiers, each named once: the tables that
    // number them grow and still find every one, in the order seen first.
    void manyIdentifiers() {
        std::string groups;
        // Fills `groups` as well, so it has to run before groups.c_str() is taken.
        const QByteArray reply = manyIdentifiersReply(groups);
        const Export expected = viaTree(reply, kDefinitions, groups.c_str());
        QVERIFY2(expected.failure.empty(), qPrintable(show(expected)));
        // Not 3001: the first user's own identifier is #30:0, the one that the users have in
        // common.
        QCOMPARE(expected.groupIds.size(), std::size_t(3000));
        const Export got = viaStream(reply, kDefinitions, groups.c_str(), 4096);
        QCOMPARE(QString::fromStdString(got.failure), QString());
        QCOMPARE(got.definitionIds, expected.definitionIds);
        QCOMPARE(got.groupIds, expected.groupIds);
        QVERIFY(got.rows == expected.rows);
    }

    // The tables of identifiers hold at most 100,000 of each kind, more than
    // any customer has: one more fails the reply while it arrives, naming the
    // limit. Names repeated count once.
    void distinctIdentifiersAreBounded_data() {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<int>("distinct");
        QTest::addColumn<int>("users"); ///< each with the same share of the identifiers
        QTest::addColumn<QString>("failure");
        QTest::newRow("100,000 groups") << QByteArray("userGroups") << 100000 << 100 << "";
        QTest::newRow("100,001 groups")
            << QByteArray("userGroups") << 100001 << 1
            << "more than 100,000 distinct identifiers in the users' \"userGroups\"";
        QTest::newRow("100,001 definitions")
            << QByteArray("metadataDefinitions") << 100001 << 7
            << "more than 100,000 distinct identifiers in the users' \"metadataDefinitions\"";
        QTest::newRow("one group a million times")
            << QByteArray("userGroups") << 1 << 1000000 << "";
    }
    void distinctIdentifiersAreBounded() {
        QFETCH(QByteArray, member);
        QFETCH(int, distinct);
        QFETCH(int, users);
        QFETCH(QString, failure);
        QByteArray reply = R"({"status":"ok","result":{"objects":[)";
        const int each = std::max(1, distinct / users);
        for (int u = 0, id = 0; u < users; ++u) {
            reply += (u ? ",{\"" : "{\"") + member + "\":[";
            for (int i = 0; i < each || (u == users - 1 && id < distinct); ++i, ++id)
                reply += (i ? ",\"#9:" : "\"#9:") + QByteArray::number(id % distinct) + '\x22';
            reply += "]}";
        }
        reply += "]}}";

        auto consumer = std::make_shared<UsersReply>();
        talvik::JsonReplyStream stream({"result", "objects"}, consumer);
        stream.begin(reply.size(), "application/json");
        for (qsizetype at = 0; at < reply.size() && stream.failure().empty(); at += 1 << 20)
            stream.append(
                QByteArrayView(reply).sliced(at, std::min<qsizetype>(1 << 20, reply.size() - at)));
        stream.finish();
        QCOMPARE(QString::fromStdString(stream.failure()), failure);
        if (failure.isEmpty()) {
            QCOMPARE(consumer->count(), std::size_t(users));
            const auto ids =
                member == "userGroups" ? consumer->groupIds() : consumer->definitionIds();
            QCOMPARE(ids.size(), std::size_t(distinct));
            QCOMPARE(ids.back(), "#9:" + std::to_string(distinct - 1));
        }
    }

    // Odd replies and the failures of the rules, each at its own step.
    void sameOutcomeAsTheTree_data() { addOutcomeRows(); }
    void sameOutcomeAsTheTree() {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, definitions);
        QFETCH(QString, outcome);
        const Export expected = viaTree(reply, definitions.constData(), kGroups);
        // The part before the first colon is the step: "rows: ..." gives "rows". This pins the
        // tree's own outcome, so that both ways cannot go wrong together unseen.
        QCOMPARE(expected.failure.empty()
                     ? QString("ok")
                     : QString::fromStdString(expected.failure).section(':', 0, 0),
                 outcome);
        // At once, byte by byte, and in pieces of 1 to 5 bytes, so that cuts fall inside texts,
        // numbers and identifiers.
        for (int piece : {1 << 30, 1, 5}) {
            const Export got = viaStream(reply, definitions.constData(), kGroups, piece);
            QCOMPARE(QString::fromStdString(got.failure), QString::fromStdString(expected.failure));
            // Compared after a failure too: what was collected before the failing step has to be
            // the same.
            QCOMPARE(got.definitionIds, expected.definitionIds);
            QCOMPARE(got.groupIds, expected.groupIds);
            QCOMPARE(QString::fromStdString(got.rows), QString::fromStdString(expected.rows));
        }
    }
};

QTEST_GUILESS_MAIN(TestUsersReply)
#include "tst_users_reply.moc"
