/*
 * Checks the order in which ChangeNotifier calls its listeners and what happens when a listener
 * changes the list, or destroys the notifier, during a round. Listeners append to a list or raise
 * a counter, so the result shows who ran and in which round.
 */
#include "core/change_notifier.h"

#include <QTest>

class TestChangeNotifier : public QObject {
    Q_OBJECT
private slots:
    void notifiesInRegistrationOrder() {
        zq::ChangeNotifier notifier;
        QStringList calls;
        notifier.addListener([&] { calls << "a"; });
        auto b = notifier.addListener([&] { calls << "b"; });
        notifier.addListener([&] { calls << "c"; });
        notifier.notifyListeners();
        notifier.removeListener(b);
        notifier.removeListener(b); // a stale id is ignored
        notifier.notifyListeners();
        QCOMPARE(calls, (QStringList{"a", "b", "c", "a", "c"}));
        // Three were added and one removed; the second removal with the same id must not lower the
        // count again.
        QCOMPARE(notifier.listenerCount(), 2u);
    }

    void listenerRemovesItselfWhileNotified() {
        zq::ChangeNotifier notifier;
        QStringList calls;
        // The id is known only after addListener returns, so the listener captures this variable
        // by reference and reads it when called.
        zq::ChangeNotifier::ListenerId self = 0;
        notifier.addListener([&] { calls << "a"; });
        self = notifier.addListener([&] {
            calls << "once";
            notifier.removeListener(self);
        });
        notifier.addListener([&] { calls << "c"; });
        notifier.notifyListeners();
        notifier.notifyListeners();
        QCOMPARE(calls, (QStringList{"a", "once", "c", "a", "c"}));
    }

    void listenerRemovedByAnEarlierOneIsSkipped() {
        zq::ChangeNotifier notifier;
        QStringList calls;
        zq::ChangeNotifier::ListenerId later = 0;
        notifier.addListener([&] {
            calls << "a";
            // Removal takes effect within the running round, so "later" is not called even though
            // it was registered when the round began.
            notifier.removeListener(later);
            notifier.addListener([&] { calls << "added"; });
        });
        later = notifier.addListener([&] { calls << "later"; });
        notifier.notifyListeners();
        QCOMPARE(calls, QStringList{"a"}); // the added one runs from the next round on
    }

    void listenerMayDestroyTheNotifier() {
        auto notifier = std::make_unique<zq::ChangeNotifier>();
        int calls = 0;
        notifier->addListener([&] {
            ++calls;
            notifier.reset();
        });
        notifier->addListener([&] { ++calls; });
        notifier->notifyListeners();
        // The second listener must not run once the first has destroyed the notifier, and
        // notifyListeners has to return without touching the destroyed object.
        QCOMPARE(calls, 1);
        QVERIFY(!notifier);
    }
};

QTEST_GUILESS_MAIN(TestChangeNotifier)
#include "tst_change_notifier.moc"
