#pragma once

#include <QFont>
#include <QString>

namespace zq {

/// The family name under which Qt's font database knows the bundled icon
/// font `key` ("MaterialIcons", "Feather", ...; see ZQIconGlyph::font). The
/// bundled fonts are registered on the first call, which needs a
/// QGuiApplication. Empty for an unknown key.
QString iconFontFamily(const char* key);

/// The bundled icon font `key` at a pixel size, never merged with other
/// fonts (a missing glyph stays missing instead of showing a letter).
QFont iconFont(const char* key, int pixelSize);

} // namespace zq
