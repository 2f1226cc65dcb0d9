#pragma once

// Texts that all share one libstdc++ std::hash, whatever its seed: a table
// hashed with it holds them in one chain. Its 64-bit hash mixes each 8-byte
// word w into the state h as h = (h ^ mix(w)) * m, with mix invertible and m
// odd; flipping the top bit of mix(w) flips only the top bit of h, so two
// words whose mixes differ in that bit alone, each followed by a word whose
// mix differs in that bit too, leave h as it was. Each pair of 16-byte units
// found so doubles the set of texts with one hash.

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zq::test {

namespace detail {

inline constexpr std::uint64_t kStdHashMul = (std::uint64_t(0xc6a4a793UL) << 32) + 0x5bd1e995UL;

inline std::uint64_t shiftMix(std::uint64_t v) {
    return v ^ (v >> 47); // its own inverse
}

inline std::uint64_t inverseOf(std::uint64_t odd) {
    std::uint64_t x = odd; // right in 3 bits; each step doubles them
    for (int i = 0; i < 6; ++i)
        x *= 2 - odd * x;
    return x;
}

inline std::uint64_t mix(std::uint64_t word) {
    return shiftMix(word * kStdHashMul) * kStdHashMul;
}

inline std::uint64_t unmix(std::uint64_t mixed) {
    static const std::uint64_t inverse = inverseOf(kStdHashMul);
    return shiftMix(mixed * inverse) * inverse;
}

inline std::string wordText(std::uint64_t word) {
    std::string text(8, '\0');
    std::memcpy(text.data(), &word, 8);
    return text;
}

} // namespace detail

/// 2^bits texts of 16 * bits bytes (not UTF-8), all with the same
/// std::hash<std::string_view>, as libstdc++ computes it on 64-bit systems.
inline std::vector<std::string> stdHashCollisions(int bits) {
    std::mt19937_64 random(20261218);
    std::vector<std::pair<std::string, std::string>> units;
    for (int i = 0; i < bits; ++i) {
        std::string first, second;
        for (int word = 0; word < 2; ++word) {
            const std::uint64_t a = random();
            const std::uint64_t b = detail::unmix(detail::mix(a) ^ (std::uint64_t(1) << 63));
            first += detail::wordText(a);
            second += detail::wordText(b);
        }
        units.emplace_back(std::move(first), std::move(second));
    }
    std::vector<std::string> texts;
    texts.reserve(std::size_t(1) << bits);
    for (std::uint64_t n = 0; n < (std::uint64_t(1) << bits); ++n) {
        std::string text;
        text.reserve(std::size_t(16 * bits));
        for (int i = 0; i < bits; ++i)
            text += (n >> i & 1) ? units[std::size_t(i)].second : units[std::size_t(i)].first;
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace zq::test
