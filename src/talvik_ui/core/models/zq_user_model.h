#pragma once

#include "talvik_api/models/zq_api_user_model.h"

namespace talvik::ui {

/// The application-side user model: an API user model that also follows the
/// customer with its theme. It is not the session's model: the session lives
/// in the ZQApiUserModel registered under that type.
class ZQUserModel : public talvik::ZQApiUserModel {
public:
    ZQUserModel() = default;

    /// Stores the name and notifies (once), then updates the customer theme.
    void setCustomerName(std::string value) override;

protected:
    /// Picks the theme that belongs to the current customer name.
    virtual void doUpdateCustomerTheme();
};

} // namespace talvik::ui
