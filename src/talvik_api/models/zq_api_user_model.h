#pragma once

#include "core/change_notifier.h"
#include "core/seeded_hash.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace talvik {

/// A set of texts that keeps the order in which its elements were inserted.
class OrderedTextSet {
public:
    /// Adds `value` at the end; false when it is present already.
    bool insert(std::string value);
    bool contains(std::string_view value) const;
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    auto begin() const { return m_items.begin(); }
    auto end() const { return m_items.end(); }
    /// "{a, b}", elements in insertion order; "{}" when empty.
    std::string toString() const;

private:
    std::vector<std::string> m_items;
    std::unordered_set<std::string, zq::SeededHash, std::equal_to<>> m_index; ///< server text: the seeded hash
};

/// What the backend client knows about the signed-in user. Observable: every
/// setter notifies the listeners, also when the value does not change.
/// Texts are UTF-8.
///
/// The one held by a ClientContext is that context's session: whoever signs
/// in fills it, and the context's REST dispatch, event bus client, sign-out
/// and fatal-error reports read it. Nothing reads the session anywhere else
/// (the application's ZQUserModel holds none).
class ZQApiUserModel : public zq::ChangeNotifier {
public:
    ZQApiUserModel() = default;
    ~ZQApiUserModel() override = default;

    const std::string& userId() const { return m_userId; }
    const std::string& userName() const { return m_userName; }
    const std::string& customerId() const { return m_customerId; }
    const std::string& customerName() const { return m_customerName; }
    const std::string& sessionId() const { return m_sessionId; }
    const std::string& realCustomerName() const { return m_realCustomerName; }
    const std::string& realCustomerId() const { return m_realCustomerId; }
    int version() const { return m_version; }

    const OrderedTextSet& userGroups() const { return m_userGroups; }
    OrderedTextSet& userGroups() { return m_userGroups; }
    const OrderedTextSet& effectiveUserGroups() const { return m_effectiveUserGroups; }
    OrderedTextSet& effectiveUserGroups() { return m_effectiveUserGroups; }
    const OrderedTextSet& prettyUserGroups() const { return m_prettyUserGroups; }
    OrderedTextSet& prettyUserGroups() { return m_prettyUserGroups; }

    void setUserId(std::string value);
    void setUserName(std::string value);
    void setCustomerId(std::string value);
    /// A derived model may add work after the name is stored and notified.
    virtual void setCustomerName(std::string value);
    void setSessionId(std::string value);
    void setRealCustomerName(std::string value);
    void setRealCustomerId(std::string value);

    /// True when the user id is blank (empty once trimmed).
    bool isEmpty() const;
    bool isNotEmpty() const { return !isEmpty(); }

    /// "<ZQApiUserModel(" + the fields joined by ",\n" + ")"; without the session id.
    std::string toString() const;

private:
    OrderedTextSet m_userGroups;
    OrderedTextSet m_effectiveUserGroups;
    int m_version = 0;
    std::string m_userId;
    std::string m_userName;
    std::string m_customerId;
    std::string m_customerName;
    std::string m_sessionId;
    std::string m_realCustomerName;
    std::string m_realCustomerId;
    OrderedTextSet m_prettyUserGroups;
};

} // namespace talvik
