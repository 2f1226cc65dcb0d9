/*
 * Turns the command line of a console export into checked options, and reads the password apart
 * from it. parseCliOptions() first collects the raw values, then looks up the host, fills in what
 * was not given from that host and validates last, so defaults and given values pass the same
 * checks. Its result carries a help text, an error or the options, and the options are set only
 * once every check has passed. readPassword() shares no state with the parser; it works on the
 * streams it is handed and changes the terminal's settings only while it reads.
 */
#include "app/exporter/cli_options.h"

#include "app/exporter/export_file.h"
#include "app/exporter/hosts.h"

#include <QUrl>
#include <algorithm>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace zelv {

// The text repeats rules that parseCliOptions() applies, such as the localhost default and the
// characters of a label, so a change there needs one here too.
QString cliHelpText() {
    return QStringLiteral(
        "Usage: zelv-export [--host localhost|test|live] [--rest URL] [--socket URL]\n"
        "                   [--label LABEL] [--rest-only] [--output-dir DIR] --username NAME\n"
        "\n"
        "Exports the user list of the customer ZELV from a Talvik server into the\n"
        "tab-separated file ZELV-users-<label>-<yyyy-MM-dd>.tsv, as the desktop app does.\n"
        "\n"
        "The password is read from standard input: one line, its line end not part of\n"
        "it. On a terminal it is asked for without echo. It is never taken from the\n"
        "command line.\n"
        "\n"
        "Options:\n"
        "  --host HOST        localhost (default), test or live: the server host from the\n"
        "                     app's host list; gives the URLs and the label below.\n"
        "  --rest URL         the REST gateway, in place of http://<host>:8181\n"
        "  --socket URL       the STOMP endpoint, in place of ws://<host>:8182/stomp\n"
        "  --label LABEL      the label in the file name (default: the host's label);\n"
        "                     letters, digits, '.', '_' and '-' only\n"
        "  --rest-only        send every request to the REST gateway and open no\n"
        "                     WebSocket (by default the WebSocket is tried first and the\n"
        "                     REST gateway used after a WebSocket error)\n"
        "  --output-dir DIR   the folder of the file (default: the working folder)\n"
        "  --username NAME    the user to sign in as (required)\n"
        "  --help             this text\n"
        "\n"
        "Progress goes to standard error, one line per step (signing in, customer, users\n"
        "with their count, definitions, groups, writing), together with log lines of\n"
        "level WARNING and above. On success the written file's path is the only line on\n"
        "standard output and the exit code is 0. On failure standard error ends with\n"
        "\"Error: \" and the message, and the exit code is 1 (2 for wrong arguments).\n");
}

namespace {

/// A value option in the forms "--name value" and "--name=value".
bool takeValue(const QStringList& args, int& i, const QString& name, QString& value,
               QString& error) {
    // A result of true means that the argument was this option, even when its value is missing:
    // the caller then tries no other name and finds `error` set.
    const QString& arg = args[i];
    QString prefix = "--" + name;
    if (arg == prefix) {
        if (i + 1 >= args.size()) {
            error = "Missing value for " + prefix;
            return true;
        }
        // Moving the caller's index on keeps the loop from reading the value as an option of its
        // own.
        value = args[++i];
        return true;
    }
    // The "=" is part of the match, so "rest" does not claim --rest-only. An empty value, as in
    // --label=, is accepted here.
    if (arg.startsWith(prefix + "=")) {
        value = arg.mid(prefix.size() + 1);
        return true;
    }
    return false;
}

// A text such as localhost:8181 is refused, because what stands before the colon is not one of the
// schemes.
bool isUrlWithScheme(const QString& text, const QStringList& schemes) {
    QUrl url(text, QUrl::StrictMode);
    return url.isValid() && schemes.contains(url.scheme()) && !url.host().isEmpty();
}

} // namespace

CliParseResult parseCliOptions(const QStringList& arguments) {
    CliParseResult result;
    QString hostLabel = QStringLiteral("localhost");
    QString rest, socket, label, outputDir, username;
    bool haveUsername = false, restOnly = false;
    // An alias, so that an error set by takeValue() lands in the result and also ends the loop.
    QString& error = result.error;
    // Starts at 1, past the program's name. The first error ends the loop, so --help wins over a
    // bad argument after it but not over one before it.
    for (int i = 1; i < arguments.size() && error.isEmpty(); ++i) {
        const QString& arg = arguments[i];
        if (arg == "--help" || arg == "-h") {
            result.helpText = cliHelpText();
            return result;
        }
        if (arg == "--rest-only") {
            restOnly = true;
            continue;
        }
        // The chain stops at the first name that matches, so the index moves on at most once here.
        // An option given twice keeps its last value.
        if (takeValue(arguments, i, "host", hostLabel, error) ||
            takeValue(arguments, i, "rest", rest, error) ||
            takeValue(arguments, i, "socket", socket, error) ||
            takeValue(arguments, i, "label", label, error) ||
            takeValue(arguments, i, "output-dir", outputDir, error))
            continue;
        if (takeValue(arguments, i, "username", username, error)) {
            haveUsername = true;
            continue;
        }
        // This case has a message of its own that leaves the argument out; the branch for unknown
        // arguments would print --password=VALUE in full.
        if (arg == "--password" || arg.startsWith("--password="))
            error = "The password is read from standard input, never from the command line";
        else
            error = "Unknown argument: " + arg;
    }
    if (!error.isEmpty())
        return result;

    // The host must be a known one even when --rest and --socket give both URLs.
    QString entry = hostEntryForLabel(hostLabel);
    if (entry.isEmpty()) {
        error = "Unknown host \"" + hostLabel + "\" (use localhost, test or live)";
        return result;
    }
    if (!haveUsername || username.isEmpty()) {
        error = "Missing --username";
        return result;
    }
    HostChoice choice = splitHostEntry(entry);
    CliOptions options;
    options.host = choice.host;
    // Empty counts as not given: --label= falls back to the host's label, and the two URLs below
    // work the same way.
    options.label = label.isEmpty() ? choice.label : label;
    options.restUrl = rest.isEmpty() ? restUrlForHost(choice.host) : rest;
    options.socketUrl = socket.isEmpty() ? socketUrlForHost(choice.host) : socket;
    options.restOnly = restOnly;
    options.outputDir = outputDir;
    options.username = username;
    // The label becomes part of the file name. The allowed characters include no slash, so it
    // cannot lead into another folder.
    if (!isValidHostLabel(options.label)) {
        error = "Bad label \"" + options.label + "\": use letters, digits, '.', '_' and '-'";
        return result;
    }
    if (!isUrlWithScheme(options.restUrl, {"http", "https"})) {
        error = "Bad --rest URL \"" + options.restUrl + "\": use http:// or https://";
        return result;
    }
    if (!isUrlWithScheme(options.socketUrl, {"ws", "wss"})) {
        error = "Bad --socket URL \"" + options.socketUrl + "\": use ws:// or wss://";
        return result;
    }
    result.options = options;
    return result;
}

std::optional<QString> readPassword(std::FILE* in, std::FILE* promptOut, const char* prompt) {
    int fd = fileno(in);
    // A stream without a descriptor gives -1 and counts as no terminal: no prompt is shown and no
    // settings are touched.
    bool terminal = fd >= 0 && isatty(fd);
    termios saved{};
    if (terminal) {
        std::fputs(prompt, promptOut);
        std::fflush(promptOut);
        tcgetattr(fd, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input not yet read, so keys pressed before the echo went off do
        // not get into the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::string line;
    // Tells an empty line from no input at all: a lone line feed gives an empty password, an
    // immediate end of input gives nullopt.
    bool any = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (terminal) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line of the prompt is ended here.
        std::fputs("\n", promptOut);
    }
    // Input with CR LF line ends leaves the CR behind: "abc\r\n" gives "abc". One CR at most is
    // dropped.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!any)
        return std::nullopt;
    QString password = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

} // namespace zelv
