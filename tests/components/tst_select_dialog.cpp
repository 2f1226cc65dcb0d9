/*
 * Tests the list dialog of the drop-down on a clock that the tests move by hand: loading,
 * measuring, filtering, marking the selected row, messages, and choosing by mouse or key. init()
 * makes a new ManualScheduler and window, and the dialogs get that scheduler, so their timed steps
 * run when a test calls advance(). A first advance(0ms) loads the list; before it there are no
 * rows to look at. Painting still happens on the real event loop, so the measuring test has to
 * wait for both.
 */
#include "components/custom_popup_menu.h"
#include "components/select_dialog.h"
#include "components/zq_progress_indicator.h"
#include "core/scheduler.h"

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using zq::SelectDialogBase;

namespace {

// "example" occurs in the last two entries, once in small letters and once with a capital, so a
// filter that minds the case would miss one of them.
const QStringList kHosts{"localhost", "test.talvik.example test", "Live.Example live"};

/// A dialog whose loading flag the test can drive, as a slow filter would.
class LoadingDialog : public zq::SelectDialog<QString> {
public:
    using SelectDialog::SelectDialog;
    using SelectDialogBase::setLoading;
};

// Goes through itemText(), so tests can compare plain texts, in the order shown, instead of
// variants.
QStringList shownTexts(const SelectDialogBase& dialog) {
    QStringList out;
    for (const QVariant& v : dialog.shownItems())
        out << dialog.itemText(v);
    return out;
}

} // namespace

class TestSelectDialog : public QObject {
    Q_OBJECT

    std::shared_ptr<zq::ManualScheduler> m_clock;
    QWidget* m_window = nullptr;

    /// A dialog over the host texts in a shown 600 x 800 (portrait) window.
    zq::SelectDialog<QString>* makeDialog(std::optional<QString> selected,
                                          std::optional<qreal> maxHeight = std::nullopt,
                                          std::function<void(const QString&)> onChanged = {}) {
        // The dialog starts without a parent; addWidget() below gives it to m_window, which
        // deletes it in cleanup(). With no `maxHeight` the height comes from the measured rows, so
        // tests about other things pass 224.
        auto* dialog = new zq::SelectDialog<QString>(kHosts, std::move(selected), maxHeight,
                                                     std::move(onChanged), {}, nullptr, m_clock);
        auto* layout = new QVBoxLayout(m_window);
        layout->addWidget(dialog);
        // Takes up the spare height, so the layout need not stretch the dialog over the whole
        // window.
        layout->addStretch();
        m_window->show();
        return dialog;
    }

private slots:
    void init() {
        // A clock of its own for each test keeps timers left pending in one from firing in the
        // next.
        m_clock = std::make_shared<zq::ManualScheduler>();
        m_window = new QWidget;
        m_window->resize(600, 800);
    }
    void cleanup() {
        delete m_window;
        // Timers left behind find their dialog gone.
        m_clock->advance(1s);
    }

    void heightRules_data() {
        // The wanted height is `maxHeight`, else the measured one, else 0. It is capped at 0.7 of
        // the screen's height in portrait and 0.8 in landscape. The width is 0.9 of the screen's
        // in portrait and 0.7 in landscape: 400 gives 360, and 600 gives 420.
        QTest::addColumn<std::optional<qreal>>("maxHeight");
        QTest::addColumn<std::optional<qreal>>("measured");
        QTest::addColumn<QSizeF>("screen");
        QTest::addColumn<qreal>("height");
        QTest::addColumn<qreal>("width");
        const std::optional<qreal> none;
        QTest::newRow("maxHeight, portrait 800")
            << std::optional<qreal>(224) << none << QSizeF(400, 800) << 224.0 << 360.0;
        QTest::newRow("maxHeight, landscape 250: 0.8 of it")
            << std::optional<qreal>(224) << none << QSizeF(600, 250) << 200.0 << 420.0;
        QTest::newRow("maxHeight, portrait 300: 0.7 of it")
            << std::optional<qreal>(224) << none << QSizeF(200, 300) << 210.0 << 180.0;
        QTest::newRow("maxHeight wins over a measurement")
            << std::optional<qreal>(224) << std::optional<qreal>(96) << QSizeF(400, 800) << 224.0
            << 360.0;
        QTest::newRow("not yet measured") << none << none << QSizeF(400, 800) << 0.0 << 360.0;
        QTest::newRow("measured rows")
            << none << std::optional<qreal>(144) << QSizeF(400, 800) << 144.0 << 360.0;
        // 900 is more than 0.8 * 500 = 400, so the cap wins; the width is 0.7 * 1000 = 700.
        QTest::newRow("measured, capped in landscape")
            << none << std::optional<qreal>(900) << QSizeF(1000, 500) << 400.0 << 700.0;
        // Equal sides take the portrait factors: 0.7 * 500 = 350 and 0.9 * 500 = 450. Landscape
        // would give 400 and 350.
        QTest::newRow("square screen counts as portrait")
            << none << std::optional<qreal>(900) << QSizeF(500, 500) << 350.0 << 450.0;
    }
    void heightRules() {
        QFETCH(std::optional<qreal>, maxHeight);
        QFETCH(std::optional<qreal>, measured);
        QFETCH(QSizeF, screen);
        QFETCH(qreal, height);
        QFETCH(qreal, width);
        QCOMPARE(SelectDialogBase::heightFor(maxHeight, measured, screen), height);
        QCOMPARE(SelectDialogBase::widthFor(screen), width);
    }

    void measuresItsRowsAfterTheFirstFrame() {
        auto* dialog = makeDialog(std::nullopt);
        // Measuring waits for a drawn frame, so the window has to be on the screen first.
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        // Before the first load: no list, nothing shown, 0 high.
        QVERIFY(!dialog->hasData());
        QVERIFY(!dialog->loadingIndicator()->isVisible());
        QCOMPARE(dialog->sizeHint().height(), 0);

        // Runs what is due now, the first load, without moving the time on. The rows exist after
        // it, but the hint stays 0 until they are measured.
        m_clock->advance(0ms);
        QVERIFY(dialog->hasData());
        QCOMPARE(dialog->rows().size(), 3);
        QCOMPARE(dialog->sizeHint().height(), 0);
        // The frame is drawn by the event loop, not by m_clock. Moving the clock before the timers
        // are pending would count the delay from too early a moment.
        QTRY_COMPARE(m_clock->pendingCount(), std::size_t(2)); // first frame drawn
        // 99 ms and then 1 ms pin the measurement to exactly 100 ms after the frame. Three rows of
        // 48 then give 144.
        m_clock->advance(99ms);
        QVERIFY(!dialog->measuredHeight());
        m_clock->advance(1ms);
        QCOMPARE(dialog->measuredHeight().value_or(-1), 3.0 * zq::SelectDialogRow::kHeight);
        QCOMPARE(dialog->sizeHint().height(), 144);

        // A narrower list is measured again after the delay.
        dialog->manageItemsByFilter("localhost");
        QCOMPARE(dialog->rows().size(), 1);
        // The old height stays in use until the new measurement, so the dialog does not fall back
        // to 0 in between.
        QCOMPARE(dialog->measuredHeight().value_or(-1), 144.0);
        m_clock->advance(100ms);
        QCOMPARE(dialog->measuredHeight().value_or(-1), 48.0);
        // The three keys of the first list and the one of the filtered list: 3 + 1 = 4.
        QCOMPARE(dialog->keyCount(), 4); // keys stay; rows that are gone add 0
    }

    void filterIgnoresCase_data() {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("empty keeps all") << "" << kHosts;
        QTest::newRow("upper-case filter, mixed-case text") << "LIVE" << QStringList{kHosts[2]};
        QTest::newRow("part of two texts") << "EXAMPLE" << QStringList{kHosts[1], kHosts[2]};
        QTest::newRow("in no text") << "zzz" << QStringList{};
    }
    void filterIgnoresCase() {
        QFETCH(QString, filter);
        QFETCH(QStringList, shown);
        auto* dialog = makeDialog(std::nullopt, 224);
        m_clock->advance(0ms);
        // Called directly, the filter works at once, so the clock is not moved before the checks.
        dialog->manageItemsByFilter(filter);
        QCOMPARE(shownTexts(*dialog), shown);
        QCOMPARE(dialog->rows().size(), shown.size());
        QCOMPARE(dialog->messageText(),
                 shown.isEmpty() ? QStringLiteral("No data found") : QString());
        QVERIFY(!dialog->isLoading());
    }

    void debouncedFilterRunsTheLastOnly() {
        auto* dialog = makeDialog(std::nullopt, 224);
        m_clock->advance(0ms);
        dialog->filterDebounced("x");
        m_clock->advance(200ms);
        dialog->filterDebounced("loc");
        // The second call starts the 300 ms anew. "x" would have been due at 300 ms and would
        // leave two entries, yet at 200 + 299 = 499 ms all three are still shown.
        m_clock->advance(299ms);
        QCOMPARE(dialog->shownItems().size(), 3);
        m_clock->advance(1ms);
        QCOMPARE(shownTexts(*dialog), QStringList{"localhost"});
    }

    void marksTheSelectedRow_data() {
        // `marked` is a row index. No row has the index -1, so -1 means that none is marked.
        QTest::addColumn<std::optional<QString>>("selected");
        QTest::addColumn<int>("marked");
        QTest::newRow("an item") << std::optional<QString>("test.talvik.example test") << 1;
        // Only a whole entry counts as selected; a text that an entry merely begins with marks
        // nothing.
        QTest::newRow("address without its label")
            << std::optional<QString>("test.talvik.example") << -1;
        QTest::newRow("none") << std::optional<QString>() << -1;
    }
    void marksTheSelectedRow() {
        QFETCH(std::optional<QString>, selected);
        QFETCH(int, marked);
        auto* dialog = makeDialog(selected, 224);
        m_clock->advance(0ms);
        for (int i = 0; i < dialog->rows().size(); ++i)
            QCOMPARE(dialog->rows()[i]->isSelected(), i == marked);
    }

    void otherItemsAreMarkedThroughCompareFn() {
        zq::SelectDialog<int> dialog(
            {1, 2, 3}, 12, 224, {},
            [](const int& item, const std::optional<int>& selected) {
                // Compares the last digit: 12 % 10 = 2 marks the item 2, although 12 itself is not
                // in the list. An empty selection has to be ruled out first, as it must not be
                // dereferenced.
                return selected && *selected % 10 == item;
            },
            nullptr, m_clock);
        // The rows are made by the clock alone; this dialog is neither shown nor put in a window.
        m_clock->advance(0ms);
        QCOMPARE(dialog.itemText(dialog.shownItems()[0]), QStringLiteral("1"));
        QVERIFY(!dialog.isSelectedItem(1));
        QVERIFY(dialog.isSelectedItem(2));
        QCOMPARE(dialog.rows().size(), 3);
        QVERIFY(dialog.rows()[1]->isSelected());
        QVERIFY(!dialog.rows()[2]->isSelected());
    }

    void errorAndLoadingViews() {
        auto* dialog = new LoadingDialog(kHosts, std::nullopt, 224, {}, {}, nullptr, m_clock);
        (new QVBoxLayout(m_window))->addWidget(dialog);
        m_window->show();
        dialog->setLoading(true);
        QVERIFY(dialog->loadingIndicator()->isVisible());
        dialog->setLoading(false);
        QVERIFY(!dialog->loadingIndicator()->isVisible());

        // Loads the list first, so that the empty rows() below shows the error removing rows and
        // not rows that were yet to come.
        m_clock->advance(0ms);
        dialog->addErrorToStream("connection refused");
        QCOMPARE(dialog->messageText(), QStringLiteral("connection refused"));
        QVERIFY(dialog->rows().isEmpty());
        // An error without a text still shows a word instead of a blank view.
        dialog->addErrorToStream(QString());
        QCOMPARE(dialog->messageText(), QStringLiteral("Error"));
        // A later list replaces the error.
        dialog->manageItemsByFilter(QString());
        QCOMPARE(dialog->rows().size(), 3);
        QCOMPARE(dialog->messageText(), QString());
    }

    void clickClosesThePopupWithTheItemThenCallsOnChanged() {
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window));
        QStringList events;
        // Set only after the menu is open. The callback below holds it by reference and so sees
        // the later value, and it turns null when the route is deleted.
        QPointer<zq::popup::Route> route;
        auto* dialog = new zq::SelectDialog<QString>(
            kHosts, QString("localhost"), 224,
            [&events, &route](const QString& item) {
                events << QStringLiteral("onChanged %1, route closing: %2")
                              .arg(item)
                              .arg(route && route->isClosing() ? "true" : "false");
            },
            {}, nullptr, m_clock);
        dialog->setFixedWidth(300);
        // Tells three cases apart: empty outside means no result yet, empty inside means
        // dismissed, and a value is the chosen item.
        auto* outcome = new std::optional<std::optional<QVariant>>;
        zq::customShowMenu(m_window, zq::RelativeRect{10, 10, 290, 780},
                           {new zq::CustomPopupMenuItem(dialog)})
            .then([outcome, &events](std::optional<QVariant> v) {
                *outcome = v;
                events << QStringLiteral("result %1").arg(v ? v->toString() : "none");
            });
        route = m_window->findChild<zq::popup::Route*>();
        route->finishAnimation();
        m_clock->advance(0ms);
        QCOMPARE(dialog->rows().size(), 3);

        QTest::mouseClick(dialog->rows()[2], Qt::LeftButton);
        QTRY_VERIFY(outcome->has_value());
        // The order is the rule here: the route is already closing when onChanged runs, and
        // whoever waits for the menu gets the same item after that.
        QCOMPARE(events, (QStringList{"onChanged Live.Example live, route closing: true",
                                      "result Live.Example live"}));
        delete outcome;
    }

    void keyboardReachesAndChoosesARow() {
        std::optional<QString> chosen;
        auto* dialog = makeDialog(std::nullopt, 224, [&chosen](const QString& s) { chosen = s; });
        m_clock->advance(0ms);
        dialog->rows()[0]->setFocus();
        QTest::keyClick(dialog->rows()[0], Qt::Key_Down);
        // Without an active window no widget reports the focus, so the check counts only where the
        // window became active. Return is sent straight to row 1 and works either way.
        QVERIFY(dialog->rows()[1]->hasFocus() || !m_window->isActiveWindow());
        QTest::keyClick(dialog->rows()[1], Qt::Key_Return);
        QTRY_COMPARE(chosen.value_or(QString()), kHosts[1]);
    }
};

QTEST_MAIN(TestSelectDialog)
#include "tst_select_dialog.moc"
