// The floor of the whole export, beside the fetch of the users reply: what a
// plain program that does nothing else needs to turn that reply into the
// file. It parses the users reply with simdjson's DOM parser and writes one
// TSV row per user by the exporter's rules (the region and e-mail
// definitions, the group names, the activity), using the definitions and
// groups replies fetched beside it. Run it as a process of its own under
// /usr/bin/time: its wall time and peak memory are the figures.
//
//   bench_export_floor USERS.json DEFINITIONS.json GROUPS.json OUT.tsv
//
// Values that are not texts, and upper case beyond ASCII, which the
// generated data sets do not have, are left out: the run compares its rows
// with the exporter's.

#include <cstdio>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using simdjson::dom::element;

std::string_view textOf(element e, std::string_view key, std::string_view fallback) {
    std::string_view value;
    if (e[key].get_string().get(value) == simdjson::SUCCESS)
        return value;
    return fallback;
}

bool hasMember(element e, std::string_view key) {
    element value;
    return e[key].get(value) == simdjson::SUCCESS && !value.is_null();
}

bool listHas(element user, const char* key, std::string_view id) {
    simdjson::dom::array list;
    if (user[key].get_array().get(list) != simdjson::SUCCESS)
        return false;
    for (element e : list) {
        std::string_view text;
        if (e.get_string().get(text) == simdjson::SUCCESS && text == id)
            return true;
    }
    return false;
}

void field(std::string& out, std::string_view value) {
    for (char c : value)
        out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s USERS.json DEFINITIONS.json GROUPS.json OUT.tsv\n",
                     argv[0]);
        return 2;
    }
    simdjson::dom::parser usersParser;
    simdjson::dom::parser definitionsParser;
    simdjson::dom::parser groupsParser;
    simdjson::dom::array users;
    simdjson::dom::array definitions;
    simdjson::dom::array groups;
    if (usersParser.load(argv[1])["result"]["objects"].get_array().get(users) ||
        definitionsParser.load(argv[2])["result"]["objects"].get_array().get(definitions) ||
        groupsParser.load(argv[3])["result"]["objects"].get_array().get(groups)) {
        std::fprintf(stderr, "a reply is not a list reply\n");
        return 1;
    }

    std::string_view regio, email;
    bool haveRegio = false, haveEmail = false;
    for (element d : definitions) {
        const std::string_view name = textOf(d, "name", "");
        if (!haveRegio && name == "regio")
            haveRegio = true, regio = textOf(d, "@rid", "");
        else if (!haveEmail && name == "email")
            haveEmail = true, email = textOf(d, "@rid", "");
    }
    std::unordered_map<std::string_view, std::string_view> groupNames;
    for (element g : groups)
        groupNames.emplace(textOf(g, "@rid", ""), textOf(g, "name", ""));

    std::FILE* file = std::fopen(argv[4], "wb");
    if (!file)
        return 1;
    std::string out;
    out.reserve(1 << 20);
    bool first = true;
    for (element user : users) {
        if (!first)
            out.push_back('\n');
        first = false;
        field(out, textOf(user, "name", ""));
        out.push_back('\t');
        std::string region =
            upper(listHas(user, "metadataDefinitions", regio) ? textOf(user, "regio", "hq") : "hq");
        field(out, region.empty() || region == "N_V_T" ? "HQ" : region);
        out.push_back('\t');
        field(out, listHas(user, "metadataDefinitions", email) && hasMember(user, "email")
                       ? textOf(user, "email", "--")
                       : "--");
        out.push_back('\t');
        simdjson::dom::array ids;
        if (user["userGroups"].get_array().get(ids) == simdjson::SUCCESS) {
            bool firstGroup = true;
            for (element id : ids) {
                std::string_view rid;
                if (id.get_string().get(rid))
                    continue;
                if (!firstGroup)
                    out += ", ";
                firstGroup = false;
                field(out, groupNames[rid]);
            }
        }
        out.push_back('\t');
        int64_t active = 0;
        if (user["active"].get_int64().get(active) != simdjson::SUCCESS)
            active = 0;
        out += active > 0 ? "actief" : "inactief";
        if (out.size() >= (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), file);
    return std::fclose(file) == 0 ? 0 : 1;
}
