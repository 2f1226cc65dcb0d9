/*
 * Keeps the ambient icon settings as dynamic properties on widgets or the application object and
 * finds them by walking up the parents. The setters write a valid value, or an invalid QVariant,
 * which makes Qt remove the property so that lookups pass on to the next ancestor. Nothing is
 * cached: the readers search again on each call, and after writing, a setter has only repainting
 * left to do.
 */
#include "icons/zq_icon_theme.h"

#include <QCoreApplication>
#include <QVariant>
#include <QWidget>

namespace zq {

namespace {

constexpr const char* kSizeProperty = "zqIconThemeSize";
constexpr const char* kColorProperty = "zqIconThemeColor";
constexpr const char* kOpacityProperty = "zqIconThemeOpacity";
constexpr const char* kThemeIconColorProperty = "zqIconColor";
constexpr const char* kStrokeWidthProperty = "zqSvgIconStrokeWidth";

// The nearest value of a dynamic property: the widget, its ancestors, then
// the application object.
QVariant lookUp(const QWidget* context, const char* property) {
    // A null context skips the walk and goes straight to the application. The walk also crosses
    // from a dialog to its parent widget, since parentWidget does not stop at windows.
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        QVariant value = w->property(property);
        if (value.isValid())
            return value;
    }
    if (auto* app = QCoreApplication::instance())
        return app->property(property);
    return {};
}

// The application object is no widget, so a value set there schedules no painting from here.
void repaint(QObject* scope) {
    if (auto* widget = qobject_cast<QWidget*>(scope))
        widget->update();
}

} // namespace

ZQIconThemeData ZQIconThemeData::of(const QWidget* context) {
    ZQIconThemeData data;
    // Each field is searched for on its own: the size may come from the direct parent and the
    // colour from the application.
    if (QVariant size = lookUp(context, kSizeProperty); size.isValid())
        data.size = size.toDouble();
    if (QVariant color = lookUp(context, kColorProperty); color.isValid())
        data.color = color.value<QColor>();
    return data;
}

std::optional<double> ZQIconThemeData::opacityOf(const QWidget* context) {
    if (QVariant opacity = lookUp(context, kOpacityProperty); opacity.isValid())
        return opacity.toDouble();
    return std::nullopt;
}

void ZQIconThemeData::install(QObject* scope, const ZQIconThemeData& data) {
    // Both fields are written each time, so installing only a colour also clears a size that the
    // scope had before.
    scope->setProperty(kSizeProperty, data.size ? QVariant(*data.size) : QVariant());
    scope->setProperty(kColorProperty, data.color.isValid() ? QVariant(data.color) : QVariant());
    repaint(scope);
}

void ZQIconThemeData::installOpacity(QObject* scope, std::optional<double> opacity) {
    // An absent property reads as an invalid QVariant, equal to the one that stands for clearing.
    // Setting the same value again, or clearing twice, thus ends here without the walk over the
    // descendants.
    if (scope->property(kOpacityProperty) == (opacity ? QVariant(*opacity) : QVariant()))
        return;
    scope->setProperty(kOpacityProperty, opacity ? QVariant(*opacity) : QVariant());
    if (auto* widget = qobject_cast<QWidget*>(scope)) {
        // Icons below paint themselves: each one is asked to.
        widget->update();
        // findChildren searches recursively, so icons nested at any depth are reached.
        for (QWidget* child : widget->findChildren<QWidget*>())
            child->update();
    }
}

// Separate from the colour in ZQIconThemeData: ZQIcon::paint asks for this one first and for the
// ambient one only when this is invalid.
QColor themeIconColor(const QWidget* context) {
    QVariant color = lookUp(context, kThemeIconColorProperty);
    return color.isValid() ? color.value<QColor>() : QColor();
}

void setThemeIconColor(QObject* scope, const QColor& color) {
    scope->setProperty(kThemeIconColorProperty, color.isValid() ? QVariant(color) : QVariant());
    repaint(scope);
}

std::optional<ZQSvgIconThemeData> ZQSvgIconTheme::of(const QWidget* context) {
    QVariant width = lookUp(context, kStrokeWidthProperty);
    // Nothing, rather than the struct's default width, lets the caller tell that no theme is
    // installed and use its own default.
    if (!width.isValid())
        return std::nullopt;
    return ZQSvgIconThemeData{width.toDouble()};
}

void ZQSvgIconTheme::install(QObject* scope, std::optional<ZQSvgIconThemeData> data) {
    scope->setProperty(kStrokeWidthProperty, data ? QVariant(data->strokeWidth) : QVariant());
    repaint(scope);
}

} // namespace zq
