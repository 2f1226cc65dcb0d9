#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace zq {

/// Hands out fresh identifiers.
class IUuidFactory {
public:
    virtual ~IUuidFactory() = default;
    /// A new identifier on every call.
    virtual std::string newUuid() = 0;
};

/// Random (version 4) UUIDs from the system's secure random source, as
/// 36 characters: lower-case hex digits in groups of 8-4-4-4-12.
class ZQUuidFactory : public IUuidFactory {
public:
    /// The process-wide factory, made on first use.
    static std::shared_ptr<ZQUuidFactory> instance();

    std::string newUuid() override;

    /// The text form of 16 bytes with the version and variant bits set.
    static std::string format(std::array<std::uint8_t, 16> bytes);
};

} // namespace zq
