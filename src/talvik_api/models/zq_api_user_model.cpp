/*
 * Keeps the signed-in user's identity texts and group sets, and tells listeners when a text is
 * set. Each setter stores first and notifies after, so a listener that reads the model back sees
 * the new value. The group sets are filled through their accessors, and inserting into them
 * notifies nobody.
 */
#include "talvik_api/models/zq_api_user_model.h"

#include "core/string_extension.h"

namespace talvik {

bool OrderedTextSet::insert(std::string value) {
    // Inserting "b", "a", "b" keeps b, a: the third call stops here and changes neither container.
    if (m_index.contains(value))
        return false;
    // The index takes its copy before the move below empties `value`; in the other order it would
    // record a moved-from text and miss later duplicates.
    m_index.insert(value);
    m_items.push_back(std::move(value));
    return true;
}

bool OrderedTextSet::contains(std::string_view value) const {
    return m_index.contains(value);
}

std::string OrderedTextSet::toString() const {
    std::string text = "{";
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += m_items[i];
    }
    text += "}";
    return text;
}

void ZQApiUserModel::setUserId(std::string value) {
    m_userId = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setUserName(std::string value) {
    m_userName = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setCustomerId(std::string value) {
    m_customerId = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setCustomerName(std::string value) {
    m_customerName = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setSessionId(std::string value) {
    m_sessionId = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setRealCustomerName(std::string value) {
    m_realCustomerName = std::move(value);
    notifyListeners();
}

void ZQApiUserModel::setRealCustomerId(std::string value) {
    m_realCustomerId = std::move(value);
    notifyListeners();
}

bool ZQApiUserModel::isEmpty() const {
    // Only the user id counts: a model with a user name or session id but an id of "  " is still
    // empty.
    return zq::StringExtension::isBlank(m_userId);
}

std::string ZQApiUserModel::toString() const {
    std::string text = "<ZQApiUserModel(";
    text += "version=" + std::to_string(m_version);
    text += ",\nuserName=" + m_userName;
    text += ",\nuserId=" + m_userId;
    text += ",\ncustomerId=" + m_customerId;
    text += ",\ncustomerName=" + m_customerName;
    text += ",\nrealCustomerId=" + m_realCustomerId;
    text += ",\nrealCustomerName=" + m_realCustomerName;
    text += ",\nuserGroups=" + m_userGroups.toString();
    text += ",\neffectiveUserGroups=" + m_effectiveUserGroups.toString();
    text += ",\nprettyUserGroups=" + m_prettyUserGroups.toString();
    text += ")";
    return text;
}

} // namespace talvik
