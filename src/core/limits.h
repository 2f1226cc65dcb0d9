#pragma once

// What one server reply or connection may make the client hold or spend.
// Every limit lets each real export through and stops hostile or broken
// input early; the message of each failure names its limit.

#include <chrono>
#include <cstdint>
#include <string>

namespace zq::limits {

/// One reply body, on either road: the HTTP body, a STOMP MESSAGE body read
/// as it arrives (a streamed reply).
inline constexpr std::int64_t kMaxReplyBodyBytes = std::int64_t(4) << 30;
/// The text of one JSON string or number, and what the stream reader holds of
/// one value while it arrives.
inline constexpr std::int64_t kMaxJsonValueBytes = std::int64_t(64) << 20;
/// Any other reply, held whole on either road: the sign-in, the customer, the
/// definitions and groups, the sign-out and every error reply. Real ones take
/// a few KiB, 5,000 groups of about 60 bytes each 300 KB; 100,000 groups
/// would take 6 MB.
inline constexpr std::int64_t kMaxSmallReplyBodyBytes = std::int64_t(8) << 20;
/// What a tree made from one reply may hold, counted as it is built (about
/// 160 bytes for each `{}`, 24 for each number); the same total bounds what
/// the stream reader keeps outside the array it hands out, and each value an
/// element's reader builds. Room for one string at its own limit; a real
/// customer's groups take about 30 MiB at 100,000 groups.
inline constexpr std::int64_t kMaxJsonTreeBytes = std::int64_t(128) << 20;
/// The users list held whole as a tree, for a caller that does not read it
/// as it arrives (the exporter does): about 4 bytes of tree per byte of text.
inline constexpr std::int64_t kMaxUsersTreeBytes = std::int64_t(2) << 30;
/// Distinct identifiers of one kind (definitions, groups) that the users of
/// one reply may name: real customers have a few thousand groups.
inline constexpr std::int64_t kMaxDistinctIds = 100'000;
/// The bytes of a reply or body that a log record or an error report quotes.
inline constexpr std::int64_t kMaxQuotedBodyBytes = 256;
/// One STOMP frame held whole: command, header lines and body.
inline constexpr std::int64_t kMaxStompFrameBytes = std::int64_t(256) * 1024 * 1024;
/// The command and header lines of one STOMP frame, line ends and the blank line included.
inline constexpr std::int64_t kMaxStompHeaderBytes = 64 * 1024;
/// Header lines of one STOMP frame.
inline constexpr int kMaxStompHeaderLines = 1000;
/// The server's answer to the WebSocket opening handshake.
inline constexpr std::int64_t kMaxWebSocketHandshakeBytes = 64 * 1024;
/// Bytes waiting to be written on the WebSocket up to which a ping is still
/// answered; a ping beyond it closes the connection as a protocol error.
inline constexpr std::int64_t kMaxWebSocketUnsentBytesForPong = 1024 * 1024;

/// The head of one HTTP reply: its status line and header lines, line ends
/// and the blank line included; the trailer lines of a chunked body too.
inline constexpr std::int64_t kMaxHttpHeadBytes = 64 * 1024;
/// Header lines of one HTTP reply head (or of its trailer).
inline constexpr int kMaxHttpHeaderLines = 100;
/// One chunk-size line of a chunked HTTP body, its extensions and line end
/// included.
inline constexpr std::int64_t kMaxHttpChunkLineBytes = 4 * 1024;
/// From the first byte of an HTTP reply's head to its end, whatever bytes
/// keep coming: a real head comes in one piece. (Before that first byte,
/// the server may think for as long as the stall limit lets it.)
inline constexpr std::chrono::milliseconds kMaxHttpHeadTime{10'000};

/// How long one step of the event loop reads a reply, on either road, before
/// it goes on at the next step: a fast server must not hold the window up.
inline constexpr std::chrono::milliseconds kMaxReadSliceTime{15};
/// One piece of a reply handed on at a time within such a slice.
inline constexpr std::int64_t kMaxReadPieceBytes = 256 * 1024;

/// A hosts file of the desktop app and the command line: thousands of hosts
/// take a few hundred KiB.
inline constexpr std::int64_t kMaxHostsFileBytes = 4 * 1024 * 1024;

/// An earlier export read for a comparison (a local file, but any file):
/// the file itself, TSV or CSV (and the rows made from a CSV file or a
/// workbook), and a workbook (XLSX). A real export of
/// 2,000,000 users is about 200 MB of TSV, or a workbook of 70 MB whose
/// parts unpack to about 700 MB.
inline constexpr std::int64_t kMaxEarlierExportBytes = std::int64_t(2) << 30;
inline constexpr std::int64_t kMaxEarlierWorkbookBytes = std::int64_t(512) << 20;
/// The parts of a workbook: how many it may have, and what the ones read
/// unpack to, all together.
inline constexpr std::int64_t kMaxWorkbookEntries = 10'000;
inline constexpr std::int64_t kMaxWorkbookUnpackedBytes = std::int64_t(2) << 30;
/// A workbook's table of shared texts: its texts and their bytes.
inline constexpr std::int64_t kMaxWorkbookSharedStrings = std::int64_t(16) << 20;
inline constexpr std::int64_t kMaxWorkbookSharedStringBytes = std::int64_t(1) << 30;

/// How deeply JSON arrays and objects may nest: in what the parser and the
/// stream reader accept, and in what the writer writes (deeper, a container
/// is taken to hold itself). Real replies nest a few levels deep.
inline constexpr int kMaxJsonDepth = 1024;

/// One event-bus envelope as the bridge accepts it, in UTF-8 bytes: a
/// request's address, headers and body.
inline constexpr std::int64_t kMaxEventBusEnvelopeBytes = 512 * 1024;

/// What the socket of an HTTP reply or of the WebSocket reads ahead of the
/// reading: past it the server waits (TCP flow control) instead of filling
/// memory.
inline constexpr std::int64_t kMaxSocketReadAheadBytes = std::int64_t(1) << 20;
/// A Content-Length up to this size is reserved at once; beyond it the body
/// grows with what really arrives, so that a wrong header cannot make the
/// client ask for memory it never needs.
inline constexpr std::int64_t kMaxTrustedContentLength = std::int64_t(512) << 20;

// --- Time. The defaults of settings that a caller (or a test) may make
// shorter; each one bounds a wait on the server or on the system.

/// An HTTP transfer that moves no data for this long is given up.
inline constexpr std::chrono::milliseconds kMaxHttpStallTime{120'000};
/// A request on the event bus waits this long for its reply while nothing
/// arrives.
inline constexpr std::chrono::milliseconds kMaxEventBusReplyTime{120'000};
/// The way to a STOMP session over the WebSocket: TCP connect, the opening
/// handshake and CONNECTED.
inline constexpr std::chrono::milliseconds kMaxStompConnectTime{15'000};
/// How long a STOMP client waits for the receipt of its DISCONNECT before it
/// closes anyway.
inline constexpr std::chrono::milliseconds kMaxStompDisconnectTime{5'000};
/// How long the WebSocket's closing handshake may take before the
/// connection is dropped.
inline constexpr std::chrono::milliseconds kMaxWebSocketCloseTime{2'000};
/// Reconnecting a lost event-bus connection: the first attempt waits this
/// long, each further one twice as long (10, 20, 40 s); after this many
/// attempts without a session the client gives up (see ReconnectPolicy).
inline constexpr std::chrono::milliseconds kFirstReconnectDelay{5'000};
inline constexpr int kMaxReconnectAttempts = 4;
/// An export session unless told otherwise, and the longest one a session
/// may be given (a timer holds at most 2^31 - 1 milliseconds).
inline constexpr std::chrono::seconds kDefaultSessionTime{1800};
inline constexpr std::chrono::seconds kMaxSessionTime{2'147'483};
/// An export waits this long for the event bus to come up, for the answer to
/// its sign-out, and for its pending error reports.
inline constexpr std::chrono::milliseconds kMaxEventBusConnectWait{45'000};
inline constexpr std::chrono::milliseconds kMaxSignOutWait{15'000};
inline constexpr std::chrono::milliseconds kMaxReportWait{5'000};
/// A call on the system keychain: enough for an unlock dialog to be
/// answered, not forever.
inline constexpr std::chrono::milliseconds kMaxKeychainWait{60'000};

/// A size as the messages that name a limit give it: "64 MiB", "4 GiB", or
/// the bytes.
inline std::string sizeText(std::int64_t bytes) {
    if (bytes > 0 && bytes % (std::int64_t(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes > 0 && bytes % (std::int64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace zq::limits
