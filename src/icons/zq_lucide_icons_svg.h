#pragma once

#include "icons/zq_icons.h"

#include <span>
#include <string_view>

namespace zq {

/// A row of the SVG table: a Lucide icon name ("square-plus") and its
/// drawing, written as 24 by 24 units with a black stroke of width 2.
struct ZQLucideIconsSvg {
    const char* name;
    const char* svg;
};

/// The row that draws `icon`, or nullptr when the value has no line drawing.
/// Values that share a drawing get the same row.
const ZQLucideIconsSvg* lucideSvgFor(ZQIcons icon);

/// Every row of the SVG table, each Lucide drawing once.
std::span<const ZQLucideIconsSvg> lucideIconRows();

/// The row of a Lucide name, or nullptr.
const ZQLucideIconsSvg* lucideIconRow(std::string_view name);

} // namespace zq
