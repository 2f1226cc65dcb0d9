/*
 * Checks the path from a customer name set on the user model to the theme held by the registered
 * theme model. The user model finds the theme model through the process-wide registry, which is
 * emptied before and after each test, so a test that needs a theme model registers one itself. The
 * name is stored first, then the listeners are notified, and the theme changes last. That order
 * also decides what remains when no theme model is registered.
 */
#include "core/errors.h"
#include "core/service_registry.h"
#include "talvik_ui/core/models/zq_user_model.h"
#include "themes/zq_theme_model.h"

#include <QTest>

using talvik::ui::ZQUserModel;
using zq::ZQTheme;
using zq::ZQThemeModel;

Q_DECLARE_METATYPE(zq::ZQTheme)

class TstUserModelTheme : public QObject {
    Q_OBJECT
private slots:
    void init() { zq::ServiceRegistry::instance().resetForTesting(); }
    void cleanup() { zq::ServiceRegistry::instance().resetForTesting(); }

    void setterHandsTheCustomersTheme_data() {
        QTest::addColumn<ZQTheme>("before");
        QTest::addColumn<QString>("customer");
        QTest::addColumn<ZQTheme>("expected");
        QTest::newRow("own theme") << ZQTheme::Default << "ZELV" << ZQTheme::Zelv;
        QTest::newRow("other customer") << ZQTheme::Zelv << "Orbeck" << ZQTheme::Orbeck;
        QTest::newRow("unknown customer") << ZQTheme::Zelv << "ACME" << ZQTheme::Default;
        // An empty name matches no customer, so the theme left by an earlier customer falls back
        // to the default.
        QTest::newRow("empty name") << ZQTheme::Velmo << "" << ZQTheme::Default;
    }
    void setterHandsTheCustomersTheme() {
        QFETCH(ZQTheme, before);
        QFETCH(QString, customer);
        QFETCH(ZQTheme, expected);
        auto themes = std::make_shared<ZQThemeModel>(before);
        zq::ServiceRegistry::instance().registerSingleton(themes);

        ZQUserModel user;
        QStringList events;
        QList<ZQTheme> themeWhenNotified;
        user.addListener([&] {
            events << "user";
            themeWhenNotified << themes->theme();
        });
        themes->addListener([&] { events << "theme"; });

        user.setCustomerName(customer.toStdString());

        QCOMPARE(user.customerName(), customer.toStdString());
        QCOMPARE(themes->theme(), expected);
        // The user model's listeners hear once, before the theme changes.
        QCOMPARE(themeWhenNotified, QList<ZQTheme>{before});
        QStringList order{"user"};
        // The theme model stays silent when the theme is unchanged, so a row with equal before and
        // expected values would log just "user".
        if (expected != before)
            order << "theme";
        QCOMPARE(events, order);
    }

    void setterWithoutThemeModelFailsAfterNotifying() {
        ZQUserModel user;
        int notified = 0;
        user.addListener([&] { ++notified; });
        try {
            user.setCustomerName("Zelv");
            QFAIL("setting the customer name without a theme model must fail");
        } catch (const zq::NotRegisteredError& e) {
            QVERIFY2(QString(e.what()).contains("ZQThemeModel"), e.what());
        }
        // The failure comes after the name is stored and the notice sent, and neither is rolled
        // back.
        QCOMPARE(user.customerName(), std::string("Zelv"));
        QCOMPARE(notified, 1);
    }

    void otherSettersNeedNoThemeModel() {
        ZQUserModel user;
        user.setUserName("anna");
        user.setSessionId("s-1");
        QCOMPARE(user.userName(), std::string("anna"));
        QVERIFY(user.toString().starts_with("<ZQApiUserModel("));
    }
};

QTEST_GUILESS_MAIN(TstUserModelTheme)
#include "tst_user_model_theme.moc"
