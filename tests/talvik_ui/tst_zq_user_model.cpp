/*
 * Checks what ZQUserModel adds to the API model: setting a customer name first notifies the
 * listeners and then updates the theme, even when the name is the same. One test overrides the
 * theme step to record the order; the other uses the real step and checks the text form.
 */
#include "core/service_registry.h"
#include "talvik_ui/core/models/zq_user_model.h"
#include "themes/zq_theme_model.h"

#include <QTest>

namespace {

class RecordingUserModel : public talvik::ui::ZQUserModel {
public:
    // Must be set before the customer name is, because doUpdateCustomerTheme() writes through it.
    QStringList* log = nullptr;

protected:
    void doUpdateCustomerTheme() override {
        *log << "theme:" + QString::fromStdString(customerName());
    }
};

} // namespace

class TestZQUserModel : public QObject {
    Q_OBJECT
private slots:
    void customerNameNotifiesOnceThenUpdatesTheTheme() {
        RecordingUserModel model;
        QStringList log;
        model.log = &log;
        model.addListener([&] { log << "notified"; });
        talvik::ZQApiUserModel& base = model; // every caller reaches the override
        base.setCustomerName("ZELV");
        base.setCustomerName("ZELV");
        QCOMPARE(log, (QStringList{"notified", "theme:ZELV", "notified", "theme:ZELV"}));
        base.setUserName("x");
        QCOMPARE(log.size(), 5); // other setters only notify
    }

    void sharesTheApiModelsTextForm() {
        // Setting the customer name hands its theme to the registered theme model.
        zq::ServiceRegistry::instance().resetForTesting();
        zq::ServiceRegistry::instance().registerSingleton(std::make_shared<zq::ZQThemeModel>());
        talvik::ui::ZQUserModel model;
        model.setCustomerName("ZELV");
        // A customer name alone does not make the model non-empty.
        QVERIFY(model.isEmpty());
        QVERIFY(model.toString().starts_with("<ZQApiUserModel(version=0,\n"));
        QVERIFY(model.toString().find("customerName=ZELV,\n") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestZQUserModel)
#include "tst_zq_user_model.moc"
