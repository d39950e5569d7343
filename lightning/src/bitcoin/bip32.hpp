// BIP 32 hierarchical deterministic keys: the master key from a seed, hardened and normal child
// derivation, derivation paths, fingerprints and the Base58Check xprv/xpub text form.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::bip32 {

//! Child numbers at or above this are hardened (written with ' or h in paths).
inline constexpr std::uint32_t HARDENED = 0x80000000;

using Path = std::vector<std::uint32_t>;
using ChainCode = crypto::Bytes32;

//! Parses "m/84'/0'/0'/0/5" (also "m", "84h", and paths without the leading "m/"). Errors:
//! "invalid derivation path: …" naming the bad component.
Result<Path> parse_path(std::string_view text);
//! The text form of a path, hardened steps marked with '.
std::string format_path(std::span<const std::uint32_t> path);

//! Fields shared by both kinds of extended key.
struct KeyOrigin {
    std::uint8_t depth = 0;
    std::uint32_t parent_fingerprint = 0;
    std::uint32_t child_number = 0;

    bool operator==(const KeyOrigin&) const = default;
};

class ExtendedPublicKey {
public:
    ExtendedPublicKey(crypto::PublicKey key, ChainCode chain_code, KeyOrigin origin)
        : key_(key), chain_code_(chain_code), origin_(origin) {}

    //! Normal (non-hardened) child. Fails for hardened indices ("cannot derive a hardened
    //! child from a public key"), at depth 255, and in the negligible case of an invalid child.
    Result<ExtendedPublicKey> derive_child(std::uint32_t index) const;
    //! Derives each step of `path` in turn; fails as derive_child does.
    Result<ExtendedPublicKey> derive_path(std::span<const std::uint32_t> path) const;

    const crypto::PublicKey& key() const { return key_; }
    const ChainCode& chain_code() const { return chain_code_; }
    const KeyOrigin& origin() const { return origin_; }
    //! First four bytes of hash160 of the compressed key, big-endian.
    std::uint32_t fingerprint() const;

    //! Base58Check text under the given 4-byte version (e.g. xpub 0x0488b21e).
    std::string to_base58(std::uint32_t version) const;
    //! Parses Base58Check text whose version is `expected_version`. Errors name the fault:
    //! checksum, length, version, a private key where a public one is expected, an invalid
    //! point, or a depth-0 key with a parent fingerprint or child number.
    static Result<ExtendedPublicKey> from_base58(std::string_view text, std::uint32_t expected_version);

    bool operator==(const ExtendedPublicKey&) const = default;

private:
    crypto::PublicKey key_;
    ChainCode chain_code_;
    KeyOrigin origin_;
};

class ExtendedPrivateKey {
public:
    //! The master key of a 16 to 64-byte seed (HMAC-SHA512 keyed "Bitcoin seed"). Fails if the
    //! seed has another length or, with negligible probability, gives an invalid key.
    static Result<ExtendedPrivateKey> from_seed(crypto::ByteView seed);

    //! Child `index` (hardened when index >= HARDENED). Fails at depth 255 and when the
    //! derived scalar is invalid (probability below 2^-127; callers move to the next index).
    Result<ExtendedPrivateKey> derive_child(std::uint32_t index) const;
    Result<ExtendedPrivateKey> derive_path(std::span<const std::uint32_t> path) const;

    const crypto::PrivateKey& key() const { return key_; }
    std::span<const std::uint8_t, 32> chain_code() const {
        return std::span<const std::uint8_t, 32>(chain_code_.data(), 32);
    }
    const KeyOrigin& origin() const { return origin_; }
    std::uint32_t fingerprint() const { return public_key().fingerprint(); }

    //! The matching extended public key (same chain code and origin).
    ExtendedPublicKey public_key() const;

    //! Base58Check text under the given version (e.g. xprv 0x0488ade4), in wiping memory.
    SecureString to_base58(std::uint32_t version) const;
    //! Parses Base58Check text whose version is `expected_version`; errors as for public keys,
    //! plus a scalar outside [1, n-1].
    static Result<ExtendedPrivateKey> from_base58(std::string_view text, std::uint32_t expected_version);

private:
    ExtendedPrivateKey(crypto::PrivateKey key, SecureBytes chain_code, KeyOrigin origin)
        : key_(std::move(key)), chain_code_(std::move(chain_code)), origin_(origin) {}

    crypto::PrivateKey key_;
    SecureBytes chain_code_;
    KeyOrigin origin_;
};

}  // namespace ln::bip32
