#pragma once

#include "icons/zq_icons.h"

namespace zq {

/// Where the font of an icon-font row comes from.
enum class ZQIconFontSource {
    Toolkit,     ///< the toolkit's own Material icon font
    Maker,       ///< the maker's own font "ZUDarodudozoVudur"
    VectorIcons, ///< the application's assets from the public vector-icon collection
};

/// One row of the icon-font table.
struct ZQIconData {
    const char* fontFamily; ///< "MaterialIcons", "ZUDarodudozoVudur", "Feather", ...
    char32_t codePoint;     ///< the glyph's code point in that font
    ZQIconFontSource fontSource;
    bool mirrored; ///< drawn mirrored in right-to-left layouts
};

/// The icon-font row of a value; every value has one.
const ZQIconData& iconData(ZQIcons icon);

/// The glyph that actually draws a value: a font bundled with the kit (see
/// iconFontFamily) and a code point in it. For rows from the collection this
/// is the row itself. The toolkit's Material icon font and the maker's font
/// cannot be shipped, so their rows are drawn with the same Material icon from
/// the public Material Icons font, and with the closest Material Design Icons
/// glyph for the maker's font.
struct ZQIconGlyph {
    const char* font; ///< key of a bundled font, one of the families of the collection
    char32_t codePoint;
};

const ZQIconGlyph& iconGlyph(ZQIcons icon);

} // namespace zq
