// The keys of one channel, derived from the wallet's BIP 32 master key so that a restored
// recovery phrase rebuilds them, and its funds can be found again on the chain.
//
// Every channel key sits at
//
//     m/9735'/coin'/1'/family'/channel_index'
//
// beside the node key at m/9735'/coin'/0' (coin is the BIP 84 coin type: 0 on mainnet, 1 on the
// test networks). `family` is a KeyFamily below; all steps are hardened, so no public key of
// one channel reveals anything about another. Keeping the channel index last means one family
// is a flat list: a restored wallet that lost its channel records derives
// m/9735'/coin'/1'/2'/i' for i = 0, 1, 2, … and finds the `to_remote` outputs of
// option_static_remotekey commitments, which pay to the payment basepoint itself.
#pragma once

#include "bitcoin/bip32.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/network.hpp"
#include "lightning/public_key.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstdint>

namespace ln::channel {

//! The branch under m/9735'/coin'/ that holds channel keys (the node key is branch 0').
inline constexpr std::uint32_t CHANNEL_KEYS_BRANCH = 1;

//! The fourth path step of each kind of channel key. Stored channels depend on these numbers.
enum class KeyFamily : std::uint32_t {
    Funding = 0,
    RevocationBase = 1,
    PaymentBase = 2,
    DelayedPaymentBase = 3,
    HtlcBase = 4,
    CommitmentSeed = 5,
};
inline constexpr std::size_t KEY_FAMILY_COUNT = 6;

//! The public half of a channel's keys: what open_channel and accept_channel carry.
struct ChannelBasepoints {
    crypto::PublicKey funding_pubkey;
    crypto::PublicKey revocation_basepoint;
    crypto::PublicKey payment_basepoint;
    crypto::PublicKey delayed_payment_basepoint;
    crypto::PublicKey htlc_basepoint;

    bool operator==(const ChannelBasepoints&) const = default;
};

//! Our keys for one channel.
class ChannelKeys {
public:
    std::uint32_t channel_index() const { return channel_index_; }

    const crypto::PrivateKey& funding_key() const { return keys_[family_slot(KeyFamily::Funding)]; }
    const crypto::PrivateKey& revocation_basepoint_secret() const {
        return keys_[family_slot(KeyFamily::RevocationBase)];
    }
    const crypto::PrivateKey& payment_basepoint_secret() const {
        return keys_[family_slot(KeyFamily::PaymentBase)];
    }
    const crypto::PrivateKey& delayed_payment_basepoint_secret() const {
        return keys_[family_slot(KeyFamily::DelayedPaymentBase)];
    }
    const crypto::PrivateKey& htlc_basepoint_secret() const {
        return keys_[family_slot(KeyFamily::HtlcBase)];
    }

    //! Computed once: every commitment a channel builds needs them.
    const ChannelBasepoints& basepoints() const { return basepoints_; }

    //! Our per-commitment secret and point of a secret index (see secret_index()); fail only
    //! for an index above 48 bits.
    Result<SecureBytes> per_commitment_secret(std::uint64_t index) const;
    Result<crypto::PublicKey> per_commitment_point(std::uint64_t index) const;

private:
    friend class ChannelKeyRoot;
    static constexpr std::size_t family_slot(KeyFamily family) { return static_cast<std::size_t>(family); }

    ChannelKeys(std::uint32_t channel_index, std::array<crypto::PrivateKey, KEY_FAMILY_COUNT> keys)
        : channel_index_(channel_index), keys_(std::move(keys)), basepoints_(public_basepoints(keys_)) {}
    static ChannelBasepoints public_basepoints(const std::array<crypto::PrivateKey, KEY_FAMILY_COUNT>& keys);

    std::uint32_t channel_index_;
    //! Indexed by KeyFamily; the CommitmentSeed slot's 32 bytes are the shachain seed.
    std::array<crypto::PrivateKey, KEY_FAMILY_COUNT> keys_;
    ChannelBasepoints basepoints_;
};

//! The per-family keys m/9735'/coin'/1'/family', from which each channel takes one hardened
//! child. Derive it once per node; each channel then costs one derivation per family.
class ChannelKeyRoot {
public:
    static Result<ChannelKeyRoot> from_master(const bip32::ExtendedPrivateKey& master, Network network);

    //! All keys of channel `channel_index` (below 2^31). Fails for a larger index and, with
    //! negligible probability, where BIP 32 gives no key (the caller then takes the next index).
    Result<ChannelKeys> channel(std::uint32_t channel_index) const;
    //! Only the payment basepoint of a channel: what a restored wallet scans the chain for.
    Result<crypto::PublicKey> payment_basepoint(std::uint32_t channel_index) const;

    //! The full BIP 32 path of one channel key, for documentation and cross-checks.
    static bip32::Path path(Network network, KeyFamily family, std::uint32_t channel_index);

private:
    explicit ChannelKeyRoot(std::array<bip32::ExtendedPrivateKey, KEY_FAMILY_COUNT> families)
        : families_(std::move(families)) {}

    Result<crypto::PrivateKey> key(KeyFamily family, std::uint32_t channel_index) const;

    std::array<bip32::ExtendedPrivateKey, KEY_FAMILY_COUNT> families_;
};

}  // namespace ln::channel
