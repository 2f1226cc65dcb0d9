/*
 * Checks the user model through its setters, group sets, text form and listeners. Two tests
 * compare the whole text form with a literal, so a changed field name, order or line break fails
 * them; the session id is kept out of that text. The data-driven tests pin which user ids count as
 * empty and run the string setters through the same steps with a counting listener. Every test
 * builds its own model, so none depends on another.
 */
#include "talvik_api/models/zq_api_user_model.h"

#include <QTest>

using talvik::ZQApiUserModel;
using Setter = void (ZQApiUserModel::*)(std::string);
// Lets the member pointer travel through QVariant, which the test table needs for a column of
// setters.
Q_DECLARE_METATYPE(Setter)

class TestZQApiUserModel : public QObject {
    Q_OBJECT
private slots:
    void newModelTextForm() {
        ZQApiUserModel model;
        QVERIFY(model.isEmpty());
        QCOMPARE(model.toString(), std::string("<ZQApiUserModel(version=0,\n"
                                               "userName=,\n"
                                               "userId=,\n"
                                               "customerId=,\n"
                                               "customerName=,\n"
                                               "realCustomerId=,\n"
                                               "realCustomerName=,\n"
                                               "userGroups={},\n"
                                               "effectiveUserGroups={},\n"
                                               "prettyUserGroups={})"));
    }

    void filledModelTextForm() {
        ZQApiUserModel model;
        model.setUserName("op erator");
        model.setUserId("u-1");
        model.setCustomerId("c-1");
        model.setCustomerName("ZELV");
        model.setRealCustomerId("rc-1");
        model.setRealCustomerName("<Zelv>");
        // Insertion order is kept and a repeated value adds nothing: b, a, b gives {b, a}.
        model.userGroups().insert("b");
        model.userGroups().insert("a");
        model.userGroups().insert("b");
        model.effectiveUserGroups().insert("x");
        model.prettyUserGroups().insert("Admins");
        model.prettyUserGroups().insert("Users");
        const std::string before = model.toString();
        QCOMPARE(before, std::string("<ZQApiUserModel(version=0,\n"
                                     "userName=op erator,\n"
                                     "userId=u-1,\n"
                                     "customerId=c-1,\n"
                                     "customerName=ZELV,\n"
                                     "realCustomerId=rc-1,\n"
                                     "realCustomerName=<Zelv>,\n"
                                     "userGroups={b, a},\n"
                                     "effectiveUserGroups={x},\n"
                                     "prettyUserGroups={Admins, Users})"));
        model.setSessionId("secret-session");
        QCOMPARE(model.sessionId(), std::string("secret-session"));
        QCOMPARE(model.toString(), before); // the session id never shows
    }

    void isEmpty_data() {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<bool>("empty");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("spaces only") << "   " << true;
        QTest::newRow("tabs and line breaks") << "\t\n " << true;
        // In UTF-8 this is the two bytes C2 A0, so a check byte by byte for ASCII blanks would
        // call the id non-empty.
        QTest::newRow("no-break space") << QString::fromUtf16(u"\u00a0") << true;
        QTest::newRow("one letter") << "x" << false;
        QTest::newRow("letter in spaces") << "  7  " << false;
    }
    void isEmpty() {
        QFETCH(QString, userId);
        QFETCH(bool, empty);
        ZQApiUserModel model;
        model.setUserId(userId.toStdString());
        QCOMPARE(model.isEmpty(), empty);
        QCOMPARE(model.isNotEmpty(), !empty);
    }

    // The setters share one signature, so one test body serves them; a further setter of that kind
    // needs only a row here.
    void everySetterNotifiesEvenForTheSameValue_data() {
        QTest::addColumn<Setter>("setter");
        QTest::newRow("userName") << &ZQApiUserModel::setUserName;
        QTest::newRow("userId") << &ZQApiUserModel::setUserId;
        QTest::newRow("customerId") << &ZQApiUserModel::setCustomerId;
        QTest::newRow("customerName") << &ZQApiUserModel::setCustomerName;
        QTest::newRow("sessionId") << &ZQApiUserModel::setSessionId;
        QTest::newRow("realCustomerName") << &ZQApiUserModel::setRealCustomerName;
        QTest::newRow("realCustomerId") << &ZQApiUserModel::setRealCustomerId;
    }
    void everySetterNotifiesEvenForTheSameValue() {
        QFETCH(Setter, setter);
        ZQApiUserModel model;
        int calls = 0;
        model.addListener([&] { ++calls; });
        (model.*setter)("value");
        QCOMPARE(calls, 1);
        (model.*setter)("value");
        // The old value is not compared: the second call with "value" counts again, so listeners
        // must expect calls without a change.
        QCOMPARE(calls, 2);
        (model.*setter)("");
        QCOMPARE(calls, 3);
    }

    void listenersSeeTheNewValue() {
        ZQApiUserModel model;
        std::string seen;
        // The listener reads the model itself, so the value has to be stored before the listeners
        // are called.
        model.addListener([&] { seen = model.userName(); });
        model.setUserName("operator");
        QCOMPARE(seen, std::string("operator"));
    }
};

QTEST_GUILESS_MAIN(TestZQApiUserModel)
#include "tst_zq_api_user_model.moc"
