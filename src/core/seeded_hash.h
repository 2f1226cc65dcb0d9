#pragma once

#include <cstddef>
#include <string_view>

namespace zq {

/// The hash that tables keyed by server-chosen text use (member names,
/// identifiers): Qt's keyed hash (SipHash, or AES-based where the processor
/// has it) under the process's random seed, so that a server cannot choose
/// texts that collide. The seed is taken once, when first needed, and kept
/// for the life of the process: hashes kept in tables stay valid.
/// (QT_HASH_SEED fixes it, for debugging only.)
std::size_t seededHash(std::string_view text);

/// seededHash() as the hash of a standard unordered container keyed by
/// text; with std::equal_to<> it looks up a std::string_view without making
/// a std::string of it.
struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return seededHash(text); }
};

} // namespace zq
