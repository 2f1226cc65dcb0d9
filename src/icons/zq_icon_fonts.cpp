/*
 * Registers the bundled TrueType icon fonts with Qt and builds fonts on them. The first request
 * loads each listed font into a table from key to family name. Later requests only read that
 * table, so a font that failed to load is logged once and its key stays absent until the process
 * ends.
 */
#include "icons/zq_icon_fonts.h"

#include "core/logger.h"

#include <QFontDatabase>
#include <QHash>
#include <QStringList>

// The font resources live in a static library: pull them in explicitly.
static void initIconFontResources() {
    // Q_INIT_RESOURCE declares the resource's init function where it is used, so this helper has
    // to stay outside any namespace.
    Q_INIT_RESOURCE(zq_icon_fonts);
}

namespace zq {

namespace {

const QHash<QString, QString>& families() {
    static const QHash<QString, QString> loaded = [] {
        initIconFontResources();
        QHash<QString, QString> result;
        const QStringList keys = {
            "AntDesign",          "EvilIcons",  "Feather",  "FontAwesome",
            "FontAwesome5_Solid", "Foundation", "Ionicons", "MaterialCommunityIcons",
            "MaterialIcons"};
        for (const QString& key : keys) {
            const int id = QFontDatabase::addApplicationFont(":/zq/icons/fonts/" + key + ".ttf");
            const QStringList names =
                id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
            if (names.isEmpty()) {
                Logger::named("ZQIcon").severe("Cannot load the icon font " + key.toStdString());
                continue;
            }
            result.insert(key, names.first());
        }
        return result;
    }();
    return loaded;
}

} // namespace

QString iconFontFamily(const char* key) {
    return families().value(QString::fromLatin1(key));
}

QFont iconFont(const char* key, int pixelSize) {
    QFont font(iconFontFamily(key));
    // QFont rejects pixel sizes of zero or less, so 0 or -3 becomes 1.
    font.setPixelSize(pixelSize > 0 ? pixelSize : 1);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoFontMerging | QFont::PreferAntialias));
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

} // namespace zq
