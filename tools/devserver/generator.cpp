/*
 * Writes a synthetic data set to a file as one JSON text, with its users drawn from a single
 * seeded random generator. generateDataSet puts down the customer, the metadata definitions, the
 * groups, the users and the demo account in that order, and takes each user from plainUser or
 * oddUser. The records refer to one another by identifier: #12 for the customer, #20 for
 * definitions, #30 for groups, #40 for users. The helpers share the generator by reference, so the
 * number and order of draws shape the output: one draw more or less shifts what is drawn after it.
 */
#include "generator.h"

#include "reply_body.h"

#include <QFile>
#include <QRandomGenerator>

namespace talvik::devserver {

namespace {

// Plain text, not JSON: plainUser passes it through jsonString. Adding, removing or moving an
// entry changes the names a given seed yields.
const char* const kFirstNames[] = {"Anna",  "Bram", "Chloë",   "Daan", "Eva",   "Fleur", "Gijs",
                                   "Hanna", "Iris", "Jens",    "Kees", "Lotte", "Maël",  "Noor",
                                   "Otto",  "Pien", "Quinten", "Roos", "Sem",   "Tess",  "Zoë"};
const char* const kLastNames[] = {"de Vries", "Jansen", "van den Berg", "Bakker",   "Visser",
                                  "Smit",     "Meijer", "de Boer",      "Mulder",   "de Groot",
                                  "Bos",      "Vos",    "Peters",       "Hendriks", "van Dijk",
                                  "Dekker",   "Brouwer"};
const char* const kRegions[] = {"noord", "oost", "zuid", "west", "randstad", "N_V_T", ""};

// Values of the odd shape, as JSON text.
const char* const kOddNames[] = {R"("")",
                                 R"("Tab\tin de naam")",
                                 R"("Regel\nbreuk\r")",
                                 R"("Aanhalingsteken \" en \\")",
                                 R"("Zoë Ångström")",
                                 R"("名前 𝄞 😀")",
                                 R"("  spaties  ")",
                                 R"("\u0001stuur")",
                                 "5",
                                 "5.0",
                                 "true",
                                 "null",
                                 R"({"voornaam":"Jan"})",
                                 R"(["a",1])"};
// The quotes belong to the entries that are to be JSON strings, as oddUser inserts them unescaped:
// null and 7 go in bare, and "oost\twest" holds a backslash and a t, not a tab.
const char* const kOddRegions[] = {
    R"("noord")",  R"("")", R"("n_v_t")", R"("N_V_T")",      R"("zürich")",
    R"("straße")", "null",  "7",          R"("oost\twest")", R"("Île-de-France")"};
const char* const kOddEmails[] = {
    R"("a@zelv.example")", R"("")", "null", "12", R"("regel\nbreuk@zelv.example")",
    R"("é@zelv.example")"};
const char* const kOddActive[] = {"1", "7", "0", "-1", "true", R"("1")", "null", "1.5", "1e2"};
// Plain text again, where \t is a real tab: generateDataSet escapes these names with jsonString.
const char* const kOddGroupNames[] = {"Groep",        "Tab\tgroep", "Ünïcödé",
                                      "Komma, groep", "",           "Regel\nbreuk"};

// Builds a JSON list of `count` identifiers with numbers from 0 to range - 1, so `range` must be
// above 0. Draws of 3 and 0 with the prefix "#20:" give ["#20:3","#20:0"]; the same number may
// come twice, and a count of 0 gives [].
QByteArray idList(QRandomGenerator& random, const char* prefix, qint64 range, int count) {
    QByteArray list = "[";
    for (int i = 0; i < count; ++i)
        list += QByteArray(i ? "," : "") + "\"" + prefix +
                QByteArray::number(qint64(random.bounded(quint64(range)))) + '"';
    return list + ']';
}

// One user of the odd shape: every member the rows look at, with odd values
// or missing, in varying order, now and then twice.
QByteArray oddUser(QRandomGenerator& random, qint64 u, qint64 groups, const QByteArray& customer) {
    auto pick = [&random](const auto& values) {
        return QByteArray(values[random.bounded(int(std::size(values)))]);
    };
    QByteArrayList members;
    // The draw is 0 one time in ten, and then the name is left out; the tests below set their own
    // odds in the same way.
    if (random.bounded(10))
        members << "\"name\":" + pick(kOddNames);
    if (random.bounded(10) < 8)
        members << "\"regio\":" + pick(kOddRegions);
    if (random.bounded(10) < 8)
        members << "\"email\":" + pick(kOddEmails);
    if (random.bounded(10) < 9)
        members << "\"active\":" + pick(kOddActive);
    // One draw decides between three forms: 0 to 7 gives a list, 8 gives null and 9 leaves the
    // member out.
    const int definitions = random.bounded(10);
    if (definitions < 8)
        members << "\"metadataDefinitions\":" + idList(random, "#20:", 4, random.bounded(4));
    else if (definitions == 8)
        members << "\"metadataDefinitions\":null";
    // Without groups a draw of 0 to 7 adds nothing, which also keeps a range of 0 away from
    // idList.
    const int groupChoice = random.bounded(10);
    if (groupChoice < 8 && groups > 0)
        members << "\"userGroups\":" + idList(random, "#30:", groups, random.bounded(5));
    else if (groupChoice == 8)
        members << "\"userGroups\":[]";
    members << "\"instellingen\":{\"lijst\":[{\"diep\":[[],{}]}],\"getal\":-12.5e+3,"
               "\"tekst\":\"\\\"\\u00e9\\t\"}";
    // One user in six gets one of its members twice, with the same value both times.
    if (!members.isEmpty() && random.bounded(6) == 0)
        members << members[random.bounded(int(members.size()))];
    // Shuffles the members by swapping each place, from the last down, with a random one at or
    // before it. The identifier and the customer are added afterwards and so stay in front.
    for (qsizetype i = members.size() - 1; i > 0; --i)
        members.swapItemsAt(i, random.bounded(int(i + 1)));
    return "{\"@rid\":\"#40:" + QByteArray::number(u) + "\",\"customer\":\"" + customer + '"' +
           (members.isEmpty() ? QByteArray() : ',' + members.join(',')) + '}';
}

// One user of the rich shape or, when `lean`, only the members a row needs.
QByteArray plainUser(QRandomGenerator& random, qint64 u, qint64 groupTotal,
                     const QByteArray& customer, bool lean) {
    const QByteArray first = kFirstNames[random.bounded(int(std::size(kFirstNames)))];
    const QByteArray last = kLastNames[random.bounded(int(std::size(kLastNames)))];
    const QByteArray name = first + ' ' + last + ' ' + QByteArray::number(u);
    const QByteArray login = (first + '.' + QByteArray::number(u)).toLower();
    // These two decide only which definitions are listed; the members "regio" and "email" are
    // written either way.
    const bool hasRegion = random.bounded(10) < 8;
    const bool hasEmail = random.bounded(10) < 9;
    QByteArray definitions;
    if (hasRegion)
        definitions += "\"#20:0\"";
    if (hasEmail)
        definitions += QByteArray(definitions.isEmpty() ? "" : ",") + "\"#20:1\"";
    definitions += QByteArray(definitions.isEmpty() ? "" : ",") + "\"#20:2\"";
    QByteArray groups;
    const int groupCount = groupTotal > 0 ? 1 + random.bounded(4) : 0;
    for (int i = 0; i < groupCount; ++i) {
        if (i)
            groups += ',';
        // The first group goes round them all, so that with as many users as
        // groups every group is some user's.
        const qint64 group = i == 0 ? u % groupTotal : random.bounded(groupTotal);
        groups += "\"#30:" + QByteArray::number(group) + '"';
    }
    // Drawn in this order, so that a seed keeps giving the same data set.
    const int active = random.bounded(10) < 9 ? 1 : 0;
    // A lean user skips this draw, so from the region of the first user on, the same seed gives
    // lean and rich sets different values.
    const int phone = lean ? 0 : 1000000 + random.bounded(8999999);
    const QByteArray region = kRegions[random.bounded(int(std::size(kRegions)))];

    QByteArray user = "{\"@rid\":\"#40:" + QByteArray::number(u) + '"';
    if (!lean)
        user += ",\"@class\":\"User\",\"@version\":" + QByteArray::number(1 + u % 7);
    user += ",\"customer\":\"" + customer + "\",\"name\":" + jsonString(name);
    if (!lean)
        user += ",\"firstName\":" + jsonString(first) + ",\"lastName\":" + jsonString(last);
    user += ",\"login\":" + jsonString(login) + ",\"regio\":" + jsonString(region) +
            ",\"email\":" + jsonString(login + "@zelv.example");
    if (!lean)
        user += ",\"telefoon\":\"+31 20 " + QByteArray::number(phone) + '"';
    user += ",\"active\":" + QByteArray::number(active);
    // The remainders keep months within 01 to 09 and days within 10 to 19 or 20 to 29. For u = 19
    // they give 2023-02-19 and 2024-02-29, a date that exists as 2024 is a leap year.
    if (!lean)
        user += ",\"language\":\"nl\",\"created\":\"2023-0" + QByteArray::number(1 + u % 9) + "-1" +
                QByteArray::number(u % 10) + "T08:30:00Z\",\"modified\":\"2024-0" +
                QByteArray::number(1 + u % 9) + "-2" + QByteArray::number(u % 10) +
                "T16:45:00Z\",\"description\":\"Gegenereerde gebruiker voor metingen; deze "
                "tekst maakt het record even groot als een echt record.\"";
    user += ",\"metadataDefinitions\":[" + definitions + "],\"userGroups\":[" + groups + "]}";
    return user;
}

} // namespace

bool generateDataSet(const GeneratorOptions& options, QString* error) {
    // Tested before the file is opened, since opening truncates it: refused options leave an
    // existing file as it was.
    if (options.users < 1 || options.groups < 0) {
        *error = QStringLiteral("at least one user (for the demo account) and no negative counts");
        return false;
    }
    QFile file(options.output);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = file.errorString();
        return false;
    }
    QRandomGenerator random(options.seed);
    QByteArray out;
    out.reserve(8 * 1024 * 1024);
    // Writes out what has gathered once it reaches 4 MiB, or whatever there is when forced. A
    // short write counts as a failure and leaves its message in `error`.
    auto flush = [&](bool force) {
        if (!force && out.size() < 4 * 1024 * 1024)
            return true;
        if (file.write(out) != out.size()) {
            *error = file.errorString();
            return false;
        }
        out.clear();
        return true;
    };
    // Must stay equal to the identifier in the customer record below, or the users belong to no
    // customer in the file.
    const QByteArray customerRid = "#12:0";
    out += "{\n\"customers\":[{\"@rid\":\"#12:0\",\"@class\":\"Customer\",\"name\":" +
           jsonString(options.customer.toUtf8()) + "}],\n";
    out += "\"metadataDefinitions\":[\n"
           "{\"@rid\":\"#20:0\",\"@class\":\"MetadataDefinition\",\"name\":\"regio\"},\n"
           "{\"@rid\":\"#20:1\",\"@class\":\"MetadataDefinition\",\"name\":\"email\"},\n"
           "{\"@rid\":\"#20:2\",\"@class\":\"MetadataDefinition\",\"name\":\"telefoon\"},\n"
           "{\"@rid\":\"#20:3\",\"@class\":\"MetadataDefinition\",\"name\":\"afdeling\"}],\n";
    out += "\"userGroups\":[\n";
    for (qint64 g = 0; g < options.groups; ++g) {
        QByteArray name = "Groep " + QByteArray::number(g);
        // The parentheses matter: without them the space would be added to a char pointer and move
        // it. Group 7 takes entry 7 % 6 = 1 and is named "Tab", a tab, "groep Groep 7".
        if (options.shape == DataShape::Odd)
            name = kOddGroupNames[g % qint64(std::size(kOddGroupNames))] + (' ' + name);
        out += "{\"@rid\":\"#30:" + QByteArray::number(g) +
               "\",\"@class\":\"UserGroup\",\"name\":" + jsonString(name) + "}";
        out += g + 1 < options.groups ? ",\n" : "\n";
    }
    out += "],\n\"users\":[\n";
    for (qint64 u = 0; u < options.users; ++u) {
        if (options.shape == DataShape::Odd && u > 0)
            // The first user stays plain: it is the demo account's.
            out += oddUser(random, u, options.groups, customerRid);
        else
            out +=
                plainUser(random, u, options.groups, customerRid, options.shape == DataShape::Lean);
        // JSON allows no comma after the last entry, so that one gets a line break only.
        out += u + 1 < options.users ? ",\n" : "\n";
        if (!flush(false))
            return false;
    }
    out += "],\n\"accounts\":[{\"login\":\"demo\",\"user\":\"#40:0\",\"password\":" +
           jsonString(options.demoPasswordHash) + "}]\n}\n";
    if (!flush(true))
        return false;
    return true;
}

} // namespace talvik::devserver
