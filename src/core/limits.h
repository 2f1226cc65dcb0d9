#pragma once

#include <cstdint>

// What one reply from a server may make the client hold or spend. Each limit
// stops input beyond it with an error that names the limit; real exports
// stay well within all of them.
namespace zq::limits {

/// One reply body, on either road (the HTTP body, a STOMP MESSAGE body).
inline constexpr std::int64_t maxReplyBodyBytes = std::int64_t(4) << 30;
/// The text of one JSON string or number, and what the stream reader holds of
/// one value while it arrives.
inline constexpr std::int64_t maxJsonValueBytes = std::int64_t(64) << 20;
/// The bytes of a reply or body that a log record or an error report quotes.
inline constexpr std::int64_t maxQuotedBodyBytes = 256;

} // namespace zq::limits
