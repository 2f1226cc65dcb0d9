#include "core/secret.h"

#include <QTest>
#include <algorithm>
#include <sys/prctl.h>

namespace {

/// Whether every byte of the string's buffer, up to its capacity, is zero.
bool bufferIsClear(const std::string& text) {
    return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

} // namespace

class TestSecret : public QObject {
    Q_OBJECT
private slots:
    // A moved-from short string keeps its characters in its own buffer; a
    // long one hands its buffer on. Both end up clear.
    void wipeReachesTheWholeBuffer_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("short") << QByteArray("s3cret");
        QTest::newRow("long") << QByteArray("a password much longer than a short string holds");
    }
    void wipeReachesTheWholeBuffer() {
        QFETCH(QByteArray, text);
        std::string original = text.toStdString();
        std::string taken = std::move(original);
        zq::wipe(original);
        QVERIFY(original.empty());
        QVERIFY(bufferIsClear(original));

        taken.resize(2); // what lies past the size is wiped too
        zq::wipe(taken);
        QVERIFY(bufferIsClear(taken));
    }

    void secretMovesAndWipes_data() { wipeReachesTheWholeBuffer_data(); }
    void secretMovesAndWipes() {
        QFETCH(QByteArray, text);
        zq::Secret first(QString::fromUtf8(text));
        QCOMPARE(QByteArray::fromStdString(first.utf8()), text);
        zq::Secret second(std::move(first));
        QCOMPARE(QByteArray::fromStdString(second.utf8()), text);
        QVERIFY(first.empty());
        QVERIFY(bufferIsClear(first.utf8()));
        zq::Secret third;
        third = std::move(second);
        QVERIFY(bufferIsClear(second.utf8()));
        third.clear();
        QVERIFY(bufferIsClear(third.utf8()));

        std::string given = text.toStdString();
        zq::Secret fromString(std::move(given));
        QVERIFY(bufferIsClear(given));
    }

    void qtContainersAreWiped() {
        QByteArray bytes("s3cret");
        bytes.detach();
        const char* data = bytes.constData();
        QByteArray copy = bytes; // shared: left as it is, only this handle empties
        zq::wipe(copy);
        QVERIFY(copy.isEmpty());
        QCOMPARE(bytes, QByteArray("s3cret"));
        QCOMPARE(data[0], 's');
    }

    void notDumpableWhileHoldingSecrets() {
        zq::setHoldingSecrets(true);
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        zq::setHoldingSecrets(false);
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
    }
};

QTEST_GUILESS_MAIN(TestSecret)
#include "tst_secret.moc"
