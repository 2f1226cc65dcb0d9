/*
 * Turns the program's arguments into one CliParseResult, builds the help text, and reads the
 * password as one line from a stream. parseCliOptions() goes through fixed stages: refuse a
 * password argument, parse, answer help or version, resolve the host, then check the options
 * singly and in combination. The first problem ends it with a message in the result's error, and
 * the options are handed over after the last check has passed. Later checks read what earlier ones
 * stored, such as the format and the columns, so the stages cannot be swapped freely.
 * readPassword() shares no state with the parsing.
 */
#include "app/cli/cli_options.h"

#include "app/exporter/earlier_export.h"
#include "app/exporter/export_compare.h"
#include "app/exporter/export_file.h"
#include "app/exporter/export_workflow.h"
#include "app/exporter/hosts.h"
#include "app/exporter/row_formats.h"
#include "core/limits.h"
#include "core/platform_p.h"
#include "core/secret.h"
#include "talvik_api/io/vertx_event_bus.h"
#include "talvik_api/io/vertx_event_bus_stomp.h"

#include <QCommandLineParser>
#include <QDir>
#include <QLocale>
#include <algorithm>
#include <string>

namespace zelv {

namespace {

// The cast cuts towards zero: 1500 ms gives 1 and 999 ms gives 0. A limit that is not a whole
// number of seconds would therefore show too low in the help text.
qint64 seconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

/// "2 minutes", "90 s".
QString duration(std::chrono::milliseconds value) {
    const qint64 s = seconds(value);
    // Whole minutes are shown as minutes, anything else as seconds: 120000 ms is 120 s, and 120 %
    // 60 is 0, so "2 minutes"; 90000 ms leaves a remainder of 30 and stays "90 s". Zero also
    // counts as whole minutes and gives "0 minutes".
    if (s % 60 == 0)
        return s == 60 ? QStringLiteral("1 minute") : QStringLiteral("%1 minutes").arg(s / 60);
    return QStringLiteral("%1 s").arg(s);
}

} // namespace

// The figures come from the limits themselves, so that the text cannot
// drift from what the program does.
QString cliHelpText() {
    // A default-constructed Limits, of which the text uses maxAttempts; the other figures are
    // constants.
    const ExportWorkflow::Limits limits;
    // Each arg() call replaces the lowest-numbered marker still in the text, so the calls at the
    // end must stay in the order %1 to %8. A new figure in the middle means renumbering the
    // markers after it and putting its call at the same place in the chain. The row count goes
    // through a US English locale for its thousands separators (100000 would read "100,000"),
    // while the plain arg() calls write bare digits. The last figure is the sum of the sign-out
    // wait and the report wait.
    return QStringLiteral(
               "Usage: zelv-export [--host NAME] [--rest URL] [--socket URL] [--label LABEL]\n"
               "                   [--rest-only] [--output-dir DIR] [--ca-file FILE] "
               "[--require-tls]\n"
               "                   [--timeout SECONDS] [--quiet]\n"
               "                   [--format tsv|csv|xlsx|ndjson] [--output -] [--csv-raw]\n"
               "                   [--columns LIST]\n"
               "                   [--compare-with FILE | --compare-with-last]\n"
               "                   [--changes FILE|- | --dated-changes] [--changes-summary]\n"
               "                   [--keychain | --remember-password] --username NAME\n"
               "       zelv-export [--host NAME] [--rest URL] --forget-password --username NAME\n"
               "\n"
               "Exports the user list of the customer ZELV from a Talvik server into the\n"
               "tab-separated file ZELV-users-<label>-<yyyy-MM-dd>.tsv, as the desktop app does\n"
               "(or into a CSV, XLSX or ndjson file, or onto standard output: --format,\n"
               "--output).\n"
               "\n"
               "The password is read from standard input: one line, its line end not part of\n"
               "it. On a terminal it is asked for without echo. It is never taken from the\n"
               "command line.\n"
               "\n"
               "Options:\n"
               "  --host NAME        localhost (default), test, live or a host of hosts.ini (see\n"
               "                     below): the server host from the app's host list; gives the\n"
               "                     URLs and the label below.\n"
               "  --rest URL         the REST gateway, in place of the host's (the built-in "
               "hosts:\n"
               "                     http://<host>:8181)\n"
               "  --socket URL       the STOMP endpoint, in place of the host's (the built-in\n"
               "                     hosts: ws://<host>:8182/stomp); https:// goes with wss://\n"
               "                     and http:// with ws://, a mixed pair is refused\n"
               "  --label LABEL      the label in the file name (default: the host's label);\n"
               "                     letters, digits, '.', '_' and '-' only\n"
               "  --rest-only        send every request to the REST gateway and open no\n"
               "                     WebSocket (by default the WebSocket is tried first and the\n"
               "                     REST gateway used after a WebSocket error)\n"
               "  --output-dir DIR   the folder of the file (default: the working folder); it\n"
               "                     must exist and be writable, which is checked before\n"
               "                     signing in\n"
               "  --timeout SECONDS  give up a run that takes longer, signing out (default %1;\n"
               "                     0: no limit; at most %2)\n"
               "  --username NAME    the user to sign in as (required)\n"
               "  --ca-file FILE     trust the certificate authorities in this PEM file too,\n"
               "                     beside the system's (and beside those of the file that\n"
               "                     the environment variable SSL_CERT_FILE names)\n"
               "  --require-tls      refuse to sign in when the password or the session would go\n"
               "                     unencrypted (http://, ws://) to a host that is not loopback\n"
               "                     (without it, such a run prints a line \"Warning: \" first)\n"
               "  --quiet            no progress, only warnings and errors\n"
               "  --format FORMAT    tsv (default): one user per line, tab-separated, no header;\n"
               "                     csv: RFC 4180 (commas, CRLF, quotes where needed), UTF-8\n"
               "                     with a byte-order mark in a file, a header row\n"
               "                     name,region,email,groups,status; xlsx: a workbook, sheet\n"
               "                     \"ZELV users\" (past %3 users \"ZELV users (2)\" and\n"
               "                     so on), a bold frozen header row, every cell a text. The\n"
               "                     file name ends in .tsv, .csv or .xlsx. In csv a value\n"
               "                     that a spreadsheet app would take for a formula (one that\n"
               "                     starts with =, +, -, @, a tab or a CR, but not \"--\" or a\n"
               "                     plain number like -3) gets an apostrophe before it, so\n"
               "                     that the app shows it as a text. TSV is written as the\n"
               "                     server has it: a spreadsheet app may take such a value\n"
               "                     for a formula. In xlsx every cell is a text.\n"
               "                     ndjson: one JSON object per user and line, UTF-8, keys\n"
               "                     name, region, email, groups (an array of the group names)\n"
               "                     and status; a user without an e-mail has \"email\": null\n"
               "                     (the \"--\" of the other formats); the file name ends in\n"
               "                     .ndjson.\n"
               "  --csv-raw          with --format csv: write such values as they are, without\n"
               "                     the apostrophe (for a script that wants the bytes; do not\n"
               "                     open that file in a spreadsheet app)\n"
               "  --columns LIST     write only these columns, in this order: names of\n"
               "                     name, region, email, groups and status separated by commas\n"
               "                     (\"email,name\"), each once; in every format (the csv and\n"
               "                     xlsx header rows and the ndjson keys follow it; tsv has no\n"
               "                     header, so such a TSV file cannot be compared with later,\n"
               "                     and --compare-with-last refuses it). A comparison compares\n"
               "                     only the columns both exports have: a field that one side\n"
               "                     lacks is never a change; users are matched by e-mail only\n"
               "                     when both have it, by name and region only when both have\n"
               "                     those (a user without a unique e-mail is then new or\n"
               "                     gone), and one of the two is needed. The changes file\n"
               "                     shows the columns of this run's file\n"
               "  --output -         write the rows to standard output as they are made, instead\n"
               "                     of the file (tsv, csv or ndjson; each row ends in a line\n"
               "                     end; csv without the byte-order mark); nothing else goes\n"
               "                     there\n"
               "  --compare-with FILE\n"
               "                     compare the users with an earlier export of this program\n"
               "                     (TSV, CSV or XLSX, known by its content, whatever its name;\n"
               "                     a regular file) and print on standard error\n"
               "                     \"Compared with FILE: N new, N gone, N changed, N "
               "unchanged\".\n"
               "                     A user is matched by e-mail where the e-mail is present\n"
               "                     (not \"--\") and unique on both sides; e-mails are compared\n"
               "                     without the blanks around them and without case\n"
               "                     (\"AM@x \" and \"am@x\" are one user). Others match by\n"
               "                     name and region: among users who share both, the same\n"
               "                     rows on both sides are paired first, then the rest in row\n"
               "                     order. The file is read before the password is asked for.\n"
               "                     Not an ndjson file: the comparison does not read them.\n"
               "                     A CSV or XLSX file (or a TSV file with a header row) is\n"
               "                     read by the column names of its header, whatever they\n"
               "                     are and their order (see --columns); a TSV file without\n"
               "                     one must have the five columns.\n"
               "  --compare-with-last\n"
               "                     the same with the newest earlier export of this label and\n"
               "                     format in the output folder: by the date in its name, then\n"
               "                     by its modification time, a regular file dated before today\n"
               "                     (today's file is the one this run writes); when there is\n"
               "                     none, the run goes on and says \"No earlier export to\n"
               "                     compare with\" on standard error. Not with --format ndjson\n"
               "                     or --output -\n"
               "  --changes FILE     with --compare-with(-last): also write the differing users\n"
               "                     into FILE (- for standard output, which then carries nothing\n"
               "                     else: the export's path goes to standard error). A header\n"
               "                     row, then one line per user: a first column \"new\",\n"
               "                     \"gone\" or \"changed\", a column \"fields\" naming the\n"
               "                     fields that changed (separated by spaces), then the row;\n"
               "                     after a changed user's new row its old one, marked \"was\".\n"
               "                     TSV, or CSV with --format csv (TSV with --format xlsx).\n"
               "                     FILE must differ from the export's file and the earlier\n"
               "                     export (else a usage error); it is checked before signing\n"
               "                     in, like the export's file.\n"
               "  --dated-changes    the same into ZELV-changes-<label>-<yyyy-MM-dd>.tsv beside\n"
               "                     the export (in --output-dir), so that each run's changes\n"
               "                     stay next to its export\n"
               "  --changes-summary  with --compare-with(-last): print the counts for scripts as the\n"
               "                     last line on standard output, after the file's path:\n"
               "                     \"changes new=N gone=N changed=N unchanged=N\" (nothing\n"
               "                     changed when the first three are 0). Not with --output -\n"
               "                     or --changes -. The exit code stays 0 for success. No\n"
               "                     line when there was no earlier export to compare with.\n"
               "  --keychain         take the password from the system keychain (the Secret\n"
               "                     Service), where --remember-password put it for this host's\n"
               "                     server and user name, instead of standard input; when it\n"
               "                     is not there, or the keychain is locked or not running,\n"
               "                     the run fails before connecting\n"
               "  --remember-password\n"
               "                     read the password as usual and, once the server accepted\n"
               "                     it, keep it in the system keychain for --keychain\n"
               "  --forget-password  remove the password of this host and user name from the\n"
               "                     system keychain, and export nothing\n"
               "  --help             this text\n"
               "  --version          the program's version\n"
               "\n"
               "Every run ends on its own. No step waits more than %4 for the server\n"
               "(a large reply may take longer while its data keeps arriving); the WebSocket\n"
               "must bring up its session within %5 s, else the run goes on over the REST\n"
               "gateway; a sign-in or a run that loses its connection (a reply cut short\n"
               "included) is tried again, up to %6 times in all; the sign-out goes out once\n"
               "and is given up after %7 s (one sent whose connection then broke is said so,\n"
               "not sent again); and the whole run ends after --timeout seconds at the latest,\n"
               "plus at most %8 s to sign out and report.\n"
               "\n"
               "Ctrl-C, SIGTERM or SIGHUP after the password was read stop the run the same\n"
               "way: no file is written (an earlier one stays), the session signs out, the\n"
               "last line reads \"Error: interrupted (SIGINT); signed out\" (or names the\n"
               "signal and how the sign-out went), and the exit code is 128 + the signal's\n"
               "number (130, 143, 129). A second Ctrl-C ends the program at once.\n"
               "\n"
               "Progress goes to standard error, together with log lines of level WARNING and\n"
               "above. On a terminal it is one line, updated in place: the step, and while the\n"
               "users arrive the bytes received of the total and the rate, while writing the\n"
               "rows written. Otherwise it is one line per step (signing in, customer, users\n"
               "with their count, definitions, groups, writing, signing out), and while a large\n"
               "users reply arrives one line every five seconds. A run that signed in signs out\n"
               "before it ends, also after a failure. On success the written file's path is the\n"
               "only line on standard output (with --output -, the rows are) and the exit code\n"
               "is 0. On failure the last line on standard error is \"Error: \" and the\n"
               "message, and the exit code is 1 (2 for wrong arguments).\n"
               "\n"
               "https:// and wss:// servers must show a certificate that the system or --ca-file\n"
               "trusts, for their host name, and not expired; otherwise the run fails at once,\n"
               "and a WebSocket that fails this check does not fall back to the REST gateway.\n"
               "Both roads go through the proxy that https_proxy, http_proxy and no_proxy name.\n"
               "\n"
               "Hosts of one's own go into hosts.ini in the folder zelv-exporter of the user's\n"
               "configuration folder ($XDG_CONFIG_HOME, else ~/.config) or of a system-wide one\n"
               "(/etc/xdg); the desktop app lists them too. One group per host; a host with the\n"
               "name of a built-in one replaces it, and the name is the file name's label:\n"
               "\n"
               "  [acme-live]\n"
               "  rest=https://talvik.acme.example:8443\n"
               "  socket=wss://talvik.acme.example:8443/stomp\n"
               "  ca-file=/etc/ssl/acme-ca.pem\n"
               "  require-tls=true\n"
               "\n"
               "socket (default: wss:// or ws://, the REST URL's host and port, /stomp),\n"
               "ca-file (certificate authorities to trust for this host, like --ca-file) and\n"
               "require-tls (like --require-tls) may be left out. A host with a problem is\n"
               "reported in a line \"Warning: \" and left out; the others still work.\n"
               "\n"
               "The log level of the lines on standard error is WARNING; the environment\n"
               "variable ZELV_LOG_LEVEL sets another one (SEVERE, WARNING, INFO, CONFIG, FINE,\n"
               "FINER, FINEST, ALL or OFF). No level logs the password or the session\n"
               "identifier.\n"
               "\n"
               "With --output - a failure after some rows went out leaves the reader with an\n"
               "incomplete list: the last line on standard error says so and the exit code is\n"
               "1. A reader that goes away (a closed pipe) ends the run the same way, signed\n"
               "out.\n"
               "\n"
               "Examples:\n"
               "  zelv-export --host test --username admin < password.txt\n"
               "  zelv-export --host test --username admin --output - < password.txt | wc -l\n"
               "  zelv-export --host live --username admin --format xlsx < password.txt\n"
               "  zelv-export --host live --username admin --format csv --output-dir reports \\\n"
               "      < password.txt\n"
               "  zelv-export --host live --username admin < password.txt \\\n"
               "      --compare-with ZELV-users-live-2026-11-16.tsv --changes changes.tsv\n"
               "  zelv-export --host live --username admin --changes-summary < password.txt \\\n"
               "      --compare-with ZELV-users-live-2026-11-16.xlsx | tail -n 1\n"
               "  zelv-export --host live --username admin --keychain --output-dir reports \\\n"
               "      --compare-with-last --dated-changes\n"
               "  zelv-export --host live --username admin --format ndjson --output - \\\n"
               "      < password.txt | jq -r 'select(.groups | index(\"Admins\")) | .email'\n")
        .arg(zq::limits::kDefaultSessionTime.count())
        .arg(zq::limits::kMaxSessionTime.count())
        .arg(QLocale(QLocale::English, QLocale::UnitedStates)
                 .toString(qulonglong(XlsxWriter::kMaxRowsPerSheet)))
        .arg(duration(zq::limits::kMaxEventBusReplyTime))
        .arg(seconds(zq::limits::kMaxStompConnectTime))
        .arg(limits.maxAttempts)
        .arg(seconds(zq::limits::kMaxSignOutWait))
        .arg(seconds(zq::limits::kMaxSignOutWait + zq::limits::kMaxReportWait));
}

// Returns at the first problem, with its message in error; help and version return early too, with
// helpText or showVersion set instead. Except for the password arguments, the order of the checks
// decides which of several mistakes the user hears about first. No password is read here, so
// whatever is refused here is refused before the user is asked for one.
CliParseResult parseCliOptions(const QStringList& arguments) {
    CliParseResult result;
    // A reference into the result, so that "return result" carries the message. The helpers that
    // take error as an argument write straight into the result as well.
    QString& error = result.error;
    // The password never comes from the command line, in whatever form.
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i] == QLatin1String("--password") ||
            arguments[i].startsWith(QLatin1String("--password="))) {
            // The loop above starts at 1 because the first argument is the program's name. It
            // looks at every argument, also at one that is the value of another option, and comes
            // before help and version, so "--password=x --help" ends here too. The message is a
            // fixed text and does not repeat the argument, which may hold the password.
            error = QStringLiteral(
                "The password is read from standard input, never from the command line");
            return result;
        }

    // The options of the help text; "--name value" and "--name=value" alike.
    QCommandLineParser parser;
    // The descriptions of all these options are left empty because cliHelpText() is written by
    // hand and the parser's own help is not used. An option with a value name takes a value; one
    // without is a switch.
    const QCommandLineOption helpOption({"help", "h"}, {});
    const QCommandLineOption versionOption("version", {});
    const QCommandLineOption restOnlyOption("rest-only", {});
    const QCommandLineOption quietOption("quiet", {});
    const QCommandLineOption requireTlsOption("require-tls", {});
    // The one option with a default value. The others with a value give an empty string when they
    // are absent, which most checks below take as "not given"; "--label=" with nothing after it
    // thus means the same as no --label.
    const QCommandLineOption hostOption("host", {}, "name", QStringLiteral("localhost"));
    const QCommandLineOption restOption("rest", {}, "url");
    const QCommandLineOption socketOption("socket", {}, "url");
    const QCommandLineOption labelOption("label", {}, "label");
    const QCommandLineOption outputDirOption("output-dir", {}, "dir");
    const QCommandLineOption timeoutOption("timeout", {}, "seconds");
    const QCommandLineOption caFileOption("ca-file", {}, "file");
    const QCommandLineOption formatOption("format", {}, "format");
    const QCommandLineOption csvRawOption("csv-raw", {});
    const QCommandLineOption outputOption("output", {}, "-");
    const QCommandLineOption compareWithOption("compare-with", {}, "file");
    const QCommandLineOption changesOption("changes", {}, "file");
    const QCommandLineOption changesSummaryOption("changes-summary", {});
    const QCommandLineOption usernameOption("username", {}, "name");
    // An option must be added before parse() runs, else the parser reports it as unknown, and
    // isSet() and value() find nothing for it. A new option therefore needs three things here: its
    // declaration, its place in an addOptions() call and the code that reads it.
    parser.addOptions({helpOption, versionOption, restOnlyOption, quietOption, requireTlsOption,
                       hostOption, restOption, socketOption, labelOption, outputDirOption,
                       timeoutOption, caFileOption, formatOption, outputOption, compareWithOption,
                       changesOption, changesSummaryOption, usernameOption});
    parser.addOption(csvRawOption);
    // The password in the system keychain.
    const QCommandLineOption keychainOption("keychain", {});
    const QCommandLineOption rememberOption("remember-password", {});
    const QCommandLineOption forgetOption("forget-password", {});
    parser.addOptions({keychainOption, rememberOption, forgetOption});
    // The comparison with the newest earlier export, and its changes beside it.
    const QCommandLineOption compareWithLastOption("compare-with-last", {});
    const QCommandLineOption datedChangesOption("dated-changes", {});
    parser.addOptions({compareWithLastOption, datedChangesOption});
    // The columns written, and their order.
    const QCommandLineOption columnsOption("columns", {}, "list");
    parser.addOption(columnsOption);
    // parse() is used and not process(), which would print a message and end the program itself on
    // a wrong argument. The outcome is kept and looked at after help and version: options that
    // were recognised count as set even when another argument made the parsing fail, so "--help
    // --nonsense" still shows the help.
    const bool parsed = parser.parse(arguments);
    // Help and version win over whatever else is wrong.
    if (parser.isSet(helpOption)) {
        result.helpText = cliHelpText();
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.showVersion = true;
        return result;
    }
    if (!parsed) {
        error = parser.errorText();
        // The parser's messages end in a full stop and the ones made here do not; it is cut so
        // that both kinds read the same.
        if (error.endsWith(QLatin1Char('.')))
            error.chop(1);
        return result;
    }
    // The program takes options only. A word that belongs to no option, such as "admin" typed
    // without --username, is refused rather than ignored; the first of several is named.
    if (!parser.positionalArguments().isEmpty()) {
        error = "Unknown argument: " + parser.positionalArguments().constFirst();
        return result;
    }
    const QString hostLabel = parser.value(hostOption);
    const QString rest = parser.value(restOption);
    const QString socket = parser.value(socketOption);
    const QString label = parser.value(labelOption);
    const QString outputDir = parser.value(outputDirOption);
    const QString username = parser.value(usernameOption);
    const QString timeout = parser.value(timeoutOption);
    const QString caFile = parser.value(caFileOption);
    const QString format = parser.value(formatOption);
    const QString output = parser.value(outputOption);
    // This one and changesFile are not const: --compare-with-last and --dated-changes fill them in
    // further down, so that the checks after that see one pair of names, whichever option it came
    // from.
    QString compareWith = parser.value(compareWithOption);
    QString changesFile = parser.value(changesOption);
    const bool restOnly = parser.isSet(restOnlyOption);
    const bool quiet = parser.isSet(quietOption);
    const bool requireTls = parser.isSet(requireTlsOption);

    // The host list is asked for after the arguments have parsed, so a call for help or the
    // version, or one with an unknown option, does not depend on it.
    const HostList hosts = availableHosts();
    // Stored before the host is looked up, so that the caller gets the problems and notices of the
    // list also when the run is refused, for instance because the host wanted is one that was left
    // out.
    result.warnings = hosts.problems + hosts.notices;
    // The name must match exactly, case included: "Live" does not find "live".
    const auto host = std::find_if(hosts.hosts.begin(), hosts.hosts.end(),
                                   [&hostLabel](const Host& h) { return h.name == hostLabel; });
    if (host == hosts.hosts.end()) {
        QStringList names;
        for (const Host& h : hosts.hosts)
            names.append(h.name);
        // The last name is taken off the list so that it can follow "or". With the names
        // localhost, test and live the message ends in "(use localhost, test or live)".
        const QString last = names.takeLast();
        error = "Unknown host \"" + hostLabel + "\" (use " + names.join(", ") + " or " + last + ")";
        return result;
    }
    // Needed for each kind of run, --forget-password included, since a password in the keychain is
    // kept per server and user name.
    if (username.isEmpty()) {
        error = "Missing --username";
        return result;
    }
    CliOptions options;
    options.host = host->address;
    options.label = label.isEmpty() ? host->name : label;
    options.restUrl = rest.isEmpty() ? host->restUrl : rest;
    options.socketUrl = socket.isEmpty() ? host->socketUrl : socket;
    options.restOnly = restOnly;
    options.quiet = quiet;
    options.outputDir = outputDir;
    options.username = username;
    // The file of the command line and that of the host are both kept, neither replaces the other.
    // Either may be empty, and the next line drops the empty ones: a null QString compares equal
    // to an empty one, so removeAll() takes out both kinds.
    options.caFiles = QStringList{caFile, host->caFile};
    options.caFiles.removeAll(QString());
    // Either side can demand encryption and neither can lift the other's demand: a host with
    // require-tls=true keeps it when the option is missing.
    options.requireTls = requireTls || host->requireTls;
    // Checked after the fallback, so the host's own name is held to the same rule as --label. The
    // label becomes part of file names, here through lastExportFile() and datedChangesFileName(),
    // and must have passed before those calls.
    if (!isValidHostLabel(options.label)) {
        error = "Bad label \"" + options.label + "\": use letters, digits, '.', '_' and '-'";
        return result;
    }
    // The three checks share one variable, and each later one runs only while it is still empty,
    // so the message is that of the first check that fails. The socket URL is checked even with
    // --rest-only; just the comparison of the pair is left out then, because no WebSocket is
    // opened.
    error = restUrlProblem(options.restUrl);
    if (error.isEmpty())
        error = socketUrlProblem(options.socketUrl);
    if (error.isEmpty() && !options.restOnly)
        error = mixedPairProblem(options.restUrl, options.socketUrl);
    if (!error.isEmpty())
        return result;
    // Unencrypted URLs are no error at this point. The message is put into the options beside
    // requireTls, and the caller decides between a warning and a refusal.
    if (const QStringList plain =
            plainTextUrls(options.restUrl, options.socketUrl, options.restOnly);
        !plain.isEmpty())
        options.notEncrypted = notEncryptedMessage(plain);
    // Without the option the default of CliOptions stays. On a bad value parseTimeoutSeconds() has
    // written the reason into error, so returning is enough.
    if (!timeout.isEmpty()) {
        const std::optional<int> seconds = parseTimeoutSeconds(timeout, error);
        if (!seconds)
            return result;
        options.timeoutSeconds = *seconds;
    }
    // The format has to be settled first: --csv-raw, --output, and --compare-with-last below all
    // test options.format, and would otherwise judge by the default.
    if (!format.isEmpty()) {
        const std::optional<ExportFormat> chosen = parseExportFormat(format);
        if (!chosen) {
            error = "Bad --format \"" + format + "\": use tsv, csv, xlsx or ndjson";
            return result;
        }
        options.format = *chosen;
    }
    if (parser.isSet(csvRawOption)) {
        if (options.format != ExportFormat::Csv) {
            error = QStringLiteral("--csv-raw goes with --format csv only");
            return result;
        }
        options.csvRaw = true;
    }
    // The option takes one value, "-". A file name is refused with a pointer to --output-dir, so
    // that nobody believes the rows went into a file of that name.
    if (!output.isEmpty()) {
        if (output != QStringLiteral("-")) {
            error = "Bad --output \"" + output +
                    "\": only - (standard output) is taken; the file's folder is --output-dir";
            return result;
        }
        // With the rows on standard output no export file is made, so a folder for it would have
        // no effect; the pair is refused instead of dropping one of the two silently.
        if (!outputDir.isEmpty()) {
            error = QStringLiteral("--output - and --output-dir exclude each other");
            return result;
        }
        if (options.format == ExportFormat::Xlsx) {
            error = QStringLiteral("--format xlsx cannot go to standard output: a workbook is "
                                   "written whole");
            return result;
        }
        options.toStdout = true;
    }
    // Asked with isSet() and not by an empty value, so that an empty list reaches
    // parseExportColumns() and is judged there instead of passing for "no option". An empty
    // options.columns afterwards stands for the usual five columns; the checks below rely on that.
    if (parser.isSet(columnsOption)) {
        const std::optional<ExportColumns> columns =
            parseExportColumns(parser.value(columnsOption), error);
        if (!columns)
            return result;
        // The five in their own order is what a run without the option writes.
        if (!isEveryColumn(*columns))
            options.columns = *columns;
    }
    // --compare-with-last and --dated-changes: the earlier export is chosen
    // here, before the password is asked for, as if --compare-with named it.
    bool comparing = !compareWith.isEmpty();
    {
        // The date is read once and used for both the search for the earlier export and the name
        // of the changes file. Two readings could fall on either side of midnight and disagree.
        const QDate today = QDate::currentDate();
        if (parser.isSet(compareWithLastOption)) {
            if (comparing) {
                error = QStringLiteral("--compare-with and --compare-with-last exclude each other");
                return result;
            }
            if (options.toStdout) {
                error = QStringLiteral("--compare-with-last looks for the earlier export beside "
                                       "the file; it does not go with --output -");
                return result;
            }
            if (options.format == ExportFormat::Ndjson) {
                error = QStringLiteral("--compare-with-last does not go with --format ndjson: "
                                       "the comparison does not read ndjson files");
                return result;
            }
            // Non-empty columns mean a selection that differs from the usual one. "--columns
            // email,name" in tsv is refused here, while the five in their usual order left the
            // list empty above and pass. In csv and xlsx the header row names the columns, so any
            // selection may go on.
            if (options.format == ExportFormat::Tsv && !options.columns.empty()) {
                error = QStringLiteral("--compare-with-last does not go with --columns in tsv: "
                                       "a TSV file has no header row to tell its columns by, "
                                       "so the earlier exports of such runs cannot be read "
                                       "(use --format csv or xlsx)");
                return result;
            }
            // Set apart from the file name: the checks below must treat the run as a comparison
            // whatever lastExportFile() gives back. compareWithLast tells the caller that the file
            // was searched for and not named by the user, because finding no earlier export is no
            // error for this option.
            comparing = true;
            options.compareWithLast = true;
            compareWith = lastExportFile(outputDir, options.label, options.format, today);
        } else if (compareWith.endsWith(QLatin1String(".ndjson"), Qt::CaseInsensitive)) {
            // This goes by the name alone, in any case of letters ("Users.NDJSON" too), and does
            // not open the file. An ndjson file under another name gets past this point.
            error = "--compare-with does not read ndjson files: " + compareWith;
            return result;
        }
        if (parser.isSet(datedChangesOption)) {
            // This must come before changesFile is filled in below; after that, a name given with
            // --changes could not be told from the dated one.
            if (!changesFile.isEmpty()) {
                error = QStringLiteral("--changes and --dated-changes exclude each other");
                return result;
            }
            if (!comparing) {
                error = QStringLiteral("--dated-changes needs --compare-with or "
                                       "--compare-with-last");
                return result;
            }
            if (options.toStdout) {
                error = QStringLiteral("--dated-changes writes beside the file; it does not go "
                                       "with --output -");
                return result;
            }
            const QString name = datedChangesFileName(options.label, today);
            // Without --output-dir the bare name is used, which means the working folder, as for
            // the export. With "reports" the path becomes
            // "reports/ZELV-changes-<label>-<date>.tsv", beside the export.
            changesFile = outputDir.isEmpty() ? name : QDir(outputDir).filePath(name);
        }
    }
    // For --changes, since --dated-changes has made the same test above. An empty --compare-with
    // value counts as no comparison and ends here too.
    if (!changesFile.isEmpty() && !comparing) {
        error = QStringLiteral("--changes needs --compare-with or --compare-with-last");
        return result;
    }
    options.changesSummary = parser.isSet(changesSummaryOption);
    if (options.changesSummary) {
        if (!comparing) {
            error = QStringLiteral("--changes-summary needs --compare-with or --compare-with-last");
            return result;
        }
        // The summary must be the last line on standard output for a script to find it, so nothing
        // else may claim that stream: neither the rows nor the changes. A dated changes file is a
        // real file name and does not collide.
        if (options.toStdout || changesFile == QLatin1String("-")) {
            error = QStringLiteral("--changes-summary goes to standard output, which --output - "
                                   "or --changes - takes");
            return result;
        }
    }
    // Done when --columns and the comparison are both settled, and ahead of the password.
    // "--columns groups,status" leaves nothing to match users by and is refused, as is "name"
    // without "region"; "email,name" is enough because of the e-mail.
    if (comparing) {
        // The users are matched by their e-mail, or their name and region.
        const QString problem = comparisonKeysProblem({}, options.columns);
        if (!problem.isEmpty()) {
            error = "--columns " + QString::fromStdString(exportColumnList(options.columns)) +
                    " leaves out what the comparison matches users by: the email, or the name "
                    "and the region";
            return result;
        }
    }
    // Copied into the options only now, when both names have their final values, whether the user
    // gave them or they were chosen above.
    options.compareWith = compareWith;
    options.changesFile = changesFile;

    // The name of the host as listed, which --label does not change: "--host test --label x" gives
    // the label "x" and the host name "test".
    options.hostName = host->name;
    // The table ties each switch to its use, so that the loop can both set the use and collect the
    // names for the message. A fourth way to use the keychain needs a row here, and is then
    // covered by the exclusion below.
    const std::pair<const QCommandLineOption*, CliOptions::Keychain> keychainUses[] = {
        {&keychainOption, CliOptions::Keychain::Take},
        {&rememberOption, CliOptions::Keychain::Remember},
        {&forgetOption, CliOptions::Keychain::Forget}};
    QStringList keychainNames;
    for (const auto& [option, use] : keychainUses)
        if (parser.isSet(*option)) {
            keychainNames.append("--" + option->names().constFirst());
            // With several switches the last row of the table wins here, but that value goes
            // nowhere: the check below returns before the options are handed over.
            options.keychain = use;
        }
    // The names come in the order of the table, not of the command line: "--forget-password
    // --keychain" gives "--keychain and --forget-password exclude each other".
    if (keychainNames.size() > 1) {
        error = keychainNames.join(QStringLiteral(" and ")) + " exclude each other";
        return result;
    }
    // The one place where the result gets its options. Every return above leaves them as they
    // were, so a caller must look at error, helpText and showVersion before using them.
    result.options = options;
    return result;
}

// Reads one line from the descriptor beneath `in`, going round the stdio buffer. Nothing may have
// been read from `in` through stdio before, because bytes already in its buffer would be missed
// here. Returns nullopt when the input ends without a single byte, and an empty password for an
// empty line, so a caller can tell a missing password from an empty one.
std::optional<QString> readPassword(std::FILE* in, std::FILE* promptOut, const char* prompt) {
    const int fd = zq::platform::descriptorOf(in);
    // Echo goes off before the prompt is written; what the user types in answer to the prompt then
    // finds it off already. When this has no effect, as with a file or a pipe, isActive() is false
    // and neither the prompt nor the line break after it is printed.
    zq::platform::TerminalEchoOff echoOff(fd);
    const bool terminal = echoOff.isActive();
    if (terminal) {
        // Only now: nothing typed after the prompt is echoed or flushed away.
        std::fputs(prompt, promptOut);
        // The prompt has no line end, so a buffered stream could hold it back while the program
        // already waits for input.
        std::fflush(promptOut);
    }
    // Read byte by byte: nothing past the line end is taken from the input,
    // and no stdio buffer keeps a copy. The buffer grows by hand so that
    // each one it leaves is wiped.
    std::string line;
    // Room for passwords of usual length, so that the growing below is seldom needed.
    line.reserve(256);
    bool any = false;
    for (char c; zq::platform::readByte(fd, c);) {
        // Set before the line end is looked at, so that a lone line break counts as input and
        // gives an empty password instead of nullopt.
        any = true;
        if (c == '\n')
            break;
        // push_back() on a full string would move the bytes to a new buffer and free the old one
        // with the password still in it. So the move is done here: with a capacity of 256, the
        // 257th byte first gets a buffer of 512, the bytes are copied over, and the old buffer is
        // wiped before the swap. The wipe has to come after the copy and before `bigger`, which
        // holds the old buffer after the swap, goes out of scope.
        if (line.size() == line.capacity()) {
            std::string bigger;
            bigger.reserve(line.capacity() * 2);
            bigger.assign(line);
            zq::wipe(line);
            line.swap(bigger);
        }
        line.push_back(c);
        c = 0;
    }
    if (terminal) {
        // The user's Enter was not echoed, so the cursor still stands behind the prompt; the line
        // break is written in its place, once the terminal is back to normal.
        echoOff.restore();
        std::fputs("\n", promptOut);
    }
    // Takes off one CR, for input with CRLF line ends: "secret\r\n" gives "secret". Blanks and any
    // other CR stay, since they may belong to the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!any)
        return std::nullopt;
    // The input is taken as UTF-8 whatever the locale. Bytes that are not valid UTF-8 become
    // replacement characters, so a password file in another encoding gives a different password
    // and not an error here.
    QString password = QString::fromUtf8(line.data(), qsizetype(line.size()));
    // The bytes read are wiped once the QString has been made from them. That QString is a copy of
    // its own, and it is the caller's from here on.
    zq::wipe(line);
    return password;
}

} // namespace zelv
