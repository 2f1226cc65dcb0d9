// talvik-devserver: a small local Talvik server for development and tests.

#include "core/errors.h"
#include "core/logger.h"
#include "dataset.h"
#include "generator.h"
#include "password.h"
#include "rest_gateway.h"
#include "server_config.h"
#include "services.h"
#include "source_tree.h"
#include "sessions.h"
#include "stomp_bridge.h"
#include "talvik_api/api/network_settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTextStream>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace talvik::devserver;

namespace {

// The iterations of the sample's password hashes: sign-ins stay quick, so that
// the figures of a benchmark are those of the export.
constexpr int kSampleIterations = 10000;

// The two ends of a socket pair that carries a signal into the event loop: onSignal writes to [1]
// and the notifier of installSignalHandlers reads from [0]. They are global because a signal
// handler is handed no pointer to other data. Both stay -1 until the pair exists.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where few functions may be called; write() is one of them, logging and
// quit() are not. So it sends one byte and leaves the rest to the notifier, which runs later as
// ordinary code in the event loop. The byte's value carries no meaning.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signalPipe[1], &byte, 1);
}

/// Quits the event loop on SIGINT or SIGTERM.
void installSignalHandlers(QCoreApplication& app) {
    // On failure the function returns before it touches the signals, so SIGINT and SIGTERM keep
    // the action they had and the server runs on without the orderly stop.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    // The notifier is a child of app and is deleted with it. It works only while the event loop
    // runs, but a byte written earlier waits in the socket, so a signal that comes shortly before
    // app.exec() still stops the server.
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        // The byte has to be taken out: as long as it is unread, the socket stays readable and the
        // notifier would fire again.
        [[maybe_unused]] auto read = ::read(g_signalPipe[0], &byte, 1);
        zq::Logger::named("devserver").info("signal received, stopping");
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART a call such as read() that one of these signals interrupts carries on,
    // instead of failing with EINTR in code that may not expect it.
    action.sa_flags = SA_RESTART;
    // The handlers go in last, once the pair and its notifier exist, so that onSignal has a valid
    // descriptor to write to from the first signal on.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Ends the process with status 2, which tells a wrong command line from a failure at work (status
// 1). Callers rely on it not returning: they go on to use the checked value without an else
// branch. std::exit does not unwind the stack, so destructors of the callers' local objects do not
// run.
[[noreturn]] void usageError(const QCommandLineParser&, const QString& message) {
    std::fprintf(stderr, "talvik-devserver: %s (see talvik-devserver --help)\n",
                 qPrintable(message));
    std::exit(2);
}

// Gives an option's value as a number within min and max, both included, or ends the process
// through usageError. An option that was not given yields its default text, which passes through
// the same check, so a default must lie inside the range. For example, --rest-port 70000 parses
// but exceeds 65535, and the message reads "--rest-port needs a number from 0 to 65535". Empty
// text and text with other characters after the digits fail too.
qint64 number(const QCommandLineParser& parser, const QString& name, qint64 min, qint64 max) {
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    if (!ok || value < min || value > max)
        usageError(parser,
                   QStringLiteral("--%1 needs a number from %2 to %3").arg(name).arg(min).arg(max));
    return value;
}

// Finds the bundled sample for a server started without --data. The first candidate that exists
// wins, so a data directory beside the binary goes before an installed copy. canonicalFilePath
// takes out the ".." and resolves links: for a binary in /opt/t/bin the second candidate becomes
// /opt/t/share/talvik-devserver/zelv-sample.json. It needs the QCoreApplication of main, which
// knows the binary's directory.
QString defaultDataSet() {
    const QString dir = QCoreApplication::applicationDirPath();
    // Beside the binary, where it is installed (<prefix>/bin and
    // <prefix>/share/talvik-devserver), then in the source tree it was built from.
    for (const QString& candidate : {dir + QStringLiteral("/data/zelv-sample.json"),
                                     dir + QStringLiteral("/../share/talvik-devserver/"
                                                          "zelv-sample.json")})
        if (QFileInfo::exists(candidate))
            return QFileInfo(candidate).canonicalFilePath();
    return sourceTreeSampleData();
}

/// The TLS configuration of both roads: the certificate file (PEM: the
/// server's certificate first, then any intermediate ones) and its private
/// key (PEM, unencrypted; EC or RSA).
QSslConfiguration loadTls(const QCommandLineParser& parser) {
    const QString certFile = parser.value("tls-cert");
    const QString keyFile = parser.value("tls-key");
    // runServer calls this as soon as one of the two options is given, so one without the other
    // ends here, and so does an option with an empty value.
    if (certFile.isEmpty() || keyFile.isEmpty())
        usageError(parser, QStringLiteral("--tls-cert and --tls-key go together"));
    QList<QSslCertificate> chain;
    // The reader reports a bad file by an exception; it is turned into a usage error here, so that
    // a wrong certificate path ends with status 2 like a wrong key path.
    try {
        chain = talvik::NetworkSettings::readCaFile(certFile);
    } catch (const zq::Error& e) {
        usageError(parser, QString::fromStdString(e.what()));
    }
    QFile keyData(keyFile);
    if (!keyData.open(QIODevice::ReadOnly))
        usageError(parser,
                   QStringLiteral("cannot read %1: %2").arg(keyFile, keyData.errorString()));
    const QByteArray pem = keyData.readAll();
    QSslKey key;
    // QSslKey has to be told the algorithm and gives a null key when the data does not fit it, so
    // the kinds are tried in turn. An RSA key fails the first round and is taken in the second; if
    // both rounds fail, key is still null and the check below reports it.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull())
        usageError(parser,
                   QStringLiteral("%1 holds no unencrypted EC or RSA private key").arg(keyFile));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Qt takes the first certificate of the list as the server's own and sends the others along as
    // intermediates, which is why the order within the file matters.
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
    return tls;
}

/// Reads one line (the password) from `fd`, its line end not part of it; on
/// a terminal it is asked for on standard error and not echoed. Byte by
/// byte, so that no buffer but this one holds it.
QByteArray readPasswordLine(int fd) {
    // The terminal settings are changed only if the input is a terminal; with a pipe or a file
    // there is no prompt and no echo to turn off, so the command also works in scripts.
    const bool terminal = isatty(fd);
    termios saved{};
    if (terminal) {
        // The echo goes off before the prompt, so that nothing typed after
        // the prompt is shown or flushed away.
        tcgetattr(fd, &saved);
        // The change is made on a copy, because saved must keep the old settings for the end of
        // the function. Only the echo bit is cleared: line editing stays on, so backspace works
        // and the input arrives when Enter is pressed.
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    QByteArray line;
    for (char c;;) {
        const ssize_t got = ::read(fd, &c, 1);
        // A signal can interrupt read() before a byte has come; that is not the end of the input,
        // so the read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        // End of input closes the line just as a line feed does, so a file whose last line has no
        // line end still gives its password. The test of got comes first, because c holds no fresh
        // byte when nothing was read.
        if (got <= 0 || c == '\n')
            break;
        line.append(c);
    }
    if (terminal) {
        // Puts the old settings back and drops what was typed after the line. The user's own Enter
        // was not echoed, so the line break is written here to keep later output off the prompt's
        // line.
        tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // Takes off the carriage return of a line that ended in CR LF: "abc\r\n" arrives here as
    // "abc\r" and leaves as "abc". One carriage return is removed at the most.
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The hash-password command: reads one password through readPasswordLine, hashes it with the
// iterations asked for and prints the hash alone on standard output, so that it can be captured.
// Prompt and errors go to standard error. It finishes without running the event loop.
int runHashPassword(QCoreApplication& app, QStringList arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Reads a password from the first line of FILE, or of standard input (asked for "
        "without echo on a terminal), and prints its salted PBKDF2-SHA256 hash, for the "
        "\"password\" of an account in a data set.");
    parser.addHelpOption();
    // The default comes from the constant, but the 100000 in the help text is written out by hand,
    // so a change of one needs a change of the other.
    parser.addOption({"iterations", "PBKDF2 iterations (default 100000).", "n",
                      QString::number(password::kDefaultIterations)});
    parser.addPositionalArgument("FILE", "The file whose first line is the password "
                                         "(default: standard input).");
    // Takes out the command's name, which would otherwise count as the FILE argument. The
    // program's name at index 0 stays, since process() expects it there and skips it.
    arguments.removeAt(1);
    parser.process(arguments);
    Q_UNUSED(app);
    // The upper limit of 10,000,000 fits an int, so the conversion loses nothing.
    const int iterations = int(number(parser, "iterations", 1000, 10'000'000));
    if (parser.positionalArguments().size() > 1)
        usageError(parser, QStringLiteral("one FILE at most"));
    QByteArray secret;
    // No argument and "-" both mean standard input. The emptiness test has to come first, because
    // indexing an empty list is not allowed.
    if (parser.positionalArguments().isEmpty() || parser.positionalArguments()[0] == "-") {
        secret = readPasswordLine(STDIN_FILENO);
    } else {
        const QString path = parser.positionalArguments()[0];
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            usageError(parser, QStringLiteral("cannot read %1: %2")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        secret = readPasswordLine(fd);
        ::close(fd);
    }
    // An empty first line, or input that ends at once, is refused rather than hashed into an
    // account that opens with an empty password.
    if (secret.isEmpty())
        usageError(parser, QStringLiteral("no password in the input"));
    std::printf("%s\n", password::hash(secret, iterations).constData());
    secret.fill('\0');
    return 0;
}

// The generate command: turns its options into GeneratorOptions, hashes the demo account's
// password and leaves the writing to generateDataSet. It returns 0 when the file is written and 1
// when writing failed; wrong options end with status 2 before anything is written.
int runGenerate(QStringList arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Writes a large data set for benchmarks: one customer, many users and groups, and the "
        "account \"demo\" with the password of the sample data set (or the one read from "
        "standard input with --password-stdin).");
    parser.addHelpOption();
    parser.addOption({{"o", "out"}, "The file to write.", "file"});
    parser.addOption({"users", "Number of users (default 200000).", "n", "200000"});
    parser.addOption({"groups", "Number of user groups (default 5000).", "n", "5000"});
    parser.addOption({"customer", "The customer's name (default ZELV).", "name", "ZELV"});
    parser.addOption({"seed", "Random seed (default 1).", "n", "1"});
    parser.addOption({"shape",
                      "What the users look like: rich (about 500 bytes each, the default), lean "
                      "(about 240 bytes, only what a row needs) or odd (odd values on purpose: "
                      "escapes, tabs and line breaks, other scripts, missing and repeated "
                      "members).",
                      "shape", "rich"});
    parser.addOption({"password-stdin", "Read the demo account's password from standard input."});
    arguments.removeAt(1);
    parser.process(arguments);
    // Each field is set below from the parser, so the defaults in effect are the texts given to
    // addOption above, not the initial values in GeneratorOptions. To change a default, change it
    // here as well.
    GeneratorOptions options;
    options.output = parser.value("out");
    if (options.output.isEmpty())
        usageError(parser, QStringLiteral("--out is required"));
    // At least one user is required, while the number of groups may be 0.
    options.users = number(parser, "users", 1, 100'000'000);
    options.groups = number(parser, "groups", 0, 10'000'000);
    options.customer = parser.value("customer");
    // The range is exactly that of quint32, 0 to 4294967295, so different accepted seeds stay
    // different after the conversion.
    options.seed = quint32(number(parser, "seed", 0, 0xffffffffLL));
    const QString shape = parser.value("shape");
    if (shape == QStringLiteral("rich"))
        options.shape = DataShape::Rich;
    else if (shape == QStringLiteral("lean"))
        options.shape = DataShape::Lean;
    else if (shape == QStringLiteral("odd"))
        options.shape = DataShape::Odd;
    else
        usageError(parser, QStringLiteral("--shape is rich, lean or odd"));
    const QByteArray secret = parser.isSet("password-stdin") ? readPasswordLine(STDIN_FILENO)
                                                             : QByteArray("zelv-demo-2024");
    options.demoPasswordHash = password::hash(secret, kSampleIterations);
    // Started after the password is hashed, so the time reported below is that of writing the data
    // set alone.
    QElapsedTimer timer;
    timer.start();
    QString error;
    if (!generateDataSet(options, &error)) {
        std::fprintf(stderr, "talvik-devserver generate: %s: %s\n", qPrintable(options.output),
                     qPrintable(error));
        return 1;
    }
    std::fprintf(stderr,
                 "talvik-devserver generate: wrote %s (%lld users, %lld groups) in %lld ms\n",
                 qPrintable(options.output), options.users, options.groups, timer.elapsed());
    return 0;
}

// The server itself: reads the options into a ServerConfig, loads the data set, opens both ports,
// prints the ready line and runs the event loop until a signal stops it. The order keeps failures
// early: wrong options end with status 2 before the data is loaded, and a data set that cannot be
// loaded ends with status 1 before a port is opened.
int runServer(QCoreApplication& app, QStringList arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "A local Talvik server: the REST gateway (sign-in and service calls) and the event bus "
        "bridge (STOMP over WebSocket at /stomp), answering from a JSON data set.\n\n"
        "Other commands:\n"
        "  talvik-devserver hash-password [--iterations n] [FILE]   hash a password\n"
        "  talvik-devserver generate --out file [...]        write a large data set\n"
        "(each has its own --help).\n\n"
        "With --tls-cert and --tls-key both roads speak TLS only: HTTPS and WSS.\n\n"
        "When ready it prints to standard output:\n"
        "  talvik-devserver ready rest=<host>:<port> stomp=<host>:<port>\n"
        "Log lines go to standard error.");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"host", "Address to listen on (default 127.0.0.1).", "address", "127.0.0.1"},
        {"tls-cert", "Serve HTTPS and WSS with this certificate (PEM; intermediates may follow).",
         "file"},
        {"tls-key", "The private key of --tls-cert (PEM, unencrypted).", "file"},
        {"rest-port", "REST gateway port; 0 picks a free one (default 8181).", "port", "8181"},
        {"stomp-port", "Event bus bridge port; 0 picks a free one (default 8182).", "port", "8182"},
        {"data", "The data-set file (default: the bundled ZELV sample).", "file"},
        {"max-body", "Largest REST request body in bytes (default 8388608).", "bytes", "8388608"},
        {"max-frame", "Largest incoming STOMP frame in bytes (default 1048576).", "bytes",
         "1048576"},
        {"max-sessions", "Open sessions kept; the least recently used goes first (default 1000).",
         "n", "1000"},
        {"max-connections", "Connections per road (default 256).", "n", "256"},
        {"heart-beat",
         "Heart-beat interval the bridge offers and asks for, in ms; 0 turns "
         "heart-beats off (default 15000).",
         "ms", "15000"},
        {"idle-timeout", "Close an HTTP connection silent this long, in ms (default 120000).", "ms",
         "120000"},
        {"quiet", "Log warnings only, not one line per request."},
        // Fault switches.
        {"delay", "Fault: hold every reply (both roads) this many ms.", "ms", "0"},
        {"rest-html", "Fault: the REST gateway answers with an HTML page."},
        {"rest-bad-json", "Fault: the REST gateway answers with text that is not JSON."},
        {"rest-http-500", "Fault: the REST gateway answers with HTTP 500 (the body stays valid)."},
        {"bad-utf8", "Fault: replies (both roads) carry bytes that are not valid UTF-8."},
        {"refuse-upgrade", "Fault: the bridge refuses every WebSocket upgrade (HTTP 403)."},
        {"drop-after",
         "Fault: the bridge drops the WebSocket, without a close, after n frames "
         "from the client (heart-beats not counted).",
         "n", "0"},
        {"drop-once", "Fault: with --drop-after, drop only the first WebSocket that gets there."},
        {"send-error", "Fault: the bridge sends an ERROR frame right after CONNECTED and keeps "
                       "the connection."},
        {"no-heart-beats", "Fault: the bridge negotiates heart-beats but never sends one."},
        {"users-reply",
         "Fault: the users reply (both roads) takes a hostile shape: endless-string (a name "
         "that runs for 512 MiB without end), leading-space (64 MiB of blanks before it), "
         "not-json (16 MiB of markup), byte-order-mark (a UTF-8 byte-order mark before it), "
         "outside-members (two lists of 32 MiB of {} beside the users) or many-groups "
         "(5,000,000 distinct group identifiers).",
         "shape"},
        {"customer-reply",
         "Fault: the customer reply (both roads) takes a hostile shape: wide (a member of 7 MiB "
         "of {}), deep (7 MiB of lists nested 1,000 deep), large (30 MiB of {}) or error-wide "
         "(an error reply with 7 MiB of {}).",
         "shape"},
        {"login-status", "Fault: sign-in replies carry this HTTP status; the body stays.", "code",
         "0"},
        {"login-wide", "Fault: sign-in replies carry a member of 7 MiB of {} beside the session."},
        {"rest-redirect", "Fault: REST calls of the users operation are answered 307 to this URL.",
         "url"},
        {"oversize-frames", "Fault: bridge replies are padded (with blanks after the JSON) past "
                            "the --max-frame size."},
        {"close-after-upgrade", "Fault: the bridge completes each WebSocket upgrade and closes "
                                "the connection at once (close frame, then TCP close)."},
        {"ignore-connect", "Fault: the bridge never answers CONNECT and sends nothing at all "
                           "(not even heart-beats); the connection stays open."},
        {"refuse-connect", "Fault: the bridge answers CONNECT with an ERROR frame (message "
                           "\"unknown session\") and closes the connection."},
        {"drop-on",
         "Fault: the bridge drops the WebSocket, without a close, when a SEND to the address "
         "comes, before answering it; count times over the server's life (default 1, 0 = every "
         "time). May be given more than once.",
         "address[:count]"},
        {"drop-after-on",
         "Fault: the bridge runs the service of a SEND to the address and then drops the "
         "WebSocket, without a close, in place of the reply; count times over the server's "
         "life (default 1, 0 = every time). May be given more than once.",
         "address[:count]"},
        {"hostile-stomp",
         "Fault: the bridge turns hostile at each reply: header-lines (a MESSAGE whose "
         "header lines never end), heart-beats (64 MiB of them before the reply), pings (it "
         "stops reading and floods the client with pings) or no-content-length (the reply "
         "without that header).",
         "shape"},
        {"hostile-rest",
         "Fault: the REST gateway answers the users call in a hostile shape: header-line (a "
         "header line that never ends), chunk-size-line (a chunked body whose chunk-size line "
         "never ends), header-lines (1,000 header lines before the reply), chunked-string (a "
         "name that runs for 512 MiB without end, sent chunked) or slow-head (a head that "
         "comes a byte every 50 ms and never ends).",
         "shape"},
        {"stall-on",
         "Fault: a call to the address, on either road, is taken but never answered; count "
         "times over the server's life (default 1, 0 = every time). May be given more than once.",
         "address[:count]"},
        {"error-on",
         "Fault: a call to the address, on either road, is answered with an error reply "
         "(\"Refused by the fault switch\"); count times over the server's life (default 1, "
         "0 = every time). May be given more than once.",
         "address[:count]"},
        {"rest-cut-on",
         "Fault: the REST gateway answers a call to the address with its head and half its body, "
         "then closes the connection; count times over the server's life (default 1, 0 = every "
         "time). May be given more than once.",
         "address[:count]"},
    });
    // process() ends the program by itself for --help, --version and unknown options, so the code
    // below sees only a command line that could be parsed.
    parser.process(arguments);
    // main sends each first word it does not know to this function, so a mistyped command shows up
    // here: "generat" is reported as an unknown command instead of starting a server.
    if (!parser.positionalArguments().isEmpty())
        usageError(
            parser,
            QStringLiteral("unknown command \"%1\"").arg(parser.positionalArguments().first()));

    ServerConfig config;
    if (!config.host.setAddress(parser.value("host")))
        usageError(parser, QStringLiteral("--host needs an IP address"));
    config.restPort = quint16(number(parser, "rest-port", 0, 65535));
    config.stompPort = quint16(number(parser, "stomp-port", 0, 65535));
    // The search for the bundled sample runs only without --data. A path given there is used as it
    // stands, so a relative one counts from the working directory.
    config.dataSet = parser.isSet("data") ? parser.value("data") : defaultDataSet();
    // One of the two options is enough to get here, so that a forgotten partner is reported by
    // loadTls and the server does not quietly start without TLS.
    if (parser.isSet("tls-cert") || parser.isSet("tls-key")) {
        config.secure = true;
        config.tls = loadTls(parser);
    }
    // The shift is done in 64 bits: the limit of 2 GiB, 2147483648, is one more than a 32-bit int
    // can hold.
    config.limits.maxBodyBytes = number(parser, "max-body", 1024, qint64(1) << 31);
    config.limits.maxFrameBytes = number(parser, "max-frame", 1024, qint64(1) << 30);
    config.limits.maxSessions = int(number(parser, "max-sessions", 1, 1'000'000));
    config.limits.maxConnections = int(number(parser, "max-connections", 1, 100'000));
    config.limits.heartBeatMs = int(number(parser, "heart-beat", 0, 3'600'000));
    config.limits.idleTimeoutMs = int(number(parser, "idle-timeout", 100, 86'400'000));
    // A reference into config, not a copy: what is set through it below reaches the gateway and
    // the bridge with the config they are constructed from.
    Faults& faults = config.faults;
    faults.delayMs = int(number(parser, "delay", 0, 3'600'000));
    faults.restHtml = parser.isSet("rest-html");
    faults.restBadJson = parser.isSet("rest-bad-json");
    faults.restHttp500 = parser.isSet("rest-http-500");
    faults.badUtf8 = parser.isSet("bad-utf8");
    faults.refuseUpgrade = parser.isSet("refuse-upgrade");
    faults.dropAfterFrames = int(number(parser, "drop-after", 0, 1'000'000'000));
    faults.dropOnce = parser.isSet("drop-once");
    faults.sendError = parser.isSet("send-error");
    faults.noHeartBeats = parser.isSet("no-heart-beats");
    faults.oversizeFrames = parser.isSet("oversize-frames");
    faults.closeAfterUpgrade = parser.isSet("close-after-upgrade");
    faults.ignoreConnect = parser.isSet("ignore-connect");
    faults.refuseConnect = parser.isSet("refuse-connect");
    faults.loginStatus = int(number(parser, "login-status", 0, 599));
    faults.loginWide = parser.isSet("login-wide");
    faults.restRedirect = parser.value("rest-redirect").toUtf8();
    if (parser.isSet("users-reply")) {
        static const QMap<QString, UsersShape> shapes{
            {"endless-string", UsersShape::EndlessString},
            {"leading-space", UsersShape::LeadingSpace},
            {"not-json", UsersShape::NotJson},
            {"byte-order-mark", UsersShape::ByteOrderMark},
            {"outside-members", UsersShape::OutsideMembers},
            {"many-groups", UsersShape::ManyGroups}};
        // A name missing from the table is an error, not a fault left off, so a misspelt shape
        // cannot make a test pass against ordinary replies.
        const auto shape = shapes.constFind(parser.value("users-reply"));
        if (shape == shapes.cend())
            usageError(parser, QStringLiteral("--users-reply takes endless-string, leading-space, "
                                              "not-json, byte-order-mark, outside-members or "
                                              "many-groups"));
        faults.usersShape = *shape;
    }
    if (parser.isSet("customer-reply")) {
        static const QMap<QString, CustomerShape> shapes{{"wide", CustomerShape::Wide},
                                                         {"deep", CustomerShape::Deep},
                                                         {"large", CustomerShape::Large},
                                                         {"error-wide", CustomerShape::ErrorWide}};
        const auto shape = shapes.constFind(parser.value("customer-reply"));
        if (shape == shapes.cend())
            usageError(parser,
                       QStringLiteral("--customer-reply takes wide, deep, large or error-wide"));
        faults.customerShape = *shape;
    }
    if (parser.isSet("hostile-stomp")) {
        const QString shape = parser.value("hostile-stomp");
        using H = Faults::HostileStomp;
        const QList<std::pair<QString, H>> shapes{{"header-lines", H::HeaderLines},
                                                  {"heart-beats", H::HeartBeats},
                                                  {"pings", H::Pings},
                                                  {"no-content-length", H::NoContentLength}};
        // An unknown name matches no entry and leaves the field at None. The check after the loop
        // relies on that, and so on None being the field's value before it; an entry that maps to
        // None would be reported as unknown.
        for (const auto& [name, value] : shapes)
            if (name == shape)
                faults.hostileStomp = value;
        if (faults.hostileStomp == H::None)
            usageError(parser, QStringLiteral("--hostile-stomp needs header-lines, heart-beats, "
                                              "pings or no-content-length"));
    }
    if (parser.isSet("hostile-rest")) {
        const QString shape = parser.value("hostile-rest");
        using H = Faults::HostileRest;
        const QList<std::pair<QString, H>> shapes{{"header-line", H::HeaderLine},
                                                  {"chunk-size-line", H::ChunkSizeLine},
                                                  {"header-lines", H::HeaderLines},
                                                  {"chunked-string", H::ChunkedString},
                                                  {"slow-head", H::SlowHead}};
        // Works like the table for the bridge above: None after the loop means that the name was
        // not found. A new shape needs an entry here, and its name in the message below and in the
        // option's help.
        for (const auto& [name, value] : shapes)
            if (name == shape)
                faults.hostileRest = value;
        if (faults.hostileRest == H::None)
            usageError(parser, QStringLiteral("--hostile-rest needs header-line, chunk-size-line, "
                                              "header-lines, chunked-string or slow-head"));
    }
    // "address" or "address:count", count from 0 (every time) on.
    const auto dropsOf = [&parser](const QString& option) {
        QList<DropOn> drops;
        // values() gives each occurrence of a repeated option, in the order of the command line,
        // and each becomes an entry of its own; the same address given twice is not merged.
        for (const QString& value : parser.values(option)) {
            DropOn drop;
            QString address = value;
            // The last colon separates the count, so an address may hold colons itself if a count
            // follows: "a:b:3" gives the address "a:b" and the count 3. Without one, "a:b" is
            // refused, because "b" is not a number. With no colon at all, the whole text is the
            // address and the count keeps the default of DropOn.
            const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
            if (colon >= 0) {
                bool ok = false;
                const qint64 count = value.mid(colon + 1).toLongLong(&ok);
                if (!ok || count < 0 || count > 1'000'000'000)
                    usageError(parser, QStringLiteral("--%1 needs an address, or an address, "
                                                      "\":\" and a count from 0 to 1000000000")
                                           .arg(option));
                drop.count = int(count);
                address = value.left(colon);
            }
            // Catches an empty value as well as a count on its own: ":3" passes the count check
            // and leaves nothing before the colon.
            if (address.isEmpty())
                usageError(parser, QStringLiteral("--%1 needs an address").arg(option));
            drop.address = address.toUtf8();
            drops << drop;
        }
        return drops;
    };
    faults.dropOn = dropsOf(QStringLiteral("drop-on"));
    faults.dropAfterOn = dropsOf(QStringLiteral("drop-after-on"));
    faults.restCutOn = dropsOf(QStringLiteral("rest-cut-on"));
    faults.stallOn = dropsOf(QStringLiteral("stall-on"));
    faults.errorOn = dropsOf(QStringLiteral("error-on"));

    // The log goes to standard error, which leaves standard output to the ready line that a
    // calling script waits for.
    zq::installLogPrinter(stderr);
    zq::Logger::setRootLevel(parser.isSet("quiet") ? zq::Level::WARNING : zq::Level::INFO);
    zq::Logger& log = zq::Logger::named("devserver");

    QElapsedTimer loading;
    loading.start();
    DataSet data;
    // Loading reports failure by an exception. It is caught as std::exception, so that errors of
    // the standard library are also printed as one line with status 1 and do not end the program
    // abruptly.
    try {
        data = DataSet::load(config.dataSet);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "talvik-devserver: %s\n", error.what());
        return 1;
    }
    log.info(QStringLiteral("data set %1: %2 customers, %3 users, %4 accounts, loaded in %5 ms")
                 .arg(config.dataSet)
                 .arg(data.customerCount())
                 .arg(data.userCount())
                 .arg(data.accountCount())
                 .arg(loading.elapsed())
                 .toStdString());

    // The order of these objects matters on the way out. Locals are destroyed in reverse, so the
    // bridge and the gateway go first, then the services, then the sessions and the data set; what
    // one object uses of an earlier one is still there while it is torn down.
    SessionStore sessions(config.limits.maxSessions);
    // The lines handed to this callback are logged as warnings under a name of their own, so they
    // can be told from the server's own messages and still appear with --quiet.
    Services services(data, sessions, [](const QByteArray& line) {
        zq::Logger::named("devserver.client").warning(line.toStdString());
    });
    // Both roads get the same Services object, and through it the same data set and session store.
    RestGateway rest(services, config);
    StompBridge bridge(services, config);
    if (!rest.listen()) {
        std::fprintf(stderr, "talvik-devserver: REST gateway cannot listen on %s:%u: %s\n",
                     qPrintable(config.host.toString()), config.restPort,
                     qPrintable(rest.errorString()));
        return 1;
    }
    // If the second port cannot be opened, the return also destroys the gateway that is already
    // listening; the server does not run with one road.
    if (!bridge.listen()) {
        std::fprintf(stderr, "talvik-devserver: event bus bridge cannot listen on %s:%u: %s\n",
                     qPrintable(config.host.toString()), config.stompPort,
                     qPrintable(bridge.errorString()));
        return 1;
    }
    // Installed before the ready line is printed, so a script that sends SIGTERM as soon as it
    // reads that line gets the orderly stop.
    installSignalHandlers(app);
    // Address and port are asked of the servers, not taken from config: with --rest-port 0 or
    // --stomp-port 0 the system picks the port, and this line is how the caller learns it.
    std::printf("talvik-devserver ready rest=%s:%u stomp=%s:%u\n",
                qPrintable(rest.address().toString()), rest.port(),
                qPrintable(bridge.address().toString()), bridge.port());
    // Standard output is buffered in blocks when it is a pipe; without the flush the line would
    // stay in the buffer while the event loop runs, and a waiting script would hang.
    std::fflush(stdout);
    const int code = app.exec();
    log.info("stopped");
    return code;
}

} // namespace

// Chooses the command by the first argument and returns its exit status. The application object
// comes first, because the argument list, the binary's directory and the event loop depend on it;
// its version is set before a parser handles --version.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("talvik-devserver");
    QCoreApplication::setApplicationVersion(ZQ_VERSION);
    // Writing to a connection that the other side has closed raises SIGPIPE, which by default ends
    // the process. Ignored, it leaves the write to fail with an error, so one lost client does not
    // take the server down.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments = app.arguments();
    // value(1) gives an empty string when there is no argument, where at(1) would be out of range;
    // the empty command then falls through to the server. The command has to be the first
    // argument: after an option it is not recognised here.
    const QString command = arguments.value(1);
    if (command == QStringLiteral("hash-password"))
        return runHashPassword(app, arguments);
    if (command == QStringLiteral("generate"))
        return runGenerate(arguments);
    // "serve" is the optional name of the default command. It is taken out because runServer
    // refuses positional arguments; the other two commands take out their own name themselves.
    if (command == QStringLiteral("serve"))
        arguments.removeAt(1);
    return runServer(app, arguments);
}
