#pragma once

// What one server reply or connection may make the client hold or spend.
// Every limit lets each real export through and stops hostile or broken
// input early; the message of each failure names its limit.

#include <cstdint>

namespace zq::limits {

/// One STOMP frame held whole: command, header lines and body.
inline constexpr std::int64_t MaxStompFrameBytes = std::int64_t(256) * 1024 * 1024;
/// The body of one STOMP MESSAGE read as it arrives (a streamed reply).
inline constexpr std::int64_t MaxStompStreamedBodyBytes = std::int64_t(4) * 1024 * 1024 * 1024;
/// The command and header lines of one STOMP frame, line ends and the blank line included.
inline constexpr std::int64_t MaxStompHeaderBytes = 64 * 1024;
/// Header lines of one STOMP frame.
inline constexpr int MaxStompHeaderLines = 1000;
/// The server's answer to the WebSocket opening handshake.
inline constexpr std::int64_t MaxWebSocketHandshakeBytes = 64 * 1024;
/// Bytes waiting to be written on the WebSocket up to which a ping is still
/// answered; a ping beyond it closes the connection as a protocol error.
inline constexpr std::int64_t MaxWebSocketUnsentBytesForPong = 1024 * 1024;

} // namespace zq::limits
