#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QVariant>
#include <QWidget>
#include <optional>
#include <typeinfo>

namespace zq {

/// Typed extensions of the application's theme data. An extension of type T
/// is installed on a widget (for it and its descendants) or on the
/// application object, and looked up by type from the nearest widget up the
/// parent chain, then the application.
///
///     installThemeExtension(qApp, ZQButtonThemeExtension(false, 8));
///     auto buttons = themeExtension<ZQButtonThemeExtension>(this);
namespace detail {
template <class T> QByteArray themeExtensionProperty() {
    return QByteArray("zqThemeExtension:") + typeid(T).name();
}
} // namespace detail

template <class T> void installThemeExtension(QObject* scope, const T& extension) {
    scope->setProperty(detail::themeExtensionProperty<T>().constData(),
                       QVariant::fromValue(extension));
    if (auto* widget = qobject_cast<QWidget*>(scope))
        widget->update();
}

template <class T> void removeThemeExtension(QObject* scope) {
    scope->setProperty(detail::themeExtensionProperty<T>().constData(), QVariant());
}

template <class T> std::optional<T> themeExtension(const QWidget* context) {
    const QByteArray property = detail::themeExtensionProperty<T>();
    for (const QWidget* w = context; w; w = w->parentWidget()) {
        const QVariant value = w->property(property.constData());
        if (value.isValid())
            return value.template value<T>();
    }
    if (auto* app = QCoreApplication::instance()) {
        const QVariant value = app->property(property.constData());
        if (value.isValid())
            return value.template value<T>();
    }
    return std::nullopt;
}

} // namespace zq
