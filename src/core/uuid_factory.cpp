/*
 * Draws 16 random bytes from the system generator and writes them as UUID text; format stamps the
 * version and variant bits, so newUuid can pass it raw bytes.
 */
#include "core/uuid_factory.h"

#include <QRandomGenerator>

namespace zq {

std::shared_ptr<ZQUuidFactory> ZQUuidFactory::instance() {
    static const auto factory = std::make_shared<ZQUuidFactory>();
    return factory;
}

std::string ZQUuidFactory::newUuid() {
    std::array<std::uint32_t, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::array<std::uint8_t, 16> bytes;
    // Each 32-bit word gives four bytes, lowest first: byte 5 is words[1] shifted right by 8.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = std::uint8_t(words[i / 4] >> (8 * (i % 4)));
    return format(bytes);
}

std::string ZQUuidFactory::format(std::array<std::uint8_t, 16> bytes) {
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80); // variant 10
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 32 digits and these four hyphens make up the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace zq
