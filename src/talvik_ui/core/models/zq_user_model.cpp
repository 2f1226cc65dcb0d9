#include "talvik_ui/core/models/zq_user_model.h"

#include "core/service_registry.h"
#include "themes/zq_theme_model.h"

namespace talvik::ui {

void ZQUserModel::setCustomerName(std::string value) {
    ZQApiUserModel::setCustomerName(std::move(value));
    doUpdateCustomerTheme();
}

// Hands the customer's theme to the registered theme model; the empty name
// selects Default. Without a registered theme model the registry's
// not-registered error reaches the caller of the setter.
void ZQUserModel::doUpdateCustomerTheme() {
    auto themes = zq::ServiceRegistry::instance().get<zq::ZQThemeModel>();
    themes->setTheme(zq::forCustomer(customerName()));
}

} // namespace talvik::ui
