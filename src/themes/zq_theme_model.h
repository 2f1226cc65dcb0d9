#pragma once

#include "state_management/zq_change_notifier.h"
#include "themes/zq_theme.h"

namespace zq {

/// Holds the application's current theme and tells its listeners when it
/// changes. An application that follows its customer's look registers one in
/// the service registry under this type.
class ZQThemeModel : public ZQChangeNotifier {
public:
    explicit ZQThemeModel(ZQTheme theme = ZQTheme::Default) : m_theme(theme) {}

    ZQTheme theme() const { return m_theme; }

    /// Makes `theme` the current one; notifies only when it differs.
    void setTheme(ZQTheme theme) {
        if (theme == m_theme)
            return;
        m_theme = theme;
        notifyListeners();
    }

private:
    ZQTheme m_theme;
};

} // namespace zq
