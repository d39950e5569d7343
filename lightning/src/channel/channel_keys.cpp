/*
 * Derives a channel's six private keys from the wallet's master key in two stages. The root
 * derives one hardened extended key per family and keeps it; a channel then takes the hardened
 * child with its own index from each family. The resulting key set computes its public basepoints
 * on construction and its per-commitment secrets and points on demand from the seed slot. Nothing
 * is random, so the same master key, network and index give the same keys again.
 */
#include "channel/channel_keys.hpp"

#include "bitcoin/network.hpp"
#include "channel/keys.hpp"

#include <string>
#include <utility>

namespace ln::channel {

namespace {

// The purpose step shared with the node key (see node.cpp); 9735 is Lightning's port.
constexpr std::uint32_t LIGHTNING_PURPOSE = 9735;

// The order must match the numeric values of KeyFamily: keys are stored by position in this list
// but looked up by the enum's value.
constexpr std::array<KeyFamily, KEY_FAMILY_COUNT> ALL_FAMILIES = {
    KeyFamily::Funding,  KeyFamily::RevocationBase, KeyFamily::PaymentBase, KeyFamily::DelayedPaymentBase,
    KeyFamily::HtlcBase, KeyFamily::CommitmentSeed};

// Setting the HARDENED bit adds 2^31 to each step, so 9735 becomes 2147493383. For the HTLC family
// on mainnet the path is 9735'/0'/1'/4'.
bip32::Path family_path(Network network, KeyFamily family) {
    return {LIGHTNING_PURPOSE | bip32::HARDENED, bitcoin::params(network).bip84_coin_type | bip32::HARDENED,
            CHANNEL_KEYS_BRANCH | bip32::HARDENED, static_cast<std::uint32_t>(family) | bip32::HARDENED};
}

}  // namespace

// Runs while the constructor is still initializing, so keys_ has to stay declared before
// basepoints_. The values are matched to the struct's fields by position, and the commitment seed
// is left out because it must never be published.
ChannelBasepoints ChannelKeys::public_basepoints(const std::array<crypto::PrivateKey, KEY_FAMILY_COUNT>& keys) {
    const auto key = [&](KeyFamily family) { return keys[family_slot(family)].public_key(); };
    return {key(KeyFamily::Funding), key(KeyFamily::RevocationBase), key(KeyFamily::PaymentBase),
            key(KeyFamily::DelayedPaymentBase), key(KeyFamily::HtlcBase)};
}

Result<SecureBytes> ChannelKeys::per_commitment_secret(std::uint64_t index) const {
    // The namespace qualifier selects the free function; the bare name would find this member
    // instead.
    return channel::per_commitment_secret(keys_[family_slot(KeyFamily::CommitmentSeed)].bytes(), index);
}

Result<crypto::PublicKey> ChannelKeys::per_commitment_point(std::uint64_t index) const {
    auto secret = per_commitment_secret(index);
    if (!secret) return std::unexpected(secret.error());
    return channel::per_commitment_point(*secret);
}

Result<ChannelKeyRoot> ChannelKeyRoot::from_master(const bip32::ExtendedPrivateKey& master, Network network) {
    auto derive_family = [&](KeyFamily family) { return master.derive_path(family_path(network, family)); };
    // Derived ahead of the loop because its value is needed to fill the array, which is why the
    // loop starts at slot 1.
    auto first = derive_family(ALL_FAMILIES[0]);
    if (!first) return fail("could not derive the channel keys: " + first.error().message);
    // ExtendedPrivateKey has no default state, so the array starts from copies of the first.
    std::array<bip32::ExtendedPrivateKey, KEY_FAMILY_COUNT> families{*first, *first, *first,
                                                                     *first, *first, *first};
    for (std::size_t slot = 1; slot < KEY_FAMILY_COUNT; ++slot) {
        auto family = derive_family(ALL_FAMILIES[slot]);
        if (!family) return fail("could not derive the channel keys: " + family.error().message);
        families[slot] = std::move(*family);
    }
    return ChannelKeyRoot(std::move(families));
}

Result<crypto::PrivateKey> ChannelKeyRoot::key(KeyFamily family, std::uint32_t channel_index) const {
    // Without this check the OR below would give two channels the same keys: index 2^31 + 5
    // already has the bit set and would end at the same child as index 5.
    if (channel_index >= bip32::HARDENED) {
        return fail("channel index " + std::to_string(channel_index) + " is not below 2^31");
    }
    auto child = families_[static_cast<std::size_t>(family)].derive_child(channel_index | bip32::HARDENED);
    if (!child) {
        return fail("could not derive the keys of channel " + std::to_string(channel_index) + ": " +
                    child.error().message);
    }
    return child->key();
}

// Gives all six keys or an error, never a partly filled set whose remaining slots still hold
// copies of the funding key.
Result<ChannelKeys> ChannelKeyRoot::channel(std::uint32_t channel_index) const {
    auto first = key(ALL_FAMILIES[0], channel_index);
    if (!first) return std::unexpected(first.error());
    std::array<crypto::PrivateKey, KEY_FAMILY_COUNT> keys{*first, *first, *first, *first, *first, *first};
    for (std::size_t slot = 1; slot < KEY_FAMILY_COUNT; ++slot) {
        auto next = key(ALL_FAMILIES[slot], channel_index);
        if (!next) return std::unexpected(next.error());
        keys[slot] = std::move(*next);
    }
    return ChannelKeys(channel_index, std::move(keys));
}

// Costs one child derivation instead of the six of channel(), which matters when a scan tries many
// indexes.
Result<crypto::PublicKey> ChannelKeyRoot::payment_basepoint(std::uint32_t channel_index) const {
    auto secret = key(KeyFamily::PaymentBase, channel_index);
    if (!secret) return std::unexpected(secret.error());
    return secret->public_key();
}

// Spells out the steps that from_master() and key() take in two stages, so a change to either has
// to be made here too.
bip32::Path ChannelKeyRoot::path(Network network, KeyFamily family, std::uint32_t channel_index) {
    bip32::Path path = family_path(network, family);
    path.push_back(channel_index | bip32::HARDENED);
    return path;
}

}  // namespace ln::channel
