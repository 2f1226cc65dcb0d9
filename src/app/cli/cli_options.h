#pragma once

#include "app/exporter/export_workflow.h"
#include "app/exporter/row_formats.h"
#include "app/exporter/server_options.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace zelv {

/// What the command line asks for.
struct CliOptions {
    QString host;      ///< the address from the host entry
    QString label;     ///< goes into the file name
    QString restUrl;   ///< the REST gateway
    QString socketUrl; ///< the STOMP endpoint
    bool restOnly = false;
    bool quiet = false; ///< no progress on standard error, errors only
    QString outputDir;  ///< empty: the working folder
    QString username;
    int timeoutSeconds = int(kDefaultSessionTimeout.count()); ///< the whole run; 0: no limit
    /// Files of certificate authorities to trust beside the system's: --ca-file's,
    /// then the host's ca-file.
    QStringList caFiles;
    /// --require-tls, or require-tls=true in the host's group: no sign-in over
    /// a connection that is not encrypted.
    bool requireTls = false;
    /// notEncryptedMessage() of the URLs that would carry the password or the
    /// session unencrypted to a host that is not loopback; empty: none do.
    QString notEncrypted;
    ExportFormat format = ExportFormat::Tsv; ///< --format
    bool toStdout = false;                   ///< --output -: the rows go to standard output
    QString compareWith;                     ///< --compare-with: an earlier export; empty: none
    QString changesFile;                     ///< --changes: the differences' file, "-"; empty: none
    bool changesSummary = false;             ///< --changes-summary: the counts as a line
    /// --compare-with-last: compareWith is the newest earlier export in the
    /// output folder, or empty when there is none (the run goes on without
    /// a comparison).
    bool compareWithLast = false;
    /// --csv-raw: CSV values that look like formulas are written as they are.
    bool csvRaw = false;
    /// --columns: the columns written, in their order; empty: all five.
    ExportColumns columns;

    /// The password in the system keychain: --keychain takes it from there
    /// instead of standard input, --remember-password keeps the one read
    /// there once the server accepted it, --forget-password removes it (and
    /// exports nothing).
    enum class Keychain { Unused, Take, Remember, Forget };
    Keychain keychain = Keychain::Unused;
    QString hostName; ///< the host's name, as --host took it
};

/// The outcome of parsing: options, or help to print (exit 0), or an error.
struct CliParseResult {
    std::optional<CliOptions> options;
    QString helpText;         ///< set when --help was given
    bool showVersion = false; ///< --version was given
    QString error;            ///< set when the arguments are wrong
    /// What is wrong with the hosts files (see HostList::problems); the
    /// hosts concerned are left out, the others can be used.
    QStringList warnings;
};

/// Parses the arguments, the program name first.
CliParseResult parseCliOptions(const QStringList& arguments);

/// The usage text that --help prints.
QString cliHelpText();

/// Reads the password: one line of `in`, its line end not part of it. When
/// `in` is a terminal, `prompt` goes to `promptOut` first and the typed
/// characters are not echoed; an interrupt (Ctrl-C) while it waits turns the
/// echo on again before the process ends. nullopt when nothing could be read.
/// The line is read with read(2), byte by byte, so that no stdio buffer
/// keeps a copy; the program's own buffers of it are wiped.
std::optional<QString> readPassword(std::FILE* in, std::FILE* promptOut, const char* prompt);

} // namespace zelv
