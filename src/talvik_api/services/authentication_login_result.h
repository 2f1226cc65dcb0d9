#pragma once

#include "core/json_object_v2.h"

#include <string>

namespace talvik {

/// The "result" object of a successful sign-in reply.
class AuthenticationLoginResult {
public:
    /// A new result over a new object with `result`'s members (a shallow copy).
    static AuthenticationLoginResult fromJson(const zq::JsonObjectV2& result) {
        AuthenticationLoginResult r;
        r.json.addAll(result);
        return r;
    }

    zq::JsonObjectV2 json;

    std::string sessionId() const { return json.getString("sessionId"); }
    std::string user() const { return json.getString("user"); }
    std::string customer() const { return json.getString("customer"); }
    std::string customerName() const { return json.getString("customerName"); }
};

} // namespace talvik
