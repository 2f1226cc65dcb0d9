#pragma once

#include "components/zq_theme_extensions.h"
#include "themes/zq_button_theme_extension.h"

namespace zq {

/// The button theme extension in force for `context`: the installed one, or
/// the defaults (icon shown, gap 15) when none is installed.
inline ZQButtonThemeExtension buttonThemeOf(const QWidget* context) {
    return themeExtension<ZQButtonThemeExtension>(context).value_or(ZQButtonThemeExtension());
}

} // namespace zq
