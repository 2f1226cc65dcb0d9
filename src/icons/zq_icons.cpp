/*
 * Answers lookups from an icon value to its name, data, glyph and line drawing. The enum value is
 * itself the index into parallel tables, so their entries must keep the enum's order. Line
 * drawings take a second step through a row number, which lets several icons share one row.
 */
#include "icons/zq_icons.h"

#include "icons/zq_icon_data.h"
#include "icons/zq_lucide_icons_svg.h"

#include <cstring>

namespace zq {

namespace detail {
extern const char* const kIconNames[kZQIconsCount];
extern const ZQIconData kIconData[kZQIconsCount];
extern const ZQIconGlyph kIconGlyphs[kZQIconsCount];
extern const ZQLucideIconsSvg kLucideRows[];
extern const std::size_t kLucideRowCount;
extern const int kLucideRowOfIcon[kZQIconsCount];
} // namespace detail

namespace {
std::size_t indexOf(ZQIcons icon) {
    return static_cast<std::size_t>(icon);
}
} // namespace

const char* iconName(ZQIcons icon) {
    return detail::kIconNames[indexOf(icon)];
}

std::string toText(ZQIcons icon) {
    return std::string("ZQIcons.") + iconName(icon);
}

const ZQIconData& iconData(ZQIcons icon) {
    return detail::kIconData[indexOf(icon)];
}

const ZQIconGlyph& iconGlyph(ZQIcons icon) {
    return detail::kIconGlyphs[indexOf(icon)];
}

const ZQLucideIconsSvg* lucideSvgFor(ZQIcons icon) {
    // Row 0 is a real drawing; only a negative number means there is none.
    const int row = detail::kLucideRowOfIcon[indexOf(icon)];
    return row < 0 ? nullptr : &detail::kLucideRows[row];
}

std::span<const ZQLucideIconsSvg> lucideIconRows() {
    return {detail::kLucideRows, detail::kLucideRowCount};
}

const ZQLucideIconsSvg* lucideIconRow(std::string_view name) {
    // Iterates by reference, so the returned pointer leads into the static table and outlives the
    // loop.
    for (const auto& row : lucideIconRows())
        if (name == row.name)
            return &row;
    return nullptr;
}

} // namespace zq
