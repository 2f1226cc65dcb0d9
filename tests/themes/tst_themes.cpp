/*
 * Checks how a customer name picks a theme, how the theme model reports changes, and how button
 * settings are blended and looked up on widgets. The lookup goes from the widget through its
 * parents to the application and ends at built-in defaults, so the nearest installed settings win.
 * What is installed on qApp would outlive the test, so the lookup test removes it at the end.
 */
#include "components/zq_button_theme.h"
#include "themes/zq_button_theme_extension.h"
#include "themes/zq_theme.h"
#include "themes/zq_theme_model.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

using zq::ZQButtonThemeExtension;
using zq::ZQTheme;

Q_DECLARE_METATYPE(zq::ZQTheme)

class TstThemes : public QObject {
    Q_OBJECT
private slots:
    void forCustomer_data() {
        QTest::addColumn<QString>("customer");
        QTest::addColumn<ZQTheme>("expected");
        QTest::newRow("upper case") << "ZELV" << ZQTheme::Zelv;
        QTest::newRow("capitalised") << "Zelv" << ZQTheme::Zelv;
        QTest::newRow("lower case") << "zelv" << ZQTheme::Zelv;
        // Only case is ignored: the whole name has to match, with no trimming and no prefixes.
        QTest::newRow("leading blank") << " zelv" << ZQTheme::Default;
        QTest::newRow("trailing blank") << "zelv " << ZQTheme::Default;
        QTest::newRow("prefix only") << "zel" << ZQTheme::Default;
        QTest::newRow("longer name") << "zelvx" << ZQTheme::Default;
        QTest::newRow("the default itself") << "DEFAULT" << ZQTheme::Default;
        QTest::newRow("empty") << "" << ZQTheme::Default;
        QTest::newRow("unknown") << "ACME" << ZQTheme::Default;
        QTest::newRow("orbeck") << "orbeck" << ZQTheme::Orbeck;
        QTest::newRow("VELMO") << "VELMO" << ZQTheme::Velmo;
        QTest::newRow("Brovin") << "Brovin" << ZQTheme::Brovin;
        QTest::newRow("dOrSk") << "dOrSk" << ZQTheme::Dorsk;
        QTest::newRow("QUIVANE") << "QUIVANE" << ZQTheme::Quivane;
        QTest::newRow("fennick") << "fennick" << ZQTheme::Fennick;
        // The Kelvin sign lower-cases to a plain "k" under the Unicode mapping.
        QTest::newRow("Kelvin sign") << QString::fromUtf8("FENNIC\u212A") << ZQTheme::Fennick;
        QTest::newRow("non-ASCII name") << QString::fromUtf8("Zélv") << ZQTheme::Default;
    }
    void forCustomer() {
        QFETCH(QString, customer);
        QFETCH(ZQTheme, expected);
        QCOMPARE(zq::forCustomer(customer.toStdString()), expected);
    }

    void textFormAndOrder() {
        // A new theme needs a name here and a higher loop bound, and its enum value has to equal
        // its index in kZQThemes.
        const char* names[] = {"Default", "Brovin", "Dorsk",   "Quivane",
                               "Orbeck",  "Velmo",  "Fennick", "Zelv"};
        for (int i = 0; i < 8; ++i) {
            const ZQTheme theme = zq::kZQThemes[std::size_t(i)];
            QCOMPARE(int(theme), i);
            QCOMPARE(zq::toText(theme), std::string("ZQTheme.") + names[i]);
        }
    }

    void themeModelNotifiesOnChangeOnly() {
        zq::ZQThemeModel model;
        QCOMPARE(model.theme(), ZQTheme::Default);
        QList<ZQTheme> seen;
        model.addListener([&] { seen << model.theme(); });
        model.setTheme(ZQTheme::Zelv);
        model.setTheme(ZQTheme::Zelv);
        model.setTheme(ZQTheme::Default);
        // Three calls give two entries: the second Zelv changes nothing, so it is not reported.
        QCOMPARE(seen, (QList<ZQTheme>{ZQTheme::Zelv, ZQTheme::Default}));
    }

    void buttonExtensionValues() {
        const ZQButtonThemeExtension defaults;
        QVERIFY(defaults.showIcon());
        QCOMPARE(defaults.gap(), 15.0);

        // copyWith() keeps what is not given: here the gap stays 15, and below nullopt keeps the
        // icon flag while the gap becomes 4.
        const ZQButtonThemeExtension changed = defaults.copyWith(false);
        QVERIFY(!changed.showIcon());
        QCOMPARE(changed.gap(), 15.0);
        QCOMPARE(defaults.copyWith(std::nullopt, 4.0), ZQButtonThemeExtension(true, 4));

        const ZQButtonThemeExtension to(false, 5);
        QCOMPARE(defaults.lerp(to, 0), defaults);
        // The gap moves linearly, 15 + (5 - 15) * 0.25 = 12.5, while the flag cannot be blended
        // and still has the start value; at 0.5 it has switched to the end value.
        QCOMPARE(defaults.lerp(to, 0.25), ZQButtonThemeExtension(true, 12.5));
        QCOMPARE(defaults.lerp(to, 0.5), ZQButtonThemeExtension(false, 10));
        QCOMPARE(defaults.lerp(to, 1), to);
    }

    void buttonExtensionLookup() {
        QWidget outer;
        auto* middle = new QWidget(&outer);
        auto* inner = new QWidget(middle);

        // themeExtension() finds nothing when nothing is installed, whereas buttonThemeOf() falls
        // back to the defaults, also for a null widget.
        QVERIFY(!zq::themeExtension<ZQButtonThemeExtension>(inner));
        QCOMPARE(zq::buttonThemeOf(inner), ZQButtonThemeExtension(true, 15));
        QCOMPARE(zq::buttonThemeOf(nullptr), ZQButtonThemeExtension(true, 15));

        zq::installThemeExtension(qApp, ZQButtonThemeExtension(false, 3));
        QCOMPARE(zq::buttonThemeOf(inner), ZQButtonThemeExtension(false, 3));
        zq::installThemeExtension(middle, ZQButtonThemeExtension(true, 8));
        QCOMPARE(zq::buttonThemeOf(inner), ZQButtonThemeExtension(true, 8));
        // The lookup only goes up: what is on middle does not reach its parent, which still gets
        // the application's settings.
        QCOMPARE(zq::buttonThemeOf(&outer), ZQButtonThemeExtension(false, 3));

        zq::removeThemeExtension<ZQButtonThemeExtension>(middle);
        zq::removeThemeExtension<ZQButtonThemeExtension>(qApp);
        QVERIFY(!zq::themeExtension<ZQButtonThemeExtension>(inner));
    }
};

// Widgets and qApp need a QApplication, so QTEST_GUILESS_MAIN would not do here.
QTEST_MAIN(TstThemes)
#include "tst_themes.moc"
