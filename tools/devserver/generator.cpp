#include "generator.h"

#include "reply_body.h"

#include <QFile>
#include <QRandomGenerator>

namespace talvik::devserver {

namespace {

const char* const kFirstNames[] = {"Anna",  "Bram", "Chloë",   "Daan", "Eva",   "Fleur", "Gijs",
                                   "Hanna", "Iris", "Jens",    "Kees", "Lotte", "Maël",  "Noor",
                                   "Otto",  "Pien", "Quinten", "Roos", "Sem",   "Tess",  "Zoë"};
const char* const kLastNames[] = {"de Vries", "Jansen", "van den Berg", "Bakker",   "Visser",
                                  "Smit",     "Meijer", "de Boer",      "Mulder",   "de Groot",
                                  "Bos",      "Vos",    "Peters",       "Hendriks", "van Dijk",
                                  "Dekker",   "Brouwer"};
const char* const kRegions[] = {"noord", "oost", "zuid", "west", "randstad", "N_V_T", ""};

} // namespace

bool generateDataSet(const GeneratorOptions& options, QString* error) {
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
        out += "{\"@rid\":\"#30:" + QByteArray::number(g) +
               "\",\"@class\":\"UserGroup\",\"name\":\"Groep " + QByteArray::number(g) + "\"}";
        out += g + 1 < options.groups ? ",\n" : "\n";
    }
    out += "],\n\"users\":[\n";
    for (qint64 u = 0; u < options.users; ++u) {
        const QByteArray first = kFirstNames[random.bounded(int(std::size(kFirstNames)))];
        const QByteArray last = kLastNames[random.bounded(int(std::size(kLastNames)))];
        const QByteArray name = first + ' ' + last + ' ' + QByteArray::number(u);
        const QByteArray login = (first + '.' + QByteArray::number(u)).toLower();
        const bool hasRegion = random.bounded(10) < 8;
        const bool hasEmail = random.bounded(10) < 9;
        QByteArray definitions;
        if (hasRegion)
            definitions += "\"#20:0\"";
        if (hasEmail)
            definitions += QByteArray(definitions.isEmpty() ? "" : ",") + "\"#20:1\"";
        definitions += QByteArray(definitions.isEmpty() ? "" : ",") + "\"#20:2\"";
        QByteArray groups;
        const int groupCount = options.groups > 0 ? 1 + random.bounded(4) : 0;
        for (int i = 0; i < groupCount; ++i) {
            if (i)
                groups += ',';
            // The first group goes round them all, so that with as many users as
            // groups every group is some user's.
            const qint64 group = i == 0 ? u % options.groups : random.bounded(options.groups);
            groups += "\"#30:" + QByteArray::number(group) + '"';
        }
        out +=
            "{\"@rid\":\"#40:" + QByteArray::number(u) +
            "\",\"@class\":\"User\",\"@version\":" + QByteArray::number(1 + u % 7) +
            ",\"customer\":\"" + customerRid + "\",\"name\":" + jsonString(name) +
            ",\"firstName\":" + jsonString(first) + ",\"lastName\":" + jsonString(last) +
            ",\"login\":" + jsonString(login) +
            ",\"regio\":" + jsonString(kRegions[random.bounded(int(std::size(kRegions)))]) +
            ",\"email\":" + jsonString(login + "@zelv.example") + ",\"telefoon\":\"+31 20 " +
            QByteArray::number(1000000 + random.bounded(8999999)) +
            "\",\"active\":" + QByteArray::number(random.bounded(10) < 9 ? 1 : 0) +
            ",\"language\":\"nl\",\"created\":\"2023-0" + QByteArray::number(1 + u % 9) + "-1" +
            QByteArray::number(u % 10) + "T08:30:00Z\",\"modified\":\"2024-0" +
            QByteArray::number(1 + u % 9) + "-2" + QByteArray::number(u % 10) +
            "T16:45:00Z\",\"description\":\"Gegenereerde gebruiker voor metingen; deze "
            "tekst maakt het record even groot als een echt record.\",\"metadataDefinitions\":[" +
            definitions + "],\"userGroups\":[" + groups + "]}";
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
