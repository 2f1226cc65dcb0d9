#pragma once

#include <QColor>
#include <optional>

class QObject;
class QWidget;

namespace zq {

/// The ambient icon theme: size and colour that icons below a widget take
/// when they set none themselves, and the opacity they are drawn at. It is
/// kept in dynamic properties of the widget ("zqIconThemeSize",
/// "zqIconThemeColor", "zqIconThemeOpacity"); the nearest widget up the
/// parent chain that sets a field wins, then the application object.
struct ZQIconThemeData {
    std::optional<double> size;
    QColor color; ///< invalid: unset

    /// The ambient icon theme of `context` (which may be null).
    static ZQIconThemeData of(const QWidget* context);
    /// Sets (or, with unset fields, clears) the icon theme of `scope`: a
    /// widget and its descendants, or the application object.
    static void install(QObject* scope, const ZQIconThemeData& data);
    /// The opacity icons in `context` are drawn at (0..1), or nothing:
    /// fully opaque.
    static std::optional<double> opacityOf(const QWidget* context);
    /// Sets (or clears) the opacity of `scope`'s icon theme; size and colour
    /// are kept apart from it, so they still come from further up.
    static void installOpacity(QObject* scope, std::optional<double> opacity);
};

/// The icon colour of the application's theme, or an invalid colour when the
/// theme has none. Read from the dynamic property "zqIconColor" of the
/// nearest widget up the parent chain that has it, then of the application.
QColor themeIconColor(const QWidget* context);
void setThemeIconColor(QObject* scope, const QColor& color);

/// What an SVG icon theme carries: the stroke width its drawings take.
struct ZQSvgIconThemeData {
    double strokeWidth = 1.6;
};

/// The nearest enclosing SVG icon theme (dynamic property
/// "zqSvgIconStrokeWidth" up the parent chain, then on the application), or
/// nothing. The application installs none.
struct ZQSvgIconTheme {
    static std::optional<ZQSvgIconThemeData> of(const QWidget* context);
    static void install(QObject* scope, std::optional<ZQSvgIconThemeData> data);
};

} // namespace zq
