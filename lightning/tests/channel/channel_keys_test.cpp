// A channel's keys from the wallet's BIP 32 master key: their paths, that a restore rebuilds
// them, and a comparison of the whole set with Electrum's derivations.
#include "channel/channel_keys.hpp"
#include "bitcoin/bip32.hpp"
#include "channel/keys.hpp"
#include "encoding/hex.hpp"

#include "../electrum_script.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

using namespace ln::channel;
using ln::Network;
using ln::bip32::ExtendedPrivateKey;
using ln::crypto::PublicKey;

std::string hex_of(std::span<const std::uint8_t> bytes) { return ln::hex::encode(bytes); }

// Built once from a fixed seed. MatchElectrum passes the same seed to the script as text, so the
// two must change together.
const ExtendedPrivateKey& master() {
    static const ExtendedPrivateKey key =
        ExtendedPrivateKey::from_seed(ln::hex::decode("009e604a6e419cd6a010ed980eea3d8a").value()).value();
    return key;
}

// Derives a new root on each call, so tests that compare two roots compare separate derivations
// and not one cached object.
ChannelKeyRoot root(Network network) { return ChannelKeyRoot::from_master(master(), network).value(); }

// The levels after 9735' are the coin (0' on mainnet, 1' on regtest), a fixed 1', the key family
// and the channel index. PaymentBase of channel 3 on mainnet therefore ends in 2'/3'. Changing any
// level would make the keys of existing channels impossible to find again from the seed.
TEST(ChannelKeys, PathsSitBesideTheNodeKey) {
    EXPECT_EQ(ln::bip32::format_path(ChannelKeyRoot::path(Network::Mainnet, KeyFamily::PaymentBase, 3)),
              "m/9735'/0'/1'/2'/3'");
    EXPECT_EQ(ln::bip32::format_path(ChannelKeyRoot::path(Network::Regtest, KeyFamily::CommitmentSeed, 0)),
              "m/9735'/1'/1'/5'/0'");
    // What a restore scans for: the payment basepoint at a path it can write down.
    const auto at_path = master().derive_path(ln::bip32::parse_path("m/9735'/0'/1'/2'/3'").value()).value();
    // The basepoint can be had straight from the root or through a complete channel; both must
    // equal the key at the written path, or a scan would look for keys the channel never used.
    EXPECT_EQ(root(Network::Mainnet).payment_basepoint(3).value(), at_path.key().public_key());
    EXPECT_EQ(root(Network::Mainnet).channel(3).value().basepoints().payment_basepoint,
              at_path.key().public_key());
}

// A restore has only the seed and the index, so two independently built key sets must agree in the
// public basepoints and in the per-commitment secrets.
TEST(ChannelKeys, SameSeedAndIndexGiveTheSameKeys) {
    const ChannelKeys first = root(Network::Regtest).channel(7).value();
    const ChannelKeys again = root(Network::Regtest).channel(7).value();
    EXPECT_EQ(first.basepoints(), again.basepoints());
    EXPECT_EQ(hex_of(first.per_commitment_secret(secret_index(5)).value()),
              hex_of(again.per_commitment_secret(secret_index(5)).value()));
    EXPECT_EQ(first.channel_index(), 7u);
}

// Puts every key in one set, where insert() reports a repeat through `second`. Three channels with
// five basepoints and one commitment point each must give 18 distinct entries.
TEST(ChannelKeys, EveryKeyDiffersBetweenChannelsAndNetworks) {
    std::set<std::string> seen;
    const auto add_all = [&](const ChannelKeys& keys) {
        const ChannelBasepoints b = keys.basepoints();
        for (const PublicKey& key : {b.funding_pubkey, b.revocation_basepoint, b.payment_basepoint,
                                     b.delayed_payment_basepoint, b.htlc_basepoint}) {
            EXPECT_TRUE(seen.insert(hex_of(key.bytes())).second) << "key repeated: " << hex_of(key.bytes());
        }
        // The seed itself is not compared; its first point stands in for it, since equal seeds
        // would give equal points.
        const auto point = keys.per_commitment_point(FIRST_SECRET_INDEX).value();
        EXPECT_TRUE(seen.insert(hex_of(point.bytes())).second) << "commitment seed repeated";
    };
    add_all(root(Network::Regtest).channel(0).value());
    add_all(root(Network::Regtest).channel(1).value());
    // Channel 0 again, but on another network: only the coin level of the path keeps it apart from
    // the first set.
    add_all(root(Network::Mainnet).channel(0).value());
}

// BIP 32 marks hardened derivation by adding 2^31 to the index. With an index of 2^31 the sum is
// 2^32, which wraps to 0 in 32 bits and would select normal child 0. The largest usable index is
// 0x7fffffff, which MatchElectrum covers.
TEST(ChannelKeys, RefusesIndexesThatWouldBeNormalDerivation) {
    const auto refused = root(Network::Regtest).channel(ln::bip32::HARDENED);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("not below 2^31"), std::string::npos);
    EXPECT_FALSE(root(Network::Regtest).payment_basepoint(0xffffffff));
    // Secret indexes have 48 bits and count down from FIRST_SECRET_INDEX, so one above it is out
    // of range.
    EXPECT_FALSE(root(Network::Regtest).channel(0).value().per_commitment_point(FIRST_SECRET_INDEX + 1));
}

// Electrum, an independent implementation, derives the same paths and the same BOLT 3 keys.
using ln::test::ElectrumRun;

// Arguments are hex digits, decimal numbers and option names only, so the shell needs no quoting.
ElectrumRun run_electrum(const std::string& arguments) {
    return ln::test::run_electrum_script("lightning/tests/channel/electrum_keys.py", arguments);
}

TEST(ChannelKeys, MatchElectrum) {
    // `coin` repeats for the script what `network` tells our code; the two must name the same path
    // level, or the comparison fails for the wrong reason.
    struct Case {
        Network network;
        std::uint32_t coin;
        std::uint32_t channel;
        std::uint64_t secret_index;
    };
    // The peer's point is any valid point; a per-commitment point of another channel will do.
    const PublicKey peer_point =
        root(Network::Mainnet).channel(99).value().per_commitment_point(12345).value();
    // The cases cover an ordinary channel, the lowest channel with the highest secret index, and
    // the highest channel with every second index bit set. BOLT 3 flips a bit and hashes once per
    // set bit, so these indexes take different routes from the seed.
    for (const Case c :
         {Case{Network::Regtest, 1, 7, secret_index(5)}, Case{Network::Mainnet, 0, 0, FIRST_SECRET_INDEX},
          Case{Network::Mainnet, 0, 0x7fffffff, 0xaaaaaaaaaaaa}}) {
        SCOPED_TRACE(c.channel);
        const auto run =
            run_electrum("--seed 009e604a6e419cd6a010ed980eea3d8a --coin " + std::to_string(c.coin) +
                         " --channel " + std::to_string(c.channel) + " --secret-index " +
                         std::to_string(c.secret_index) + " --peer-point " + hex_of(peer_point.bytes()));
        // GTEST_SKIP leaves the whole test, so the remaining cases are not tried either.
        if (!run.skip_reason.empty()) GTEST_SKIP() << "Electrum cross-check skipped: " << run.skip_reason;
        const ChannelKeys keys = root(c.network).channel(c.channel).value();
        const ChannelBasepoints b = keys.basepoints();
        const auto commitment_secret = keys.per_commitment_secret(c.secret_index).value();
        const PublicKey commitment_point = keys.per_commitment_point(c.secret_index).value();
        // The keys of this map are the names looked up in the script's output. The local pair uses
        // the peer's point, while the revocation pair uses our own commitment secret and point,
        // because the revocation private key needs both secrets.
        const std::map<std::string, std::string> ours = {
            {"funding.basepoint", hex_of(b.funding_pubkey.bytes())},
            {"revocation.basepoint", hex_of(b.revocation_basepoint.bytes())},
            {"payment.basepoint", hex_of(b.payment_basepoint.bytes())},
            {"delayed_payment.basepoint", hex_of(b.delayed_payment_basepoint.bytes())},
            {"htlc.basepoint", hex_of(b.htlc_basepoint.bytes())},
            {"per_commitment_secret", hex_of(commitment_secret)},
            {"per_commitment_point", hex_of(commitment_point.bytes())},
            {"localpubkey", hex_of(derive_pubkey(b.payment_basepoint, peer_point).value().bytes())},
            {"localprivkey",
             hex_of(derive_privkey(keys.payment_basepoint_secret(), peer_point).value().bytes())},
            {"revocationpubkey",
             hex_of(derive_revocation_pubkey(b.revocation_basepoint, commitment_point).value().bytes())},
            {"revocationprivkey",
             hex_of(derive_revocation_privkey(keys.revocation_basepoint_secret(), commitment_secret)
                        .value()
                        .bytes())},
        };
        for (const auto& [name, value] : ours) {
            // Stops here when a name is missing, since the next line reads through the iterator.
            // Values the script prints beyond ours are ignored.
            const auto it = run.values.find(name);
            ASSERT_NE(it, run.values.end()) << "Electrum gave no " << name << "; it printed:\n" << run.output;
            EXPECT_EQ(it->second, value) << name;
        }
    }
}

}  // namespace
