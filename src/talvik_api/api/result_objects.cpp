#include "talvik_api/api/talvik.h"

// Apart from the operations, so that what reads a reply's records can be
// built without the network code.
namespace talvik {

std::vector<zq::JsonObjectV2> objectsOf(const zq::JsonObjectV2& json) {
    const zq::JsonValue member = json.get("objects");
    std::vector<zq::JsonObjectV2> out;
    if (member.isNull())
        return out;
    if (!member.isList())
        throw zq::JsonTypeError("\"objects\" is not a list");
    const auto& list = *member.asList();
    out.reserve(list.size());
    for (const auto& element : list) {
        if (!element.isJsonObject())
            throw zq::JsonTypeError("an element of \"objects\" is not a JSON object");
        out.push_back(element.asJsonObject());
    }
    return out;
}

} // namespace talvik
