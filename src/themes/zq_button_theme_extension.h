#pragma once

#include <optional>

namespace zq {

/// The kit's button settings that the application's theme carries as a typed
/// extension (see components/zq_theme_extensions.h). The icon button
/// consults it to decide whether to show its icon and how far apart to set
/// its parts. Without an installed extension an icon button shows its icon
/// with a gap of 15.
class ZQButtonThemeExtension {
public:
    static constexpr double kDefaultGap = 15;

    ZQButtonThemeExtension() = default;
    ZQButtonThemeExtension(bool showIcon, double gap) : m_showIcon(showIcon), m_gap(gap) {}

    /// Whether buttons show their icon.
    bool showIcon() const { return m_showIcon; }
    /// The distance between a button's parts, in device-independent pixels.
    double gap() const { return m_gap; }

    /// A copy with the given fields replaced.
    ZQButtonThemeExtension copyWith(std::optional<bool> showIcon = std::nullopt,
                                    std::optional<double> gap = std::nullopt) const {
        return {showIcon.value_or(m_showIcon), gap.value_or(m_gap)};
    }

    /// The extension at `t` (0..1) of the way from this one to `other`: the
    /// gap moves linearly, the icon switch flips at the half-way point.
    ZQButtonThemeExtension lerp(const ZQButtonThemeExtension& other, double t) const {
        return {t < 0.5 ? m_showIcon : other.m_showIcon, m_gap + (other.m_gap - m_gap) * t};
    }

    bool operator==(const ZQButtonThemeExtension&) const = default;

private:
    bool m_showIcon = true;
    double m_gap = kDefaultGap;
};

} // namespace zq
