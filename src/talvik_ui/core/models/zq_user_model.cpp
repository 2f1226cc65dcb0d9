#include "talvik_ui/core/models/zq_user_model.h"

namespace talvik::ui {

void ZQUserModel::setCustomerName(std::string value) {
    ZQApiUserModel::setCustomerName(std::move(value));
    doUpdateCustomerTheme();
}

void ZQUserModel::doUpdateCustomerTheme() {}

} // namespace talvik::ui
