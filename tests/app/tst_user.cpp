/*
 * Checks how one user object from a JSON reply becomes a row of five tab-separated columns: name,
 * region, e-mail, groups and activity. The cases go through build(), which resolves the record
 * identifiers in the user against two fixed lists, and the finished text is compared exactly. That
 * lookup is made once and shared, so such cases can differ only in the user object. The failure
 * cases make a lookup of their own from the row's definitions and look for a given text in the
 * exception's message.
 */
#include "app/exporter/user.h"
#include "core/json_object_v2.h"

#include <QTest>

using zelv::internal::User;
using zelv::internal::UserLookup;

namespace {

// Takes the text of a JSON array of objects and wraps it as the member "a" of an object, because
// the parsing here starts from an object: [{"name":"x"}] is read as {"a":[{"name":"x"}]}.
std::vector<zq::JsonObjectV2> objects(const char* jsonArray) {
    auto wrapper = zq::JsonObjectV2::fromJsonString(std::string("{\"a\":") + jsonArray + "}");
    std::vector<zq::JsonObjectV2> out;
    for (const auto& v : *wrapper.get("a").asList())
        out.push_back(v.asJsonObject());
    return out;
}

// "regio" and "email" are not the first definitions, and a second "regio"
// must not count; group #20:1 appears twice and the first one wins.
const char* kDefinitions = R"([
    {"@rid": "#10:0", "name": "phone"},
    {"@rid": "#10:1", "name": "regio"},
    {"@rid": "#10:2", "name": "email"},
    {"@rid": "#10:9", "name": "regio"}])";
// #20:3 has no name on purpose: it is a known group that adds an empty entry, not a failure. #20:7
// must stay out of this list, because a failure case relies on it being unknown.
const char* kGroups = R"([
    {"@rid": "#20:1", "name": "Sales"},
    {"@rid": "#20:2", "name": "Support"},
    {"@rid": "#20:1", "name": "Shadowed"},
    {"@rid": "#20:3"}])";

// The statics are filled on the first call and reused by the later ones. The two lists are
// declared before the lookup, so they are made before it and destroyed after it.
User build(const QString& userJson) {
    static const auto definitions = objects(kDefinitions);
    static const auto groups = objects(kGroups);
    static const UserLookup lookup(definitions, groups);
    return User::build(zq::JsonObjectV2::fromJsonString(userJson.toStdString()), lookup);
}

} // namespace

class TestUser : public QObject {
    Q_OBJECT
private slots:
    void row_data();
    void row();
    void fieldsAndText();
    void buildWithoutPreparedLookup();
    void failures_data();
    void failures();
};

void TestUser::row_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("row");
    // Holds no closing brace; the rows that append it add their own. It names the first "regio"
    // and the "email" definition, so a region or e-mail that still comes out as HQ or -- does so
    // because of its value.
    const QString both = R"("metadataDefinitions": ["#10:1", "#10:2"])";
    QTest::newRow("all columns") << R"({"name": "N", "regio": "r", "email": "E@x.nl", "active": 1,
                   "metadataDefinitions": ["#10:1", "#10:2"], "userGroups": ["#20:1"]})"
                                 << "N\tR\tE@x.nl\tSales\tactief";

    // Region.
    QTest::newRow("no region definition") << R"({"name": "a", "regio": "noord"})"
                                          << "a\tHQ\t--\t\tinactief";
    // The region is put in upper case, which the name and the e-mail are not.
    QTest::newRow("region lower case") << R"({"name": "a", "regio": "noord", )" + both + "}"
                                       << "a\tNOORD\t--\t\tinactief";
    // The ü takes two bytes in UTF-8, so changing case byte by byte for ASCII only would give
    // ZüRICH and fail here.
    QTest::newRow("region non-ASCII") << R"({"name": "a", "regio": "zürich", )" + both + "}"
                                      << "a\tZÜRICH\t--\t\tinactief";
    QTest::newRow("region empty") << R"({"name": "a", "regio": "", )" + both + "}"
                                  << "a\tHQ\t--\t\tinactief";
    // n_v_t counts as no region in either case and gives HQ, the same as an empty, null or absent
    // member.
    QTest::newRow("region n_v_t") << R"({"name": "a", "regio": "n_v_t", )" + both + "}"
                                  << "a\tHQ\t--\t\tinactief";
    QTest::newRow("region N_V_T") << R"({"name": "a", "regio": "N_V_T", )" + both + "}"
                                  << "a\tHQ\t--\t\tinactief";
    QTest::newRow("region member absent") << R"({"name": "a", )" + both + "}"
                                          << "a\tHQ\t--\t\tinactief";
    QTest::newRow("region null") << R"({"name": "a", "regio": null, )" + both + "}"
                                 << "a\tHQ\t--\t\tinactief";
    // #10:9 is also named "regio", but the lookup keeps the first one, #10:1. This user doesn't
    // list #10:1, so "west" is dropped and HQ takes its place.
    QTest::newRow("region of the second regio definition only")
        << R"({"name": "a", "regio": "west", "metadataDefinitions": ["#10:9"]})"
        << "a\tHQ\t--\t\tinactief";

    // E-mail.
    QTest::newRow("e-mail without its definition")
        << R"({"name": "a", "email": "a@x.nl", "metadataDefinitions": ["#10:1"]})"
        << "a\tHQ\t--\t\tinactief";
    QTest::newRow("e-mail keeps its case")
        << R"({"name": "a", "email": "A.B@X.nl", "metadataDefinitions": ["#10:2"]})"
        << "a\tHQ\tA.B@X.nl\t\tinactief";
    QTest::newRow("e-mail absent") << R"({"name": "a", "metadataDefinitions": ["#10:2"]})"
                                   << "a\tHQ\t--\t\tinactief";
    QTest::newRow("e-mail null")
        << R"({"name": "a", "email": null, "metadataDefinitions": ["#10:2"]})"
        << "a\tHQ\t--\t\tinactief";

    // Activity.
    QTest::newRow("active 7") << R"({"name": "a", "active": 7})"
                              << "a\tHQ\t--\t\tactief";
    // Only a whole number above zero gives "actief": 1, 2 and 7 do, while 0, -1, true, the text
    // "1" and 1.5 do not.
    QTest::newRow("active 0") << R"({"name": "a", "active": 0})"
                              << "a\tHQ\t--\t\tinactief";
    QTest::newRow("active -1") << R"({"name": "a", "active": -1})"
                               << "a\tHQ\t--\t\tinactief";
    QTest::newRow("active true") << R"({"name": "a", "active": true})"
                                 << "a\tHQ\t--\t\tinactief";
    QTest::newRow("active text") << R"({"name": "a", "active": "1"})"
                                 << "a\tHQ\t--\t\tinactief";
    QTest::newRow("active real") << R"({"name": "a", "active": 1.5})"
                                 << "a\tHQ\t--\t\tinactief";

    // Groups.
    QTest::newRow("groups in list order") << R"({"name": "a", "userGroups": ["#20:2", "#20:1"]})"
                                          << "a\tHQ\t--\tSupport, Sales\tinactief";
    // The nameless group still takes its place in the list, so the column starts with the
    // separator: an empty text, then ", Support".
    QTest::newRow("group without name") << R"({"name": "a", "userGroups": ["#20:3", "#20:2"]})"
                                        << "a\tHQ\t--\t, Support\tinactief";
    QTest::newRow("groups null") << R"({"name": "a", "userGroups": null})"
                                 << "a\tHQ\t--\t\tinactief";

    // Names and separators.
    QTest::newRow("name absent") << R"({"active": 1})"
                                 << "\tHQ\t--\t\tactief";
    QTest::newRow("name number") << R"({"name": 42})"
                                 << "42\tHQ\t--\t\tinactief";
    // The JSON parser decodes the escapes, so real control characters reach the row. Each becomes
    // one space: the tab in "a\tb\r\nc" gives one, and \r\n gives two, hence "a b  c".
    QTest::newRow("tab and line breaks become spaces")
        << R"({"name": "a\tb\r\nc", "regio": "x\ny", "email": "e\tf",
                   "metadataDefinitions": ["#10:1", "#10:2"]})"
        << "a b  c\tX Y\te f\t\tinactief";
}

void TestUser::row() {
    QFETCH(QString, user);
    QFETCH(QString, row);
    User u = build(user);
    QString tsv = QString::fromStdString(u.toTSV());
    QCOMPARE(tsv, row);
    // Splitting keeps empty parts, so four tabs give five columns even when the groups column is
    // empty. A tab left in a value would make six.
    QCOMPARE(tsv.split('\t').size(), 5);
    QVERIFY(!tsv.contains('\n') && !tsv.contains('\r'));
}

// The definitions are listed here with the e-mail's before the region's, so their order in the
// user must not matter.
void TestUser::fieldsAndText() {
    User u = build(R"({"name": "Ann", "regio": "oost", "email": "ann@x.nl", "active": 1,
                           "metadataDefinitions": ["#10:2", "#10:1"],
                           "userGroups": ["#20:1", "#20:2"]})");
    QCOMPARE(u.activeText(), std::string("actief"));
    QCOMPARE(u.nameText(), std::string("Ann"));
    QCOMPARE(u.regioText(), std::string("OOST"));
    QCOMPARE(u.emailText(), std::string("ann@x.nl"));
    QCOMPARE(u.groupsText(), std::string("Sales, Support"));
    // Columns and groups are joined by the same ", ", so with two groups this text has six parts
    // for five columns and cannot be split back, unlike the TSV row.
    QCOMPARE(u.toString(), std::string("Ann, OOST, ann@x.nl, Sales, Support, actief"));
}

// Goes through the overload that takes the two lists themselves, which must give the same kind of
// row as a prepared lookup.
void TestUser::buildWithoutPreparedLookup() {
    auto definitions = objects(kDefinitions);
    auto groups = objects(kGroups);
    User u = User::build(zq::JsonObjectV2::fromJsonString(std::string_view(
                             R"({"name": "b", "active": 2, "userGroups": ["#20:1"]})")),
                         definitions, groups);
    QCOMPARE(u.toTSV(), std::string("b\tHQ\t--\tSales\tactief"));
}

void TestUser::failures_data() {
    QTest::addColumn<QString>("definitions");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("message");
    // The user lists no definitions at all, yet the build fails: both the "regio" and the "email"
    // definition must exist, even for a user who has neither.
    QTest::newRow("no regio definition") << R"([{"@rid": "#10:2", "name": "email"}])"
                                         << R"({"name": "a"})"
                                         << "regio";
    QTest::newRow("no email definition") << R"([{"@rid": "#10:1", "name": "regio"}])"
                                         << R"({"name": "a"})"
                                         << "email";
    // #20:1 is known and comes first, so the message has to name the identifier that failed, not
    // just the first of the list.
    QTest::newRow("unknown group")
        << kDefinitions << R"({"name": "a", "userGroups": ["#20:1", "#20:7"]})"
        << "#20:7";
    // The server's texts in the message are shown with visible escapes.
    QTest::newRow("unknown group, with escapes in its id and the user's name")
        << kDefinitions
        << "{\"name\": \"\\u001b[2Jann\\n\", \"userGroups\": [\"#20:9\\u202e\"]}"
        << "Unknown user group \"#20:9\\u202E\" of user \"\\x1B[2Jann\\n\"";
    QTest::newRow("definitions not a list")
        << kDefinitions << R"({"name": "a", "metadataDefinitions": "#10:1"})"
        << "metadataDefinitions";
    QTest::newRow("definitions hold a number")
        << kDefinitions << R"({"name": "a", "metadataDefinitions": ["#10:1", 3]})"
        << "metadataDefinitions";
    QTest::newRow("groups not a list") << kDefinitions << R"({"name": "a", "userGroups": {"x": 1}})"
                                       << "userGroups";
}

void TestUser::failures() {
    QFETCH(QString, definitions);
    QFETCH(QString, user);
    QFETCH(QString, message);
    // The lookup is made outside the try block, so an exception from its constructor would not
    // pass for the expected one. A missing definition therefore has to be reported by User::build.
    UserLookup lookup(objects(definitions.toUtf8().constData()), objects(kGroups));
    auto object = zq::JsonObjectV2::fromJsonString(user.toStdString());
    try {
        User::build(object, lookup);
        // Reached only when the build returns normally. An exception that is not a zq::Error isn't
        // caught here and doesn't count as the expected failure.
        QFAIL("build did not fail");
    } catch (const zq::Error& e) {
        QVERIFY2(QString(e.what()).contains(message), e.what());
    }
}

QTEST_GUILESS_MAIN(TestUser)
#include "tst_user.moc"
