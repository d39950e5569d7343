// A secp256k1 public key: how the library names nodes (the key a peer proves in the handshake)
// and what callers pass back to it.
#pragma once

#include "lightning/result.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <span>

namespace ln::crypto {

class PublicKey {
public:
    //! Parses 33 (compressed) or 65 (uncompressed) bytes forming a point on the curve.
    static Result<PublicKey> parse(std::span<const std::uint8_t> bytes);

    //! The 33-byte compressed form.
    const std::array<std::uint8_t, 33>& bytes() const { return compressed_; }
    std::array<std::uint8_t, 65> uncompressed() const;

    //! This point plus tweak·G. Fails if the tweak is out of range or the result is infinity.
    Result<PublicKey> tweak_add(std::span<const std::uint8_t> tweak32) const;
    //! This point times the scalar tweak.
    Result<PublicKey> tweak_mul(std::span<const std::uint8_t> tweak32) const;
    //! Sum of points.
    static Result<PublicKey> combine(std::span<const PublicKey> keys);

    bool operator==(const PublicKey&) const = default;
    auto operator<=>(const PublicKey&) const = default;

private:
    std::array<std::uint8_t, 33> compressed_{};
};

}  // namespace ln::crypto
