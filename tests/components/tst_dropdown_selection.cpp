/*
 * Drives a drop-down field and the menu it opens with mouse and key events, and checks the value,
 * the reported changes, the focus look, the menu's place, the accessibility data and the colours.
 * Apart from the check of the mode's text, each test starts with build(), opens the list, then
 * looks up the Route below the window and the dialog below the Route. Reports from the field
 * collect in m_changes, which is emptied before each test. Opening and closing take turns of the
 * event loop, so tests end the opening animation by hand and use the QTRY macros for what settles
 * later.
 */
#include "components/dropdown_selection.h"
#include "components/zq_disabled.h"
#include "components/zq_icon_button.h"
#include "components/zq_input_decoration.h"

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using zq::DropdownSelection;
using zq::popup::Route;

// The keyboard test's data table has columns of this type, and test data travels through Qt's
// metatype system, which has to know it.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// An entry is an address, a space and a label, except the first, which is an address alone.
// ownersSelectedItemRule() relies on the space: the part before it equals none of the entries.
const QStringList kHosts{"localhost", "test.talvik.example test", "live.talvik.example live"};

} // namespace

/// A window with a host field (320 wide at `x`, 100 from the top) and a text
/// field holding the keyboard focus, as on the home screen.
class TestDropdownSelection : public QObject {
    Q_OBJECT

    QWidget* m_window = nullptr;
    // A child of m_window, like the field. It starts with the focus so that a test can see the
    // menu take it away.
    QLineEdit* m_text = nullptr;
    DropdownSelection<QString>* m_field = nullptr;
    // One element per report. A dismissal must add nothing at all, not even an empty optional, so
    // tests check it with isEmpty().
    QList<std::optional<QString>> m_changes;

    // Places both widgets by hand, without a layout, so that a test can work out the menu's
    // rectangle from `x` and the fixed sizes. Passing std::nullopt as `selected` gives an empty
    // field.
    void build(int x = 40, std::optional<QString> selected = QString("localhost")) {
        m_window = new QWidget;
        m_window->resize(800, 600);
        m_field = new DropdownSelection<QString>(m_window);
        m_field->setLabel("Host");
        m_field->setItems(kHosts);
        m_field->setSelectedItem(selected);
        // An empty optional equals no item, so with nothing selected no row counts as the selected
        // one.
        m_field->setCompareFn(
            [](const QString& item, const std::optional<QString>& sel) { return sel == item; });
        m_field->setOnChanged([this](const std::optional<QString>& v) { m_changes << v; });
        // The height is the field's own hint. Tests read it back through geometry() instead of
        // repeating a number.
        m_field->setGeometry(x, 100, 320, m_field->sizeHint().height());
        m_text = new QLineEdit(m_window);
        m_text->setGeometry(40, 300, 320, 30);
        m_window->show();
        m_window->activateWindow();
        // A widget gets the keyboard focus only in an active window, so the focus check below
        // would fail without this wait.
        QVERIFY(QTest::qWaitForWindowActive(m_window));
        m_text->setFocus();
        QVERIFY(m_text->hasFocus());
    }

    // Clicks near the left end of the frame and returns the menu's Route, or null if no menu
    // opened. The opening animation is moved to its end, so a click or a look at the geometry
    // right after meets the final state. The rows may still be on their way; callers wait for
    // them.
    Route* openByClick() {
        QTest::mouseClick(m_field->frame(), Qt::LeftButton, {}, QPoint(30, 25));
        auto* route = m_window->findChild<Route*>();
        if (route)
            route->finishAnimation();
        return route;
    }

    // A null route gives a null dialog, so one check of the result covers both.
    zq::SelectDialogBase* dialogIn(Route* route) {
        return route ? route->findChild<zq::SelectDialogBase*>() : nullptr;
    }

private slots:
    // The same test object serves all tests and data rows, so reports from an earlier one would
    // otherwise still be in the list.
    void init() { m_changes.clear(); }
    void cleanup() {
        // Takes the field, the text field and a menu that is still open with it, since they all
        // live below the window.
        delete m_window;
        m_window = nullptr;
        // A menu torn down with its window reports a dismissal on the event
        // loop: let that run, so no waiting coroutine outlives the test.
        QCoreApplication::sendPostedEvents();
        // Objects waiting on deleteLater() can stay queued through the plain call above, so their
        // deletion is asked for by its event type.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Follows one choice from the opening click to the closed menu. focusedChanged fires twice in
    // all: once when the list opens and once when the choice closes it.
    void choiceFlowWithFocus() {
        build();
        QSignalSpy focusChanges(m_field, &zq::DropdownSelectionBase::focusedChanged);
        Route* route = openByClick();
        QVERIFY(route);
        // Opening took the keyboard focus from the text field and drew the
        // field focused.
        QVERIFY(!m_text->hasFocus());
        QVERIFY(m_field->isFocused());
        QVERIFY(m_field->frame()->focusedLook());
        QCOMPARE(focusChanges.size(), 1);

        QCoreApplication::processEvents();
        auto* dialog = dialogIn(route);
        QVERIFY(dialog);
        // The rows may need some turns of the event loop to appear, so their number is retried
        // before one of them is used by index.
        QTRY_COMPARE(dialog->rows().size(), 3);
        QVERIFY(dialog->rows()[0]->isSelected());
        QTest::mouseClick(dialog->rows()[1], Qt::LeftButton);

        // The report, the value, the shown text and the unfocused look must all be in place as
        // soon as the click returns. Only the removal of the Route is waited for.
        QCOMPARE(m_changes, (QList<std::optional<QString>>{kHosts[1]}));
        QCOMPARE(m_field->value().value_or(""), kHosts[1]);
        QCOMPARE(m_field->textLabel()->text(), kHosts[1]);
        QVERIFY(!m_field->isFocused());
        QVERIFY(!m_field->frame()->focusedLook());
        QTRY_VERIFY(m_window->findChild<Route*>() == nullptr);
        QCOMPARE(focusChanges.size(), 2);
        QCOMPARE(m_field->formValue().toString(), kHosts[1]);
        QVERIFY(!m_text->hasFocus()); // the focus does not jump back to the text
    }

    // A click on the entry that is already selected is still a choice: m_changes gets "localhost"
    // although the value stays the same.
    void arrowOpensAndSameItemStillReports() {
        build();
        QTest::mouseClick(m_field->arrowButton(), Qt::LeftButton);
        auto* route = m_window->findChild<Route*>();
        QVERIFY(route);
        route->finishAnimation();
        QCoreApplication::processEvents();
        auto* dialog = dialogIn(route);
        QTRY_COMPARE(dialog->rows().size(), 3);
        QTest::mouseClick(dialog->rows()[0], Qt::LeftButton);
        QCOMPARE(m_changes, (QList<std::optional<QString>>{kHosts[0]}));
    }

    // The second round shows that a dismissed menu leaves the field able to open again.
    void dismissingTwiceKeepsTheValueQuietly() {
        build();
        for (int i = 0; i < 2; ++i) {
            Route* route = openByClick();
            QVERIFY(route);
            // Sent to the window, not to a chosen widget, so Qt finds the receiver as it does for
            // a user. The field and its menu end at x = 40 + 320 = 360, so (700, 550) lies outside
            // both.
            QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {}, QPoint(700, 550));
            QTRY_VERIFY(!m_field->isFocused());
            QTRY_VERIFY(m_window->findChild<Route*>() == nullptr);
        }
        QVERIFY(m_changes.isEmpty());
        QCOMPARE(m_field->value().value_or(""), QStringLiteral("localhost"));
    }

    void menuPlacement_data() {
        QTest::addColumn<int>("x");
        QTest::newRow("left half: left edges meet") << 40;
        QTest::newRow("near the right edge: right edges meet") << 460;
    }
    void menuPlacement() {
        QFETCH(int, x);
        build(x);
        Route* route = openByClick();
        QVERIFY(route);
        // QRectF::bottom() is top + height, while QRect::bottom() is one less. With the integer
        // rectangle the expected menu would start a pixel too high.
        const QRectF field = QRectF(m_field->geometry());
        // The menu is as wide as the field and 224 high, more than its three rows need.
        QTRY_COMPARE(route->menuRect(), QRectF(field.left(), field.bottom(), 320, 224));
        QCOMPARE(route->layout().position.left, field.left());
        // `right` is a distance from the window's right edge, not a coordinate: 800 - 40 - 320 =
        // 440 in the first data row and 800 - 460 - 320 = 20 in the second.
        QCOMPARE(route->layout().position.right, 800 - field.left() - 320);
        QCOMPARE(route->layout().position.top, field.top() + field.height());
    }

    // A field at y = 500 leaves less than 224 below it in a window 600 high. The menu then rests
    // on the window's bottom edge, with its top at 600 - 224 = 376, and covers the field.
    void menuMovesUpAtTheBottomOfTheWindow() {
        build();
        m_field->move(40, 500);
        Route* route = openByClick();
        QVERIFY(route);
        QTRY_COMPARE(route->menuRect(), QRectF(40, 600 - 224, 320, 224));
    }

    void disabledFieldIgnoresInput() {
        build();
        m_field->setDisabled(true);
        QCOMPARE(m_field->disabledWrapper()->effectiveOpacity(), 0.5);
        // Both clicks go through the window, with the point mapped to its coordinates. Sent
        // straight to the frame or the arrow, they would skip the search for the receiver, in
        // which the disabled state has a say.
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {},
                          m_field->frame()->mapTo(m_window, QPoint(30, 25)));
        QTest::mouseClick(m_window->windowHandle(), Qt::LeftButton, {},
                          m_field->arrowButton()->mapTo(m_window, QPoint(10, 10)));
        QCoreApplication::processEvents();
        QVERIFY(m_window->findChild<Route*>() == nullptr);
        QVERIFY(!m_field->isFocused());
        QVERIFY(!m_field->arrowButton()->isEnabled()); // out of the Tab chain too

        m_field->setDisabled(false);
        QCOMPARE(m_field->disabledWrapper()->effectiveOpacity(), 1.0);
        QVERIFY(openByClick());
    }

    // An open list makes the label float even while the field is still empty. A value set during
    // that time counts at once, without waiting for the list to close.
    void labelInsideOnlyWhenEmptyAndClosed() {
        build(40, std::nullopt);
        QVERIFY(m_field->frame()->isEmpty());
        QVERIFY(!m_field->frame()->labelFloats());
        QCOMPARE(m_field->textLabel()->text(), QString());
        QVERIFY(openByClick());
        QVERIFY(m_field->frame()->labelFloats()); // focused while the list is open
        m_field->setSelectedItem(QString("localhost"));
        QVERIFY(!m_field->frame()->isEmpty());
    }

    void ownersSelectedItemRule() {
        build();
        // The owner answers a choice with the address without its label.
        m_field->setOnChanged([this](const std::optional<QString>& v) {
            m_changes << v;
            // Turns "test.talvik.example test" into "test.talvik.example". This runs inside the
            // field's own report of the choice, and the owner's text must win over the chosen
            // entry.
            m_field->setSelectedItem(v->split(' ').first());
        });
        Route* route = openByClick();
        QCoreApplication::processEvents();
        QTRY_COMPARE(dialogIn(route)->rows().size(), 3);
        QTest::mouseClick(dialogIn(route)->rows()[1], Qt::LeftButton);
        QCOMPARE(m_field->value().value_or(""), QStringLiteral("test.talvik.example"));
        QTRY_VERIFY(m_window->findChild<Route*>() == nullptr);

        // The next opening marks no row.
        route = openByClick();
        QCoreApplication::processEvents();
        QTRY_COMPARE(dialogIn(route)->rows().size(), 3);
        for (auto* row : dialogIn(route)->rows())
            QVERIFY(!row->isSelected());
        route->pop(std::nullopt);

        // Passing the same selected item again keeps the shown value...
        m_field->setSelectedItem(QString("test.talvik.example"));
        QCOMPARE(m_field->value().value_or(""), QStringLiteral("test.talvik.example"));
        // ...and a different one replaces it.
        m_field->setSelectedItem(QString("localhost"));
        QCOMPARE(m_field->value().value_or(""), QStringLiteral("localhost"));
    }

    // ------------------------------------------------------------ by keyboard

    void keyboardOpensMovesAndChooses_data() {
        // `openKey` goes to the closed field, `startRow` is the row focused once the list is open,
        // and `keys` are then pressed one after the other. An empty `chosen` means that nothing is
        // reported and the value stays as `selected`.
        QTest::addColumn<std::optional<QString>>("selected");
        QTest::addColumn<int>("openKey");
        QTest::addColumn<int>("startRow");
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<std::optional<QString>>("chosen");
        const std::optional<QString> none;
        const std::optional<QString> localhost = kHosts[0];
        QTest::newRow("Space opens on the selected entry, Escape closes")
            << localhost << int(Qt::Key_Space) << 0 << QList<int>{Qt::Key_Escape} << none;
        QTest::newRow("Enter, Down, Enter chooses the next")
            << localhost << int(Qt::Key_Return) << 0 << QList<int>{Qt::Key_Down, Qt::Key_Return}
            << std::optional<QString>(kHosts[1]);
        QTest::newRow("F4, End, Space chooses the last")
            << localhost << int(Qt::Key_F4) << 0 << QList<int>{Qt::Key_End, Qt::Key_Space}
            << std::optional<QString>(kHosts[2]);
        // Whatever Up does on the first row, Home leads to row 0, so Return chooses "localhost".
        QTest::newRow("Down with nothing selected opens on the first")
            << none << int(Qt::Key_Down) << 0
            << QList<int>{Qt::Key_Up, Qt::Key_Home, Qt::Key_Return} << localhost;
        // The first Up only opens the list, on row 2. The second moves to row 1, where Space
        // chooses.
        QTest::newRow("selected last, Up moves up")
            << std::optional<QString>(kHosts[2]) << int(Qt::Key_Up) << 2
            << QList<int>{Qt::Key_Up, Qt::Key_Space} << std::optional<QString>(kHosts[1]);
    }
    void keyboardOpensMovesAndChooses() {
        QFETCH(std::optional<QString>, selected);
        QFETCH(int, openKey);
        QFETCH(int, startRow);
        QFETCH(QList<int>, keys);
        QFETCH(std::optional<QString>, chosen);
        build(40, selected);
        // The ring belongs to focus that came by the keyboard, hence the Tab reason. After a
        // choice with the pointer the field has the focus without it.
        m_field->setFocus(Qt::TabFocusReason);
        QVERIFY(m_field->frame()->focusRing());
        QTest::keyClick(m_field, Qt::Key(openKey));
        auto* route = m_window->findChild<Route*>();
        QVERIFY(route);
        route->finishAnimation();
        auto* dialog = dialogIn(route);
        // The keys below go to the widget with the focus, so they must wait until a row has it.
        QTRY_COMPARE(dialog->focusedRow(), startRow);
        QVERIFY(!m_field->frame()->focusRing()); // the open list draws the focused look instead
        // The receiver is looked up again for each key, since the key before may have moved the
        // focus to another row.
        for (int key : keys)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QTRY_VERIFY(m_window->findChild<Route*>() == nullptr);
        // The focus is back on the field, with its ring.
        QTRY_COMPARE(QApplication::focusWidget(), m_field);
        QVERIFY(m_field->frame()->focusRing());
        if (chosen) {
            QCOMPARE(m_changes, QList<std::optional<QString>>{chosen});
            QCOMPARE(m_field->value(), chosen);
        } else {
            QVERIFY(m_changes.isEmpty());
            QCOMPARE(m_field->value(), selected);
        }
    }

    void onlyTheFieldAndTheEntriesAreStops() {
        build();
        // The field is one stop; its arrow is none, the menu's frames neither.
        QVERIFY(m_field->focusPolicy() & Qt::TabFocus);
        QCOMPARE(m_field->arrowButton()->focusPolicy(), Qt::NoFocus);
        m_field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(m_field, Qt::Key_Space);
        auto* route = m_window->findChild<Route*>();
        QVERIFY(route);
        route->finishAnimation();
        auto* dialog = dialogIn(route);
        QTRY_COMPARE(dialog->focusedRow(), 0);
        // Three Tabs reach rows 1, 2 and, as 3 % 3 = 0, row 0 again: Tab goes round inside the
        // open menu instead of leaving it.
        for (int i = 1; i <= 3; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(dialog->focusedRow(), i % 3);
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_COMPARE(QApplication::focusWidget(), m_field);
        QTRY_VERIFY(m_window->findChild<Route*>() == nullptr);
        // A press of the pointer gives the focus back without the ring.
        openByClick();
        QTRY_COMPARE(dialogIn(m_window->findChild<Route*>())->rows().size(), 3);
        QTest::mouseClick(dialogIn(m_window->findChild<Route*>())->rows()[1], Qt::LeftButton);
        QTRY_COMPARE(QApplication::focusWidget(), m_field);
        QVERIFY(!m_field->frame()->focusRing());
    }

    void disabledFieldOpensByNoKey() {
        build();
        m_field->setFocus(Qt::TabFocusReason);
        m_field->setDisabled(true);
        // No Tab stop any more: the focus has moved on to the text field.
        QCOMPARE(QApplication::focusWidget(), m_text);
        QVERIFY(!(m_field->focusPolicy() & Qt::TabFocus));
        // The keys are sent to the field itself although the focus is elsewhere, so ignoring them
        // must not depend on where the focus is.
        QTest::keyClick(m_field, Qt::Key_Space);
        QTest::keyClick(m_field, Qt::Key_Down);
        QCoreApplication::processEvents();
        QVERIFY(m_window->findChild<Route*>() == nullptr);
        QVERIFY(!m_field->frame()->focusRing());
        m_field->setDisabled(false);
        QVERIFY(m_field->focusPolicy() & Qt::TabFocus);
    }

    // ---------------------------------------------------------- screen readers

    void accessibleAsAComboBox() {
        build();
        // Qt keeps and owns this interface, so it is not deleted here. It is asked again after
        // each change and must give the field's state at that moment.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_field);
        QVERIFY(iface);
        QCOMPARE(iface->role(), QAccessible::ComboBox);
        QCOMPARE(iface->text(QAccessible::Name), QString("Host"));
        QCOMPARE(iface->text(QAccessible::Value), QString("localhost"));
        QCOMPARE(iface->childCount(), 0); // frame, text and arrow are its drawing
        QVERIFY(!iface->state().disabled);
        QVERIFY(iface->state().collapsed);
        m_field->setDisabled(true);
        QVERIFY(iface->state().disabled);
        m_field->setDisabled(false);
        QCOMPARE(m_field->arrowButton()->accessibleName(), QString("Open the Host list"));
        // Its action opens the list, as a key does.
        iface->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
        // The menu must be there when doAction() returns, without a turn of the event loop.
        QVERIFY(m_window->findChild<Route*>());
        QVERIFY(iface->state().expanded);
        m_window->findChild<Route*>()->pop(std::nullopt);
        QTRY_VERIFY(!m_field->isFocused());
    }

    // ----------------------------------------------------------------- palette

    void coloursFollowThePalette() {
        build();
        m_field->setDisabled(true);
        // The window's text colour changes after the field was built: the
        // dimmed field's text and arrow take it, not a colour copied before.
        QPalette pal = m_window->palette();
        const QColor ink(0x80, 0x00, 0x00);
        // Without a colour group, setColor() sets the role for the active, inactive and disabled
        // groups alike. That is why the lookups in the Disabled group below find the same ink.
        pal.setColor(QPalette::WindowText, ink);
        const QColor primary(0x00, 0x80, 0x00);
        pal.setColor(QPalette::Highlight, primary);
        m_window->setPalette(pal);
        QCOMPARE(m_field->textLabel()->palette().color(QPalette::Disabled, QPalette::WindowText),
                 ink);
        const QList<QWidget*> parts = m_field->arrowButton()->parts();
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts[0]->palette().color(QPalette::Disabled, QPalette::WindowText), ink);
        // The border takes the palette's Highlight even though the field is disabled and its list
        // closed.
        QCOMPARE(m_field->frame()->currentBorder()->color, primary);
        // An open menu follows the field it was opened from.
        m_field->setDisabled(false);
        Route* route = openByClick();
        QVERIFY(route);
        // This change comes while the menu is open, and the route must have the new colour at
        // once, without being opened again.
        pal.setColor(QPalette::Window, QColor(0x10, 0x20, 0x30));
        m_window->setPalette(pal);
        QCOMPARE(route->palette().color(QPalette::Window), QColor(0x10, 0x20, 0x30));
        route->pop(std::nullopt);
    }

    // The text carries the type's name as well: "Mode.MENU", not "MENU".
    void modeText() { QCOMPARE(zq::toString(zq::Mode::MENU), QStringLiteral("Mode.MENU")); }
};

// Creates the QApplication that widgets need. The .moc file is included after it because the
// Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_MAIN(TestDropdownSelection)
#include "tst_dropdown_selection.moc"
