/*
 * Pins the icon tables: which value has which name, font row and Lucide drawing, and whether the
 * bundled fonts and SVG texts behind them can be drawn. The checks walk allIcons() or find a value
 * with byName(), then compare what the zq lookup functions return with literals written here. The
 * counts depend on each other: 107 toolkit, 118 collection and 77 maker rows make up the 302
 * values, and 205 of those values share 184 drawings. Adding, removing or moving a value therefore
 * means changing several expectations together. The test class holds no state, so no test relies
 * on another having run.
 */
#include "icons/zq_icon_data.h"
#include "icons/zq_icon_fonts.h"
#include "icons/zq_icons.h"
#include "icons/zq_lucide_icons_svg.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QRawFont>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTest>
#include <set>

using zq::ZQIconFontSource;
using zq::ZQIcons;

// Column types for addColumn and QFETCH must be known to Qt's meta-type system. The macro has to
// stand at global scope, which is why these lines come before the anonymous namespace and use
// qualified names.
Q_DECLARE_METATYPE(zq::ZQIcons)
Q_DECLARE_METATYPE(zq::ZQIconFontSource)

namespace {

// Builds the values by casting 0 to kZQIconsCount - 1, so it relies on the enumerators being
// contiguous and starting at zero. The list is in declaration order, and tests that collect names
// from it expect them in that order.
QList<ZQIcons> allIcons() {
    QList<ZQIcons> all;
    for (std::size_t i = 0; i < zq::kZQIconsCount; ++i)
        all << ZQIcons(int(i));
    return all;
}

// Linear search by the table's own name, not the C++ enumerator: the value export_ is found as
// "export".
ZQIcons byName(const QString& name) {
    for (ZQIcons icon : allIcons())
        if (name == zq::iconName(icon))
            return icon;
    // An unknown name is a mistake in the test data, so the whole run aborts here. qFatal does not
    // return, which is why no value is needed after it.
    qFatal("no icon named %s", qPrintable(name));
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the rows for the slot
// with the same name before it, and QFETCH must name a column with exactly the type given to
// addColumn.
class TstIconTables : public QObject {
    Q_OBJECT
private slots:
    // Samples both ends and some positions between them. An enumerator inserted or removed shifts
    // the ones after it, so the row for the last value, 301, catches a shift that starts anywhere
    // earlier.
    void namesInDeclarationOrder_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::newRow("first") << 0 << "ZQIcons.compose";
        QTest::newRow("abc") << 1 << "ZQIcons.abc";
        QTest::newRow("application") << 18 << "ZQIcons.application";
        QTest::newRow("dropDown") << 76 << "ZQIcons.dropDown";
        QTest::newRow("export") << 82 << "ZQIcons.export";
        QTest::newRow("import") << 138 << "ZQIcons.import";
        QTest::newRow("last") << 301 << "ZQIcons.zoomToggle";
    }
    void namesInDeclarationOrder() {
        QFETCH(int, index);
        QFETCH(QString, text);
        // Ties the count to the last index: 302 values numbered from 0 end at 301. The loops over
        // allIcons() stop at this count, so a wrong count would make them skip values or cast
        // numbers that have no enumerator.
        QCOMPARE(zq::kZQIconsCount, std::size_t(302));
        QCOMPARE(QString::fromStdString(zq::toText(ZQIcons(index))), text);
    }

    // Checks the link between C++ enumerators and table positions, which the index-based test
    // cannot see because it casts plain numbers. "export" is a C++ keyword, so the enumerator
    // carries an underscore that its name in the table must not have.
    void enumeratorsMatchTheirNames() {
        QCOMPARE(int(ZQIcons::dropDown), 76);
        QCOMPARE(int(ZQIcons::export_), 82);
        QCOMPARE(zq::iconName(ZQIcons::export_), "export");
        QCOMPARE(int(ZQIcons::zoomToggle), 301);
        // Storing std::string compares the characters and not the pointers, so two values with the
        // same name would leave fewer than 302 entries. byName() needs this uniqueness, as it
        // returns the first match.
        std::set<std::string> names;
        for (ZQIcons icon : allIcons())
            names.insert(zq::iconName(icon));
        QCOMPARE(names.size(), std::size_t(302));
    }

    // Hand-picked rows that cover the three font sources, several families and both mirrored
    // states. Code points carry the u suffix because the column type is uint and the streamed
    // literal must match it.
    void tellingRows_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("family");
        QTest::addColumn<uint>("codePoint");
        QTest::addColumn<ZQIconFontSource>("source");
        QTest::addColumn<bool>("mirrored");
        const auto T = ZQIconFontSource::Toolkit;
        const auto M = ZQIconFontSource::Maker;
        const auto V = ZQIconFontSource::VectorIcons;
        QTest::newRow("compose") << "compose"
                                 << "Foundation" << 0xF1A2u << V << false;
        // This code point lies above 0xFFFF, so it does not fit in one 16-bit QChar. The row would
        // show a table that cuts code points down to 16 bits.
        QTest::newRow("abc") << "abc"
                             << "MaterialIcons" << 0xF05B1u << T << false;
        QTest::newRow("add") << "add"
                             << "MaterialIcons" << 0xEE47u << T << false;
        QTest::newRow("anchorCenterBottom") << "anchorCenterBottom"
                                            << "ZUDarodudozoVudur" << 0xF101u << M << false;
        QTest::newRow("application") << "application"
                                     << "FontAwesome" << 0xF013u << V << false;
        QTest::newRow("arrowLeft") << "arrowLeft"
                                   << "MaterialIcons" << 0xEE85u << T << true;
        QTest::newRow("dropDown") << "dropDown"
                                  << "MaterialIcons" << 0xEE8Au << T << false;
        QTest::newRow("gear") << "gear"
                              << "EvilIcons" << 0xF118u << V << false;
        QTest::newRow("key") << "key"
                             << "FontAwesome5_Solid" << 0xF084u << V << false;
        QTest::newRow("keyEnter") << "keyEnter"
                                  << "AntDesign" << 0xE6A0u << V << false;
        QTest::newRow("typeSingleSided") << "typeSingleSided"
                                         << "ZUDarodudozoVudur" << 0xF14Du << M << false;
    }
    void tellingRows() {
        QFETCH(QString, name);
        QFETCH(QString, family);
        QFETCH(uint, codePoint);
        QFETCH(ZQIconFontSource, source);
        QFETCH(bool, mirrored);
        // Binding by reference avoids copying the row. byName() has already stopped the run if the
        // name is unknown, so the lookup here gets a real value.
        const zq::ZQIconData& row = zq::iconData(byName(name));
        QCOMPARE(QString(row.fontFamily), family);
        QCOMPARE(uint(row.codePoint), codePoint);
        QCOMPARE(row.fontSource, source);
        QCOMPARE(row.mirrored, mirrored);
    }

    // The maker's font numbers its glyphs without gaps from 0xF101, so the position in this list
    // gives the code point. "bleed" is entry 15 and must be 0xF110; the last entry, 76, must be
    // 0xF14D. The order is not plainly alphabetical: "distributionBlackColumns" comes before
    // "distributionBlack". Sorting the list would break the test.
    void makerFontRun() {
        const QStringList run = {"anchorCenterBottom",
                                 "anchorCenterCenter",
                                 "anchorCenterTop",
                                 "anchorHCenter",
                                 "anchorHLeft",
                                 "anchorHRight",
                                 "anchorLeftBottom",
                                 "anchorLeftCenter",
                                 "anchorLeftTop",
                                 "anchorRightBottom",
                                 "anchorRightCenter",
                                 "anchorRightTop",
                                 "anchorVBottom",
                                 "anchorVCenter",
                                 "anchorVTop",
                                 "bleed",
                                 "cropmarksOff",
                                 "cropmarksOn",
                                 "distributionBlackColumns",
                                 "distributionBlackRows",
                                 "distributionBlack",
                                 "distributionColumns",
                                 "distributionRows",
                                 "distribution",
                                 "facingHeadToFoot",
                                 "facingHeadToHead",
                                 "facingSideBySide",
                                 "facingWideHeadToFoot",
                                 "facingWideHeadToHead",
                                 "facingWideSideBySide",
                                 "flowdirectionHorizontal",
                                 "flowdirectionVertical",
                                 "flowstartBottomLeft",
                                 "flowstartBottomRight",
                                 "flowstartGridBottomLeft",
                                 "flowstartGridBottomRight",
                                 "flowstartGridTopLeft",
                                 "flowstartGridTopRight",
                                 "flowstartTopLeft",
                                 "flowstartTopRight",
                                 "impositionBottom",
                                 "impositionCenterBottom",
                                 "impositionCenterCenter",
                                 "impositionCenterTop",
                                 "impositionCenter",
                                 "impositionLeftBottom",
                                 "impositionLeftCenter",
                                 "impositionLeftTop",
                                 "impositionLeft",
                                 "impositionRightBottom",
                                 "impositionRightCenter",
                                 "impositionRightTop",
                                 "impositionRight",
                                 "impositionTop",
                                 "interspaceHorizontal",
                                 "interspaceVertical",
                                 "interspace",
                                 "locationBigLeftRight",
                                 "locationBigTopBottom",
                                 "locationLeftRight",
                                 "locationLightLeftRight",
                                 "locationLightNone",
                                 "locationLightTopBottom",
                                 "locationNone",
                                 "locationTopBottom",
                                 "orientateEast",
                                 "orientateNorth",
                                 "orientateSouth",
                                 "orientateWest",
                                 "pageboxesNo",
                                 "pageboxes",
                                 "positionLandscape",
                                 "positionPortrait",
                                 "rotateLeft",
                                 "rotateRight",
                                 "typeDoubleSided",
                                 "typeSingleSided"};
        // The loop below only checks names that are in the list, so a name dropped from its end
        // would go unnoticed without this count.
        QCOMPARE(run.size(), 77);
        for (int i = 0; i < run.size(); ++i) {
            const ZQIcons icon = byName(run[i]);
            const zq::ZQIconData& row = zq::iconData(icon);
            QCOMPARE(QString(row.fontFamily), QString("ZUDarodudozoVudur"));
            QCOMPARE(uint(row.codePoint), 0xF101u + uint(i));
            QCOMPARE(row.fontSource, ZQIconFontSource::Maker);
            // None of these values has a Lucide drawing, which leaves the glyph as their only
            // picture.
            QVERIFY2(!zq::lucideSvgFor(icon), qPrintable(run[i]));
        }
        // No other value uses the maker's font.
        int makerRows = 0;
        // Adds the comparison result, 0 or 1, for each value. With 77 listed names already
        // confirmed, a total of 77 proves that the list is complete.
        for (ZQIcons icon : allIcons())
            makerRows += QString(zq::iconData(icon).fontFamily) == "ZUDarodudozoVudur";
        QCOMPARE(makerRows, 77);
    }

    // Counts rows per family, apart for each source, because "MaterialIcons" occurs in both: 107
    // toolkit rows and 22 collection rows. A single map would add them to 129 and hide a row that
    // moved from one source to the other.
    void rowsPerSourceAndFamily() {
        QMap<QString, int> toolkit, collection;
        for (ZQIcons icon : allIcons()) {
            const zq::ZQIconData& row = zq::iconData(icon);
            // Maker rows match neither branch and are left out, since makerFontRun() counts them.
            // QMap's operator[] starts a missing family at 0, so the first increment gives 1.
            if (row.fontSource == ZQIconFontSource::Toolkit)
                ++toolkit[row.fontFamily];
            else if (row.fontSource == ZQIconFontSource::VectorIcons)
                ++collection[row.fontFamily];
        }
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        QCOMPARE(toolkit, (QMap<QString, int>{{"MaterialIcons", 107}}));
        // These nine families add up to 118 rows. A family that is missing here but present in the
        // table fails the comparison too, because whole maps are compared and not single entries.
        const QMap<QString, int> expected = {{"MaterialIcons", 22}, {"MaterialCommunityIcons", 51},
                                             {"Feather", 26},       {"FontAwesome", 8},
                                             {"Ionicons", 5},       {"Foundation", 2},
                                             {"AntDesign", 2},      {"FontAwesome5_Solid", 1},
                                             {"EvilIcons", 1}};
        QCOMPARE(collection, expected);
    }

    // Collects the mirrored names in declaration order and compares the whole list, so both a
    // missing flag and an extra one fail. The expected names must stay in enum order.
    void mirroredRows() {
        QStringList mirrored;
        for (ZQIcons icon : allIcons())
            if (zq::iconData(icon).mirrored)
                mirrored << zq::iconName(icon);
        QCOMPARE(mirrored,
                 (QStringList{"arrowLeft", "arrowRight", "list", "metadata", "moveOneRight", "next",
                              "previous", "redo", "undo", "viewTable"}));
    }

    // Checks the mapping from values to drawings in both directions. 205 values reach 184 distinct
    // rows, and the table holds 184 rows, so no drawing is left without a value. The surplus of 21
    // comes from the shared drawings: 19 have two users and one has three, giving 19 + 2.
    void svgTableCoverage() {
        int covered = 0;
        std::set<const zq::ZQLucideIconsSvg*> rows;
        for (ZQIcons icon : allIcons())
            if (const auto* row = zq::lucideSvgFor(icon)) {
                ++covered;
                rows.insert(row);
            }
        QCOMPARE(covered, 205);
        QCOMPARE(rows.size(), std::size_t(184));
        QCOMPARE(zq::lucideIconRows().size(), std::size_t(184));
        // Compares addresses, not contents: looking a row up by name must lead to the same object
        // that the value lookup returned. A duplicate name in the table would break this for one
        // of the two rows.
        for (const auto* row : rows)
            QVERIFY(zq::lucideIconRow(row->name) == row);
    }

    // Picks values whose Lucide name differs from their own, where matching by name would go
    // wrong, along with values that have no drawing. "circle" belongs to the second group although
    // a drawing called "circle" exists: its users are radioButtonUnchecked and shapeCircle.
    void svgRowOfValue_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("lucide");
        QTest::newRow("compose") << "compose"
                                 << "puzzle";
        QTest::newRow("add") << "add"
                             << "square-plus";
        QTest::newRow("formatAlignLeft") << "formatAlignLeft"
                                         << "text-align-start";
        QTest::newRow("help") << "help"
                              << "circle-question-mark";
        QTest::newRow("warning") << "warning"
                                 << "file-exclamation-point";
        QTest::newRow("zoomToggle") << "zoomToggle"
                                    << "shrink";
        QTest::newRow("dropDown") << "dropDown"
                                  << "";
        QTest::newRow("abc") << "abc"
                             << "";
        QTest::newRow("gear") << "gear"
                              << "";
        QTest::newRow("circle") << "circle"
                                << "";
    }
    void svgRowOfValue() {
        QFETCH(QString, name);
        QFETCH(QString, lucide);
        const auto* row = zq::lucideSvgFor(byName(name));
        // A null row means the value has no drawing. It is turned into an empty QString first, so
        // both cases can be compared as text without dereferencing null.
        QCOMPARE(row ? QString(row->name) : QString(), lucide);
    }

    // Lists each drawing that serves several values. The names in a row must be in declaration
    // order, because sharedDrawings() collects them by walking the enum.
    void sharedDrawings_data() {
        QTest::addColumn<QString>("lucide");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("wrench") << "wrench" << QStringList{"settings", "tool", "userSettings"};
        QTest::newRow("arrow-right") << "arrow-right" << QStringList{"arrowRight", "lineEast"};
        QTest::newRow("messages-square")
            << "messages-square" << QStringList{"chatMessage", "messages"};
        QTest::newRow("x") << "x" << QStringList{"clear", "close"};
        QTest::newRow("arrow-right-from-line")
            << "arrow-right-from-line" << QStringList{"contract", "offsetLeft"};
        QTest::newRow("pencil") << "pencil" << QStringList{"create", "edit"};
        QTest::newRow("circle-minus")
            << "circle-minus" << QStringList{"decrement", "valueSubtract"};
        QTest::newRow("landmark") << "landmark" << QStringList{"dna", "history"};
        QTest::newRow("file") << "file" << QStringList{"file", "shapePage"};
        QTest::newRow("camera") << "camera" << QStringList{"image", "imagebank"};
        QTest::newRow("arrow-left-right")
            << "arrow-left-right" << QStringList{"importExport", "swap"};
        QTest::newRow("circle-plus") << "circle-plus" << QStringList{"increment", "valueAdd"};
        QTest::newRow("thumbs-up") << "thumbs-up" << QStringList{"ok", "validate"};
        QTest::newRow("circle-dot")
            << "circle-dot" << QStringList{"radioButtonChecked", "shapeBlank"};
        QTest::newRow("circle") << "circle" << QStringList{"radioButtonUnchecked", "shapeCircle"};
        QTest::newRow("refresh-ccw-dot")
            << "refresh-ccw-dot" << QStringList{"reformat", "updateScripts"};
        QTest::newRow("server") << "server" << QStringList{"server", "webServer"};
        QTest::newRow("square-dot")
            << "square-dot" << QStringList{"shapeContainer", "shapePlaceholder"};
        QTest::newRow("image") << "image" << QStringList{"shapeImage", "viewPreview"};
        QTest::newRow("shopping-cart")
            << "shopping-cart" << QStringList{"shoppingCart", "shoppingCartAdd"};
    }
    void sharedDrawings() {
        QFETCH(QString, lucide);
        QFETCH(QStringList, values);
        const auto* row = zq::lucideIconRow(lucide.toStdString());
        // Must come before the loop. With a null row the comparison there would match the 97
        // values that have no drawing, and the failure would point at the wrong cause.
        QVERIFY(row);
        QStringList users;
        for (ZQIcons icon : allIcons())
            if (zq::lucideSvgFor(icon) == row)
                users << zq::iconName(icon);
        QCOMPARE(users, values);
    }

    // Completes sharedDrawings(): that test proves the 20 listed drawings have the stated users,
    // and this count proves that no other drawing is shared.
    void exactlyTwentyRowsAreShared() {
        QMap<const zq::ZQLucideIconsSvg*, int> users;
        for (ZQIcons icon : allIcons())
            if (const auto* row = zq::lucideSvgFor(icon))
                ++users[row];
        int shared = 0;
        // Iterating a QMap yields its values, here the number of users per row. A drawing with
        // three users, such as "wrench", still counts once.
        for (int n : users)
            shared += n > 1;
        QCOMPARE(shared, 20);
    }

    void svgTextForm() {
        // The exact opening tag expected in each drawing, down to line breaks and attribute order.
        // The comparison is by text, so a harmless change of layout in the SVG table fails as
        // well.
        const QString head = "<svg\n"
                             "  xmlns=\"http://www.w3.org/2000/svg\"\n"
                             "  width=\"24\"\n"
                             "  height=\"24\"\n"
                             "  viewBox=\"0 0 24 24\"\n"
                             "  fill=\"none\"\n"
                             "  stroke=\"#000000\"\n"
                             "  stroke-width=\"2\"\n"
                             "  stroke-linecap=\"round\"\n"
                             "  stroke-linejoin=\"round\"\n"
                             ">\n";
        // Accepts one self-closing shape per line, indented by two spaces. Excluding angle
        // brackets from the attributes rules out nested tags and two elements on one line.
        static const QRegularExpression element(
            R"(^  <(path|rect|circle|line|polyline|polygon|ellipse) [^<>\n]* />$)");
        static const QRegularExpression lucideName("^[a-z0-9]+(-[a-z0-9]+)*$");
        for (const auto& row : zq::lucideIconRows()) {
            const QString name = row.name;
            const QString svg = QString::fromUtf8(row.svg);
            QVERIFY2(lucideName.match(name).hasMatch(), qPrintable(name));
            QVERIFY2(svg.startsWith(head), qPrintable(name));
            QVERIFY2(svg.endsWith("\n</svg>\n"), qPrintable(name));
            // The opening tag already holds this one occurrence, so no element may repeat it.
            // ZQSvgIcon::withStrokeWidth() replaces only the first match, and a second one would
            // keep its old width.
            QCOMPARE(svg.count("stroke-width=\"2\""), 1);
            // Cuts off the head and the seven characters of the closing tag with its newline. The
            // newline after the last element remains and would give an empty last part, which
            // SkipEmptyParts drops.
            const QStringList body =
                svg.mid(head.size(), svg.size() - head.size() - 7).split('\n', Qt::SkipEmptyParts);
            QVERIFY2(!body.isEmpty(), qPrintable(name));
            for (const QString& line : body)
                QVERIFY2(element.match(line).hasMatch(), qPrintable(name + ": " + line));
            // The QByteArray matters: QSvgRenderer parses a byte array as SVG contents but takes a
            // QString as a file name.
            QSvgRenderer renderer(QByteArray(row.svg));
            QVERIFY2(renderer.isValid(), qPrintable(name));
            QCOMPARE(renderer.defaultSize(), QSize(24, 24));
        }
    }

    // Known Lucide drawings, to tell the real public drawings from stand-ins.
    void realLucideDrawings_data() {
        // Spells out a few drawings element by element. The other tests would accept any
        // well-formed shapes under the right name.
        QTest::addColumn<QString>("lucide");
        QTest::addColumn<QString>("elements");
        QTest::newRow("square-plus")
            << "square-plus"
            << "  <rect width=\"18\" height=\"18\" x=\"3\" y=\"3\" rx=\"2\" />\n"
               "  <path d=\"M8 12h8\" />\n"
               "  <path d=\"M12 8v8\" />\n";
        QTest::newRow("x") << "x"
                           << "  <path d=\"M18 6 6 18\" />\n"
                              "  <path d=\"m6 6 12 12\" />\n";
        QTest::newRow("check") << "check"
                               << "  <path d=\"M20 6 9 17l-5-5\" />\n";
    }
    void realLucideDrawings() {
        QFETCH(QString, lucide);
        QFETCH(QString, elements);
        const auto* row = zq::lucideIconRow(lucide.toStdString());
        QVERIFY(row);
        // Compares the end of the text, from the elements to the closing tag, as svgTextForm()
        // already covers the head. On failure the whole SVG is printed.
        QVERIFY2(QString(row->svg).endsWith(">\n" + elements + "</svg>\n"), row->svg);
    }

    // Every value can be drawn: its glyph is in the bundled font that draws it.
    void everyGlyphIsBundled() {
        for (ZQIcons icon : allIcons()) {
            // iconGlyph() says what is really painted, while iconData() holds the table row. The
            // two are only required to agree for collection rows, so this test has to follow the
            // glyph.
            const zq::ZQIconGlyph& glyph = zq::iconGlyph(icon);
            const QString family = zq::iconFontFamily(glyph.font);
            QVERIFY2(!family.isEmpty(), glyph.font);
            const QRawFont raw = QRawFont::fromFont(zq::iconFont(glyph.font, 24));
            QVERIFY2(raw.isValid(), glyph.font);
            // Qt silently substitutes another font when a family is not available. Comparing the
            // name of the font it loaded shows such a substitution, which could otherwise pass the
            // glyph check by luck.
            QCOMPARE(raw.familyName(), family);
            // Passing uint selects the overload for full code points; the QChar overload could not
            // express one above 0xFFFF.
            QVERIFY2(raw.supportsCharacter(uint(glyph.codePoint)), zq::iconName(icon));
        }
    }

    // Rows of the collection are drawn with exactly their own glyph.
    void collectionRowsDrawTheirOwnGlyph() {
        for (ZQIcons icon : allIcons()) {
            const zq::ZQIconData& row = zq::iconData(icon);
            // Toolkit and maker rows are skipped, since their glyph may come from a font other
            // than the one named in the row.
            if (row.fontSource != ZQIconFontSource::VectorIcons)
                continue;
            QCOMPARE(QString(zq::iconGlyph(icon).font), QString(row.fontFamily));
            QCOMPARE(zq::iconGlyph(icon).codePoint, row.codePoint);
        }
    }
};

// Creates the application object before the tests run, which the font calls need. The moc include
// below supplies the meta-object code, because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TstIconTables)
#include "tst_icon_tables.moc"
