#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zq {

/// The customers with a look of their own; `Default` serves every other one.
enum class ZQTheme { Default, Brovin, Dorsk, Quivane, Orbeck, Velmo, Fennick, Zelv };

/// Every value in declaration order.
inline constexpr std::array<ZQTheme, 8> kZQThemes = {
    ZQTheme::Default, ZQTheme::Brovin, ZQTheme::Dorsk,   ZQTheme::Quivane,
    ZQTheme::Orbeck,  ZQTheme::Velmo,  ZQTheme::Fennick, ZQTheme::Zelv};

/// The value's name ("Zelv").
std::string_view themeName(ZQTheme theme);

/// The text form: "ZQTheme." and the value's name. (Not called toString:
/// QtTest looks for toString functions of that name next to the type.)
std::string toText(ZQTheme theme);

/// The theme of a customer: the first value whose lower-cased name equals the
/// lower-cased customer name as a whole (Unicode lower-case mapping, no
/// trimming); `Default` when none does.
ZQTheme forCustomer(std::string_view customerName);

} // namespace zq
