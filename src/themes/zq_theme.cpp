/*
 * Maps themes to their names and customer names to themes. themeName is the single source of the
 * spelling: toText prints it and forCustomer compares against it, so renaming a theme there also
 * changes which customer it matches.
 */
#include "themes/zq_theme.h"

#include <QString>

namespace zq {

std::string_view themeName(ZQTheme theme) {
    switch (theme) {
    case ZQTheme::Default:
        return "Default";
    case ZQTheme::Brovin:
        return "Brovin";
    case ZQTheme::Dorsk:
        return "Dorsk";
    case ZQTheme::Quivane:
        return "Quivane";
    case ZQTheme::Orbeck:
        return "Orbeck";
    case ZQTheme::Velmo:
        return "Velmo";
    case ZQTheme::Fennick:
        return "Fennick";
    case ZQTheme::Zelv:
        return "Zelv";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Default";
}

std::string toText(ZQTheme theme) {
    return "ZQTheme." + std::string(themeName(theme));
}

ZQTheme forCustomer(std::string_view customerName) {
    const QString wanted =
        QString::fromUtf8(customerName.data(), qsizetype(customerName.size())).toLower();
    // "ZELV" becomes "zelv" and matches Zelv, while "Zelv GmbH" matches nothing and falls through
    // to Default.
    for (ZQTheme theme : kZQThemes) {
        const std::string_view name = themeName(theme);
        if (QString::fromLatin1(name.data(), qsizetype(name.size())).toLower() == wanted)
            return theme;
    }
    return ZQTheme::Default;
}

} // namespace zq
