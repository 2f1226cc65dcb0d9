// The command line's progress: in place on a terminal, lines otherwise,
// nothing but errors when quiet; on a clock of the test's own.

#include "app/exporter/progress_printer.h"
#include "core/logger.h"

#include <QTest>
#include <cstdio>

using zelv::ExportProgress;
using zelv::ProgressPrinter;
using Step = ExportProgress::Step;

namespace {

/// A printer writing into a temporary file, and what it wrote.
struct Capture {
    explicit Capture(ProgressPrinter::Mode mode)
        : file(std::tmpfile()), printer(file, mode, [this] { return now; }) {
        printer.setColumns(60);
    }
    ~Capture() {
        printer.settle(); // nothing is left to write once the file is closed
        std::fclose(file);
    }
    QByteArray text() const {
        std::fflush(file);
        std::rewind(file);
        QByteArray all;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file))
            all.append(buffer, qsizetype(n));
        return all;
    }

    /// A run: sign-in, customer, a users reply of 100 MB arriving over 12
    /// seconds in 10 MB steps, then 200,000 rows in two halves.
    void run() {
        auto step = [&](Step s) {
            ExportProgress p;
            p.step = s;
            printer.onProgress(p);
        };
        step(Step::SigningIn);
        printer.onStep("Signing in as demo at http://h:8181");
        step(Step::Customer);
        printer.onStep("Customer ZELV: #12:0");
        step(Step::Users);
        for (int i = 1; i <= 10; ++i) {
            now += 1200;
            ExportProgress p;
            p.step = Step::Users;
            p.received = i * 10'000'000LL;
            p.expected = 100'000'000;
            printer.onProgress(p);
        }
        printer.onStep("Users: 200000");
        step(Step::Writing);
        printer.onStep("Writing /tmp/x.tsv: 200000 rows");
        for (qint64 rows : {100000, 200000}) {
            ExportProgress p;
            p.step = Step::Writing;
            p.rows = rows;
            p.rowTotal = 200000;
            printer.onProgress(p);
        }
        printer.settle();
        printer.note("Signing out");
    }

    std::FILE* file;
    qint64 now = 0;
    ProgressPrinter printer;
};

} // namespace

class TestProgressPrinter : public QObject {
    Q_OBJECT
private slots:
    void terminalRedrawsOneLine() {
        Capture c(ProgressPrinter::Mode::Terminal);
        c.run();
        const QByteArray text = c.text();
        // One line on screen: every state starts at the line's beginning and
        // clears what is left of the one before.
        QCOMPARE(text.count('\n'), 1); // ended before "Signing out", which stays
        QVERIFY(text.startsWith("\rSigning in as demo at http://h:8181\x1b[K"));
        QVERIFY(text.contains("\rReceiving the users: 60.0 MB of 100.0 MB (60%), 8.3 MB/s\x1b[K"));
        QVERIFY(text.contains("\rReceiving the users: 100.0 MB of 100.0 MB (100%)"));
        QVERIFY(text.contains("\rWriting the file: 200000 of 200000 rows\x1b[K\n\rSigning out"));
        // Cut to the width, so that it never wraps.
        for (const QByteArray& shown : text.split('\r'))
            QVERIFY2(QString::fromUtf8(shown).remove("\x1b[K").trimmed().size() < 60,
                     shown.constData());
    }

    void terminalLineEndsBeforeALogRecord() {
        Capture c(ProgressPrinter::Mode::Terminal);
        c.printer.onStep("Customer ZELV: #12:0");
        zq::Logger::named("ProgressPrinterTest").log(zq::Level::SHOUT, "a record");
        c.printer.error("Error: it failed");
        QCOMPARE(c.text(), QByteArray("\rCustomer ZELV: #12:0\x1b[K\nError: it failed\n"));
    }

    void terminalRedrawsAtMostTenTimesASecond() {
        Capture c(ProgressPrinter::Mode::Terminal);
        ExportProgress p;
        p.step = Step::Users;
        p.expected = 1000;
        for (int i = 1; i <= 100; ++i) {
            c.now += 10;
            p.received = i * 9;
            c.printer.onProgress(p);
        }
        QCOMPARE(c.text().count('\r'), 10);
    }

    void linesForAPipe() {
        Capture c(ProgressPrinter::Mode::Lines);
        c.run();
        // The steps, and a reply line at most every five seconds: 12 s of
        // reply give two.
        QCOMPARE(QString::fromUtf8(c.text()),
                 QString("Signing in as demo at http://h:8181\n"
                         "Customer ZELV: #12:0\n"
                         "Receiving the users: 50.0 MB of 100.0 MB (50%), 8.3 MB/s\n"
                         "Receiving the users: 100.0 MB of 100.0 MB (100%), 8.3 MB/s\n"
                         "Users: 200000\n"
                         "Writing /tmp/x.tsv: 200000 rows\n"
                         "Signing out\n"));
    }

    void quietShowsErrorsOnly() {
        Capture c(ProgressPrinter::Mode::Quiet);
        c.run();
        c.printer.error("Error: it failed");
        QCOMPARE(c.text(), QByteArray("Error: it failed\n"));
    }

    void replyOfUnknownSize() {
        Capture c(ProgressPrinter::Mode::Terminal);
        ExportProgress p;
        p.step = Step::Users;
        c.printer.onProgress(p);
        c.now = 2000;
        p.received = 3'000'000;
        c.printer.onProgress(p);
        QVERIFY(c.text().endsWith("\rReceiving the users: 3.0 MB, 1.5 MB/s\x1b[K"));
    }
};

QTEST_GUILESS_MAIN(TestProgressPrinter)
#include "tst_progress_printer.moc"
