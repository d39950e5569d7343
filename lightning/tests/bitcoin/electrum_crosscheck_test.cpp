// Compares keys, addresses and transactions of the node library with Debian's Electrum, an
// independent implementation, through the Python script beside this file.
#include "bitcoin/address.hpp"
#include "bitcoin/bip32.hpp"
#include "bitcoin/bip39.hpp"
#include "bitcoin/bip84.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/sighash.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/wif.hpp"
#include "encoding/hex.hpp"

#include "../electrum_script.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace ln::bitcoin;
using ln::Network;
using ln::bip32::ExtendedPrivateKey;

using ScriptRun = ln::test::ElectrumRun;

// Arguments are test data made of letters, digits, spaces and commas only, so single quotes
// are enough to pass them through the shell.
ScriptRun run_electrum(const std::string& arguments) {
    // The script path is written from the top of the source tree. The result carries the named
    // values the script printed, its raw output, and a reason when the comparison has to be
    // skipped.
    return ln::test::run_electrum_script("lightning/tests/bitcoin/electrum_crosscheck.py", arguments);
}

// An empty text becomes '' and so still counts as an argument, which the empty passphrase depends
// on.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += '\'';
    return out;
}

// The ASSERT leaves this helper and not its caller, so after a missing name the remaining values
// are still compared. The name must be looked up before it is read through the iterator.
void expect_value(const ScriptRun& run, const std::string& name, std::string_view ours) {
    const auto it = run.values.find(name);
    ASSERT_NE(it, run.values.end()) << "Electrum gave no " << name << "; it printed:\n" << run.output;
    EXPECT_EQ(it->second, ours) << name;
}

// Runs the script once for the phrase, then works out the same values here and compares them by
// name across the networks.
void check_phrase(std::string_view phrase, std::string_view passphrase) {
    SCOPED_TRACE(std::string(phrase) + " / " + std::string(passphrase));
    const auto run = run_electrum("--phrase " + quoted(phrase) + " --passphrase " + quoted(passphrase));
    // The skip returns from this helper and not from the test, so a caller should do nothing after
    // it that needs Electrum.
    if (!run.skip_reason.empty()) GTEST_SKIP() << "Electrum cross-check skipped: " << run.skip_reason;

    const auto seed = ln::bip39::mnemonic_to_seed(phrase, passphrase);
    expect_value(run, "seed", ln::hex::encode(seed));
    const auto master = ExtendedPrivateKey::from_seed(seed).value();
    // The seed and master key are the same for all networks; version bytes, coin type and address
    // prefixes make the results differ.
    for (Network network : ALL_NETWORKS) {
        const auto& p = params(network);
        const std::string name(ln::network_name(network));
        expect_value(run, name + ".root_xprv", master.to_base58(p.xprv_version).view());
        expect_value(run, name + ".root_xpub", master.public_key().to_base58(p.xpub_version));
        const auto account = master.derive_path(ln::bip84::account_path(network, 0)).value();
        expect_value(run, name + ".account_zprv", account.to_base58(p.bip84_xprv_version).view());
        expect_value(run, name + ".account_zpub", account.public_key().to_base58(p.bip84_xpub_version));
        // Takes five receive and three change keys, so each network compares eight keys with three
        // values apiece.
        for (auto [chain, count] : {std::pair{ln::bip84::Chain::Receive, 5u}, std::pair{ln::bip84::Chain::Change, 3u}}) {
            for (std::uint32_t index = 0; index < count; ++index) {
                const auto key = master.derive_path(ln::bip84::address_path(network, 0, chain, index)).value();
                // The watch-only path (account xpub → chain → index) must agree with the private one.
                const auto watch = account.public_key()
                                       .derive_path(std::vector<std::uint32_t>{static_cast<std::uint32_t>(chain), index})
                                       .value();
                // Compares the library with itself: chain and index are not hardened, so the
                // account public key alone must reach the same child keys.
                EXPECT_EQ(watch.key(), key.key().public_key());
                // Names the value the way the script does. Receive key 4 gets the network name
                // followed by ".0/4", and the kind of value comes after that.
                const std::string prefix =
                    name + "." + std::to_string(static_cast<std::uint32_t>(chain)) + "/" + std::to_string(index);
                // Both address kinds commit to the same key hash and differ in the script around
                // it.
                const auto hash = ln::crypto::hash160(key.key().public_key().bytes());
                expect_value(run, prefix + ".p2wpkh", address_from_script(p2wpkh_script(hash), network).value());
                expect_value(run, prefix + ".p2pkh", address_from_script(p2pkh_script(hash), network).value());
                expect_value(run, prefix + ".wif", encode_wif(key.key(), network).view());
            }
        }
    }
}

TEST(ElectrumCrossCheck, KeysAndAddressesFromPublishedPhrase) {
    check_phrase("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
                 "TREZOR");
}

TEST(ElectrumCrossCheck, KeysAndAddressesFromFreshPhrase) {
    // A new phrase each run, so agreement cannot come from values written into the test.
    const auto phrase = ln::bip39::generate_mnemonic(24).value();
    check_phrase(phrase.view(), "");
}

TEST(ElectrumCrossCheck, SignedTransactionReadsAndVerifies) {
    // Keys are new on each run, so the signatures have no fixed expected bytes and Electrum has to
    // verify them.
    const auto seed = ln::bip39::mnemonic_to_seed(ln::bip39::generate_mnemonic(12).value().view(), "");
    const auto master = ExtendedPrivateKey::from_seed(seed).value();
    auto key_at = [&](ln::bip84::Chain chain, std::uint32_t index) {
        return master.derive_path(ln::bip84::address_path(Network::Regtest, 0, chain, index)).value();
    };
    const auto a = key_at(ln::bip84::Chain::Receive, 0), b = key_at(ln::bip84::Chain::Receive, 1);
    const auto change = key_at(ln::bip84::Chain::Change, 0);

    Transaction tx;
    // The funding transactions do not exist. Their ids are hashes of labels, which is enough
    // because verifying a signature needs just the outpoint, the key and the amount. The second
    // input uses output 3 so that a mixed-up index would show.
    tx.inputs.push_back({OutPoint{ln::crypto::sha256(ln::crypto::as_bytes("funding 1")), 0}, {}, SEQUENCE_RBF, {}});
    tx.inputs.push_back({OutPoint{ln::crypto::sha256(ln::crypto::as_bytes("funding 2")), 3}, {}, SEQUENCE_RBF, {}});
    const auto change_script = p2wpkh_script(change.key().public_key());
    const auto legacy_script = p2pkh_script(ln::crypto::hash160(a.key().public_key().bytes()));
    // One output is P2WPKH and the other P2PKH, so both script types are read back. They total
    // 95,000 against inputs of 98,000, which leaves 3,000 satoshis as the fee.
    tx.outputs.push_back({70'000, change_script});
    tx.outputs.push_back({25'000, legacy_script});
    tx.lock_time = 105;
    const std::uint64_t amount_a = 50'000, amount_b = 48'000;
    // Inputs, outputs and lock time must be final before the first signature, since it commits to
    // them all. Signing input 1 afterwards does not spoil input 0, because witnesses are not part
    // of what is signed.
    ASSERT_TRUE(sign_p2wpkh_input(tx, 0, a.key(), amount_a));
    ASSERT_TRUE(sign_p2wpkh_input(tx, 1, b.key(), amount_b));

    // The amounts go along separately: a transaction does not store what its inputs are worth, yet
    // segwit signatures commit to it.
    const auto run = run_electrum("--network regtest --tx " + ln::hex::encode(tx.serialize()) + " --amounts " +
                                  std::to_string(amount_a) + "," + std::to_string(amount_b));
    // Comes after signing, so a failure to sign is reported even where Electrum is not installed.
    if (!run.skip_reason.empty()) GTEST_SKIP() << "Electrum cross-check skipped: " << run.skip_reason;
    // The txid leaves the witness out and the wtxid covers it, so the two checks together cover
    // both serialisations.
    expect_value(run, "tx.txid", hash_to_hex(tx.txid()));
    expect_value(run, "tx.wtxid", hash_to_hex(tx.wtxid()));
    // The script reports an output as its amount in satoshis, a space and the address.
    expect_value(run, "tx.output.0", "70000 " + address_from_script(change_script, Network::Regtest).value());
    expect_value(run, "tx.output.1", "25000 " + address_from_script(legacy_script, Network::Regtest).value());
    expect_value(run, "tx.input.0.signature", "valid");
    expect_value(run, "tx.input.1.signature", "valid");
}

}  // namespace
