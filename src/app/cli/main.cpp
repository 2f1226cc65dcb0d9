// zelv-export: the export of the desktop app for scripted use. Same workflow,
// configuration and logging; no display needed. See --help.

#include "app/cli/cli_options.h"
#include "app/exporter/export_compare.h"
#include "app/exporter/export_file.h"
#include "app/exporter/export_workflow.h"
#include "app/exporter/interrupt_watch.h"
#include "app/exporter/network_setup.h"
#include "app/exporter/password_keychain.h"
#include "app/exporter/progress_printer.h"
#include "core/completer.h"
#include "core/logger.h"
#include "core/platform_p.h"
#include "core/secret.h"
#include "core/service_registry.h"
#include "talvik_api/api/http.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"
#include "talvik_ui/core/configuration.h"
#include "talvik_ui/core/models/zq_user_model.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kFailure = 1;
constexpr int kUsage = 2;

/// Writes one line, with anything a terminal would act on shown as an escape
/// (server messages and file names end up in it); false when the stream
/// would not take it all.
bool printLine(std::FILE* stream, const QString& line) {
    QByteArray bytes = zq::visibleText(line).toUtf8();
    bytes.append('\n');
    const bool written =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    return std::fflush(stream) == 0 && written;
}

/// The progress display while it lives, so that Qt's messages end its line.
zelv::ProgressPrinter* g_printer = nullptr;

/// Only warnings and worse of Qt's own messages reach stderr; the sign-in
/// result that the app prints on the debug output is left out.
void qtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (g_printer)
        g_printer->error(message);
    else
        printLine(stderr, message);
}

/// The last words of a run: nothing is printed after them.
int finalLine(std::FILE* stream, const QString& line, int code) {
    zq::Logger::setRootLevel(zq::Level::OFF);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    if (!printLine(stream, line)) {
        if (stream == stderr)
            return kFailure;
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        printLine(stderr, "Error: Cannot write the file's path to standard output: " + reason);
        return kFailure;
    }
    return code;
}

/// The comparison with the earlier export, once the rows are written: its
/// line on stderr, and the differing users into the --changes file (or onto
/// standard output). An empty text, or why it failed.
QString finishComparison(const zelv::CliOptions& options, const zelv::ExportRows& earlier,
                         zelv::RowCollector& collector, zelv::ExportComparison& comparison) {
    try {
        zelv::ExportRows later = collector.take();
        // The rows heard hold all five fields; the file, the chosen columns.
        later.setColumns(options.columns);
        comparison = zelv::compareExports(earlier, later);
        printLine(stderr, zelv::comparisonLine(options.compareWith, comparison));
        if (options.changesFile.isEmpty())
            return {};
        const bool toStdout = options.changesFile == QLatin1String("-");
        const auto format = options.format == zelv::ExportFormat::Csv ? zelv::ChangesFormat::Csv
                                                                      : zelv::ChangesFormat::Tsv;
        // A byte-order mark in a file, for the spreadsheets; none in a pipe.
        const std::string text = zelv::changesText(earlier, later, comparison, format, !toStdout,
                                                   options.csvRaw);
        if (!toStdout) {
            zelv::writeFileAtomically(options.changesFile, text);
        } else if (const int error = zq::platform::writeAll(STDOUT_FILENO, text)) {
            return "Cannot write the changes to standard output: " +
                   QString::fromLocal8Bit(std::strerror(error));
        }
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

/// How long a call to the keychain may take; the test suites shorten it.
std::chrono::milliseconds keychainWait() {
    if (qEnvironmentVariableIsSet("ZELV_TEST_SHORT_WAITS"))
        return std::chrono::milliseconds(2000);
    return zelv::PasswordKeychain::kDefaultWait;
}

/// Keeps the accepted password in the keychain and says how that went;
/// `stored` runs at the end.
QCoro::Task<void> rememberPassword(zelv::KeychainEntry entry, zq::Secret password,
                                   zelv::ProgressPrinter& printer, std::function<void()> stored) {
    zelv::KeychainOutcome outcome =
        co_await zelv::PasswordKeychain::store(entry, std::move(password), keychainWait());
    outcome = zelv::PasswordKeychain::explain(std::move(outcome), keychainWait());
    if (outcome.ok())
        printer.notice(QStringLiteral("The password for %1 at %2 is in the keychain now")
                           .arg(entry.username, entry.hostName));
    else
        printer.error(QStringLiteral("Warning: The password for %1 at %2 was not kept in the "
                                     "keychain: %3")
                          .arg(entry.username, entry.hostName, outcome.problem));
    stored();
}

/// The run once its options are read, on the event loop (which the
/// keychain's answers and the session need): its exit code.
QCoro::Task<int> run(QCoreApplication& app, const zelv::CliOptions options) {
    using Keychain = zelv::CliOptions::Keychain;
    const zelv::KeychainEntry keychainEntry{options.hostName, options.restUrl, options.username};

    if (options.keychain == Keychain::Forget) {
        zelv::KeychainOutcome forgotten =
            co_await zelv::PasswordKeychain::forget(keychainEntry, keychainWait());
        forgotten = zelv::PasswordKeychain::explain(std::move(forgotten), keychainWait());
        if (!forgotten.ok())
            co_return finalLine(
                stderr,
                QStringLiteral("Error: Cannot remove the password for %1 at %2 from "
                               "the keychain: %3")
                    .arg(options.username, options.hostName, forgotten.problem),
                kFailure);
        co_return finalLine(stderr,
                            QStringLiteral("The keychain holds no password for %1 at %2")
                                .arg(options.username, options.hostName),
                            0);
    }

    if (!options.notEncrypted.isEmpty()) {
        if (options.requireTls) {
            printLine(stderr, "Error: " + options.notEncrypted + " (TLS is required)");
            co_return kFailure;
        }
        printLine(stderr, "Warning: " + options.notEncrypted);
    }

    if (QString problem = zelv::setUpNetwork(options.caFiles); !problem.isEmpty()) {
        printLine(stderr, "Error: " + problem);
        co_return kUsage;
    }

    if (options.compareWithLast && options.compareWith.isEmpty())
        printLine(stderr, QStringLiteral("No earlier export to compare with"));
    // The earlier export is read, and the changes file's place checked,
    // before signing in: a wrong file costs no session.
    std::optional<zelv::ExportRows> earlier;
    if (!options.compareWith.isEmpty()) {
        const QString exportPath =
            options.toStdout
                ? QString()
                : QDir(options.outputDir.isEmpty() ? QDir::currentPath() : options.outputDir)
                      .filePath(zelv::exportFileName(options.label, QDate::currentDate(),
                                                     options.format));
        const zelv::ChangesTargetCheck check =
            zelv::checkChangesTarget(options.changesFile, exportPath, options.compareWith);
        if (!check.usageError.isEmpty()) {
            printLine(stderr, "Error: " + check.usageError + " (see zelv-export --help)");
            co_return kUsage;
        }
        if (!check.problem.isEmpty()) {
            printLine(stderr, "Error: " + check.problem);
            co_return kFailure;
        }
        try {
            earlier = zelv::ExportRows::readFile(options.compareWith);
        } catch (const std::exception& e) {
            printLine(stderr, "Error: " + QString::fromUtf8(e.what()));
            co_return kFailure;
        }
        // Its columns must hold what the users are matched by.
        if (const QString problem =
                zelv::comparisonKeysProblem(earlier->columns(), options.columns);
            !problem.isEmpty()) {
            printLine(stderr, "Error: Cannot compare with " + options.compareWith + ": " + problem);
            co_return kFailure;
        }
    }
    // A reader of standard output that goes away makes a write fail (EPIPE),
    // which ends the run like any failure, signed out; the signal would kill it.
    zq::platform::ignoreBrokenPipeSignal();
    zq::setHoldingSecrets(true);

    std::optional<QString> password;
    if (options.keychain == Keychain::Take) {
        // Nothing is read from standard input, and nothing is asked.
        zelv::KeychainOutcome kept =
            co_await zelv::PasswordKeychain::read(keychainEntry, keychainWait());
        if (kept.ok() && kept.secret.empty()) {
            kept.status = zelv::KeychainOutcome::Status::NotFound;
            kept.problem = QStringLiteral("the one stored is empty");
        }
        if (!kept.ok()) {
            kept = zelv::PasswordKeychain::explain(std::move(kept), keychainWait());
            printLine(stderr, "Error: " + zelv::PasswordKeychain::missingPasswordMessage(
                                              keychainEntry, kept));
            co_return kFailure;
        }
        password =
            QString::fromUtf8(kept.secret.utf8().data(), qsizetype(kept.secret.utf8().size()));
    } else {
        password = zelv::readPassword(stdin, stderr, "Password: ");
        if (!password || password->isEmpty()) {
            printLine(stderr, "Error: No password on standard input");
            co_return kUsage;
        }
    }
    // With --remember-password, the password stays until the server accepted
    // it and it went to the keychain (or the session ended without that).
    zq::Secret toRemember;
    if (options.keychain == Keychain::Remember)
        toRemember = zq::Secret(*password);
    // From here on an interrupt cancels the session, which then signs out.
    zelv::InterruptWatch interrupts;

    // Made before the log printer, so that it ends its line before a record.
    zelv::ProgressPrinter printer(stderr, zelv::ProgressPrinter::modeFor(stderr, options.quiet));
    g_printer = &printer;
    const auto forgetPrinter = qScopeGuard([] { g_printer = nullptr; });
    qInstallMessageHandler(qtMessages);
    // The failure of the export is the last line, in the program's words.
    zq::installLogPrinter(stderr, [](const zq::LogRecord& record) {
        return record.loggerName == "ExportWorkflow" && record.level == zq::Level::SEVERE;
    });

    auto& registry = zq::ServiceRegistry::instance();
    auto configuration = std::make_shared<talvik::ui::Configuration>(options.restOnly);
    configuration->setParsedOptions(
        talvik::ui::Configuration::parseServerOptions(options.restUrl, options.socketUrl));
    registry.registerSingleton<talvik::IConfiguration>(configuration);
    registry.registerSingleton<talvik::ui::ZQUserModel>(
        std::make_shared<talvik::ui::ZQUserModel>());
    zelv::ExportWorkflow workflow(zelv::ExportWorkflow::registerServices());
    workflow.setHostLabel(options.label);
    workflow.setOutputDir(options.outputDir);
    auto limits = workflow.limits();
    limits.sessionTimeout = std::chrono::seconds(options.timeoutSeconds);
    // For the test suites: every wait of the connection and the sign-out
    // shortened, so that a table of faults need not wait out the real
    // bounds. It can only shorten them.
    if (qEnvironmentVariableIsSet("ZELV_TEST_SHORT_WAITS")) {
        using std::chrono::milliseconds;
        limits.connectWait = std::min(limits.connectWait, milliseconds(5000));
        limits.signOutWait = std::min(limits.signOutWait, milliseconds(2000));
        limits.reportWait = std::min(limits.reportWait, milliseconds(1000));
        auto http = talvik::HttpTransport::shared()->settings();
        http.headTimeout = std::min(http.headTimeout, milliseconds(2000));
        talvik::HttpTransport::shared()->setSettings(http);
        if (auto bus = std::dynamic_pointer_cast<talvik::VertxEventBusSTOMP>(
                workflow.context().eventBus)) {
            bus->setReconnectDelay(milliseconds(100));
            bus->setConnectionTimeout(milliseconds(1500));
        }
    }
    workflow.setLimits(limits);
    workflow.setFormat(options.format);
    workflow.setCsvFormulasRaw(options.csvRaw);
    workflow.setColumns(options.columns);
    workflow.setOutputToStdout(options.toStdout);
    zelv::RowCollector collector;
    if (earlier)
        workflow.setRowTap([&collector](std::string_view rows) { collector.write(rows); });
    workflow.subscribe();

    printer.attach(workflow);
    int interruptedBy = 0;
    QString writtenTo; // the file, once the session wrote it
    QObject::connect(&interrupts, &zelv::InterruptWatch::interrupted, &app,
                     [&workflow, &printer, &interruptedBy](int signal, int count) {
                         const QString name = zelv::InterruptWatch::nameOf(signal);
                         if (count == 1) {
                             interruptedBy = signal;
                             printer.error(QStringLiteral("Stopping (%1): signing out; a second "
                                                          "interrupt ends at once")
                                               .arg(name));
                             workflow.cancel(QStringLiteral("interrupted (%1)").arg(name));
                             return;
                         }
                         // Asked again while winding down: end now.
                         printer.settle();
                         finalLine(stderr,
                                   QStringLiteral("Error: interrupted again (%1); the sign-out "
                                                  "was not waited for")
                                       .arg(name),
                                   kFailure);
                         std::_Exit(128 + signal);
                     });
    // Once the server accepted the password, it goes to the keychain; the
    // run's end waits for the keychain's answer (which has a bound of its own).
    bool storing = false;
    std::function<void()> endAfterStoring;
    if (options.keychain == Keychain::Remember)
        QObject::connect(&workflow, &zelv::ExportWorkflow::signedIn, &app, [&] {
            storing = true;
            (void)rememberPassword(keychainEntry, std::exchange(toRemember, zq::Secret()), printer,
                                   [&] {
                                       storing = false;
                                       if (endAfterStoring)
                                           std::exchange(endAfterStoring, {})();
                                   });
        });
    // The session ends signed out (when it signed in) and with its reports
    // sent: only then is the outcome printed, as the last line, and the run
    // ends with its code.
    zq::Completer<int> ended;
    const auto exitWith = [&ended](int code) { ended.complete(code); };
    const auto finish = [&](bool ok, const QString& message) {
        printer.settle();
        const int failed = interruptedBy ? 128 + interruptedBy : kFailure;
        if (!ok)
            return exitWith(finalLine(stderr, "Error: " + message, failed));
        zelv::ExportComparison comparison;
        if (earlier) {
            const QString problem = finishComparison(options, *earlier, collector, comparison);
            if (!problem.isEmpty())
                return exitWith(finalLine(stderr, "Error: " + problem, kFailure));
        }
        writtenTo = message;
        // The rows went to standard output: nothing more goes there.
        if (options.toStdout)
            return exitWith(0);
        // So do the changes: the path is said on stderr.
        if (options.changesFile == QLatin1String("-"))
            return exitWith(finalLine(stderr, "Wrote " + message, 0));
        // Without an earlier export there are no counts to give.
        if (options.changesSummary && earlier) {
            if (!printLine(stdout, message))
                return exitWith(finalLine(stdout, message, 0));
            return exitWith(finalLine(stdout, zelv::comparisonSummaryLine(comparison), 0));
        }
        exitWith(finalLine(stdout, message, 0));
    };
    QObject::connect(&workflow, &zelv::ExportWorkflow::finished, &app,
                     [&](bool ok, const QString& message) {
                         toRemember.clear();
                         if (storing)
                             endAfterStoring = [&finish, ok, message] { finish(ok, message); };
                         else
                             finish(ok, message);
                     });

    workflow.signIn(options.username, *password);
    password->fill(QChar(0));
    const int code = co_await ended.future();
    // A signal that came once the session had ended (nothing left to cancel)
    // still keeps the run from ending as a success.
    if (code == 0 && interruptedBy) {
        const QString written = options.toStdout
                                    ? QStringLiteral("the rows were written to standard output")
                                    : QStringLiteral("the file was written: ") + writtenTo;
        co_return finalLine(stderr,
                            QStringLiteral("Error: interrupted (%1) after %2")
                                .arg(zelv::InterruptWatch::nameOf(interruptedBy), written),
                            128 + interruptedBy);
    }
    co_return code;
}

/// run() to its end, then the event loop ends with its code. A failure
/// that run() did not catch ends it too, said in words, not in an abort.
QCoro::Task<void> runToEnd(QCoreApplication& app, zelv::CliOptions options,
                           std::optional<int>& code) {
    int result = kFailure;
    try {
        result = co_await run(app, std::move(options));
    } catch (const std::exception& e) {
        printLine(stderr, "Error: " + QString::fromUtf8(e.what()));
    }
    code = result;
    app.exit(result);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    auto parsed = zelv::parseCliOptions(app.arguments());
    if (!parsed.helpText.isEmpty()) {
        // A long text goes out partly while it is written: every step counts.
        const bool written = std::fputs(parsed.helpText.toUtf8().constData(), stdout) >= 0;
        return written && std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kFailure;
    }
    if (parsed.showVersion) {
        return printLine(stdout, QStringLiteral("zelv-export " ZQ_VERSION)) ? 0 : kFailure;
    }
    for (const QString& warning : parsed.warnings)
        printLine(stderr, "Warning: " + warning);
    if (!parsed.options) {
        printLine(stderr, "Error: " + parsed.error + " (see zelv-export --help)");
        return kUsage;
    }
    // The rest runs on the event loop, started once it runs, so that a run
    // that ends at once still ends it.
    std::optional<int> code;
    QTimer::singleShot(0, &app,
                       [&app, &parsed, &code] { (void)runToEnd(app, *parsed.options, code); });
    const int loopCode = app.exec();
    return code.value_or(loopCode);
}
