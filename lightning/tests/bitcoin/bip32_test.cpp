/*
 * Checks the BIP 32 and BIP 84 code against published test vectors, then against paths and seeds
 * written out here. A text file is parsed into seeds with their derivation chains and a list of
 * invalid keys, and two tests load it afresh, so no state passes between tests. Keys are derived
 * from a master key and compared as base58 text, which covers version, depth, fingerprint, chain
 * code and key in one comparison. The BIP 84 tests carry on from the master key to the account key
 * and then to WIF, public key and address.
 */
#include "bitcoin/address.hpp"
#include "bitcoin/bip32.hpp"
#include "bitcoin/bip39.hpp"
#include "bitcoin/bip84.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/wif.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../encoding/error_text.hpp"

namespace {

using namespace ln::bip32;
using ln::Network;
using ln::test::error_text;

// Version bytes written in front of the key data by to_base58 and expected there by from_base58.
// They are what makes the base58 text begin with "xprv" or "xpub".
constexpr std::uint32_t XPRV = 0x0488ade4;
constexpr std::uint32_t XPUB = 0x0488b21e;

struct Chain {
    std::string path, xpub, xprv;
};
struct Vector {
    std::string seed_hex;
    std::vector<Chain> chains;
};
// The chains in a Vector keep file order, and so do the invalid entries, which one test picks out
// by index.
struct VectorFile {
    std::vector<Vector> vectors;
    std::vector<std::pair<std::string, std::string>> invalid;  // key, reason
};

// Reads one record per line, where the first word decides the kind. A "seed" line opens a new
// vector, and the chain lines below it are added to that vector, so a seed has to come before its
// chains. If the file cannot be opened the result is empty, which the size checks in the tests
// report.
VectorFile load_vectors() {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bip32-vectors.txt");
    VectorFile file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "seed") {
            file.vectors.push_back({});
            fields >> file.vectors.back().seed_hex;
        } else if (first == "invalid") {
            std::string key, reason;
            fields >> key;
            // Takes the rest of the line, since a reason may hold spaces. The space after the key
            // stays at its front, which is harmless in a failure message.
            std::getline(fields, reason);
            file.invalid.emplace_back(key, reason);
        } else {
            // With neither keyword the first word is itself the path, such as "m" or "m/0'/1",
            // followed by the public and then the private key.
            Chain chain{first, "", ""};
            fields >> chain.xpub >> chain.xprv;
            file.vectors.back().chains.push_back(chain);
        }
    }
    return file;
}

TEST(Bip32, OfficialVectorsDeriveAndSerialise) {
    const auto file = load_vectors();
    // Stops here when the data file is missing or cut short; otherwise the loop would have nothing
    // to compare and the test would pass.
    ASSERT_EQ(file.vectors.size(), 4u);
    for (const auto& vector : file.vectors) {
        const auto seed = ln::hex::decode(vector.seed_hex).value();
        const auto master = ExtendedPrivateKey::from_seed(seed).value();
        for (const auto& chain : vector.chains) {
            SCOPED_TRACE(vector.seed_hex + " " + chain.path);
            const auto path = parse_path(chain.path).value();
            // Formatting must give back the exact text of the file, so changing the hardened
            // marker that format_path writes breaks this check.
            EXPECT_EQ(format_path(path), chain.path);
            const auto key = master.derive_path(path).value();
            EXPECT_EQ(key.to_base58(XPRV).view(), chain.xprv);
            EXPECT_EQ(key.public_key().to_base58(XPUB), chain.xpub);

            // Parsing gives back the same key, and the public side agrees wherever the last
            // step is a normal one that a public parent can take.
            const auto parsed = ExtendedPrivateKey::from_base58(chain.xprv, XPRV).value();
            EXPECT_EQ(parsed.to_base58(XPRV).view(), chain.xprv);
            EXPECT_EQ(ExtendedPublicKey::from_base58(chain.xpub, XPUB).value(), key.public_key());
            // The master key has no last step, so the empty test must come first or back() would
            // read an empty path. A hardened last step is left out because it needs the parent's
            // private key.
            if (!path.empty() && !(path.back() & HARDENED)) {
                // For m/0'/1 the path is {HARDENED, 1}. The parent path is then {HARDENED}, and
                // child 1 is derived from that parent's public key alone.
                const std::vector<std::uint32_t> parent_path(path.begin(), path.end() - 1);
                const auto parent = master.derive_path(parent_path).value().public_key();
                EXPECT_EQ(parent.derive_child(path.back()).value().to_base58(XPUB), chain.xpub);
                // The fingerprint stored in the child has to match the one computed from the
                // parent key.
                EXPECT_EQ(key.origin().parent_fingerprint, parent.fingerprint());
            }
        }
    }
}

TEST(Bip32, InvalidExtendedKeysAreRejected) {
    const auto file = load_vectors();
    // Also guards the fixed indexes 0 and 15 used after the loop.
    ASSERT_EQ(file.invalid.size(), 16u);
    for (const auto& [text, reason] : file.invalid) {
        // Each text is tried as both kinds under the version its prefix claims.
        const bool claims_private = text.starts_with("xprv");
        // Text that does not begin with "xprv" goes to the public parser, whatever its prefix is.
        if (claims_private) {
            EXPECT_FALSE(ExtendedPrivateKey::from_base58(text, XPRV)) << reason;
        } else {
            EXPECT_FALSE(ExtendedPublicKey::from_base58(text, XPUB)) << reason;
        }
    }
    // These two checks go by position in the data file, so its invalid entries must keep their
    // order. They pin the exact message, whereas the loop accepts any failure.
    EXPECT_EQ(error_text(ExtendedPublicKey::from_base58(file.invalid[0].first, XPUB)),
              "invalid extended public key: it holds a private key");
    EXPECT_EQ(error_text(ExtendedPrivateKey::from_base58(file.invalid[15].first, XPRV)),
              "invalid extended private key: invalid base58check checksum");
}

TEST(Bip32, PathsParseAndFailClearly) {
    EXPECT_EQ(parse_path("m").value(), Path{});
    // The three hardened markers ', h and H mean the same. 84' becomes 0x54 with the top bit set,
    // 0x80000054, and a hardened 0 is just HARDENED.
    EXPECT_EQ(parse_path("m/84'/0h/0H/1/5").value(),
              (Path{84 | HARDENED, HARDENED, HARDENED, 1, 5}));
    // The leading "m/" may be left out.
    EXPECT_EQ(parse_path("44'/1").value(), (Path{44 | HARDENED, 1}));
    // 2147483647 is 0x7fffffff, the largest index that fits beside the hardened bit, so hardening
    // it gives 0xffffffff. One more, as in the next check, would run into that bit and is refused.
    EXPECT_EQ(parse_path("m/2147483647'").value(), Path{0xffffffff});
    EXPECT_EQ(error_text(parse_path("m/2147483648")), "invalid derivation path: bad step \"2147483648\"");
    // A doubled or trailing slash leaves an empty step, which is refused and not skipped over.
    EXPECT_EQ(error_text(parse_path("m//1")), "invalid derivation path: bad step \"\"");
    EXPECT_EQ(error_text(parse_path("m/1/")), "invalid derivation path: bad step \"\"");
    EXPECT_EQ(error_text(parse_path("m/-1")), "invalid derivation path: bad step \"-1\"");
    EXPECT_EQ(error_text(parse_path("m/1x")), "invalid derivation path: bad step \"1x\"");
    EXPECT_EQ(error_text(parse_path("")), "invalid derivation path: empty");

    const auto master = ExtendedPrivateKey::from_seed(std::vector<std::uint8_t>(32, 7)).value();
    // Hardened derivation hashes the parent's private key, which a public key does not have.
    EXPECT_EQ(error_text(master.public_key().derive_child(HARDENED)),
              "cannot derive a hardened child from a public key");
    // One byte below the minimum length.
    EXPECT_EQ(error_text(ExtendedPrivateKey::from_seed(std::vector<std::uint8_t>(15, 7))),
              "seed must be 16 to 64 bytes");
}

// BIP 84's published vectors for the phrase "abandon … about" without a passphrase.
TEST(Bip84, OfficialVectors) {
    const auto seed = ln::bip39::mnemonic_to_seed(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", "");
    const auto master = ExtendedPrivateKey::from_seed(seed).value();
    const auto& main = ln::bitcoin::params(Network::Mainnet);
    // This is an ordinary BIP 32 master key; the version bytes alone turn the prefix into "zprv".
    EXPECT_EQ(master.to_base58(main.bip84_xprv_version).view(),
              "zprvAWgYBBk7JR8Gjrh4UJQ2uJdG1r3WNRRfURiABBE3RvMXYSrRJL62XuezvGdPvG6GFBZduosCc1YP5wixPox7zhZLfiUm8aunE96BBa4Kei5");
    EXPECT_EQ(master.public_key().to_base58(main.bip84_xpub_version),
              "zpub6jftahH18ngZxLmXaKw3GSZzZsszmt9WqedkyZdezFtWRFBZqsQH5hyUmb4pCEeZGmVfQuP5bedXTB8is6fTv19U1GQRyQUKQGUTzyHACMF");

    const auto account = master.derive_path(ln::bip84::account_path(Network::Mainnet, 0)).value();
    EXPECT_EQ(account.to_base58(main.bip84_xprv_version).view(),
              "zprvAdG4iTXWBoARxkkzNpNh8r6Qag3irQB8PzEMkAFeTRXxHpbF9z4QgEvBRmfvqWvGp42t42nvgGpNgYSJA9iefm1yYNZKEm7z6qUWCroSQnE");
    EXPECT_EQ(account.public_key().to_base58(main.bip84_xpub_version),
              "zpub6rFR7y4Q2AijBEqTUquhVz398htDFrtymD9xYYfG1m4wAcvPhXNfE3EfH1r1ADqtfSdVCToUG868RvUUkgDKf31mGDtKsAYz2oz2AGutZYs");

    // One expected address key, with its place below account 0 and its three text forms.
    struct Leaf {
        ln::bip84::Chain chain;
        std::uint32_t index;
        const char* wif;
        const char* pubkey;
        const char* address;
    };
    const Leaf leaves[] = {
        {ln::bip84::Chain::Receive, 0, "KyZpNDKnfs94vbrwhJneDi77V6jF64PWPF8x5cdJb8ifgg2DUc9d",
         "0330d54fd0dd420a6e5f8d3624f5f3482cae350f79d5f0753bf5beef9c2d91af3c",
         "bc1qcr8te4kr609gcawutmrza0j4xv80jy8z306fyu"},
        {ln::bip84::Chain::Receive, 1, "Kxpf5b8p3qX56DKEe5NqWbNUP9MnqoRFzZwHRtsFqhzuvUJsYZCy",
         "03e775fd51f0dfb8cd865d9ff1cca2a158cf651fe997fdc9fee9c1d3b5e995ea77",
         "bc1qnjg0jd8228aq7egyzacy8cys3knf9xvrerkf9g"},
        {ln::bip84::Chain::Change, 0, "KxuoxufJL5csa1Wieb2kp29VNdn92Us8CoaUG3aGtPtcF3AzeXvF",
         "03025324888e429ab8e3dbaf1f7802648b9cd01e9b418485c5fa4c1b9b5700e1a6",
         "bc1q8c6fshw2dlwun7ekn9qwf37cu2rn755upcp6el"},
    };
    for (const auto& leaf : leaves) {
        // The path is complete from the master key down, so the account key derived above is not
        // used here.
        const auto path = ln::bip84::address_path(Network::Mainnet, 0, leaf.chain, leaf.index);
        const auto key = master.derive_path(path).value();
        EXPECT_EQ(ln::bitcoin::encode_wif(key.key(), Network::Mainnet).view(), leaf.wif);
        EXPECT_EQ(ln::hex::encode(key.key().public_key().bytes()), leaf.pubkey);
        const auto script = ln::bitcoin::p2wpkh_script(key.key().public_key());
        EXPECT_EQ(ln::bitcoin::address_from_script(script, Network::Mainnet).value(), leaf.address);
        // Decoding yields a private key, which is compared through its public key.
        EXPECT_EQ(ln::bitcoin::decode_wif(leaf.wif, Network::Mainnet).value().public_key(),
                  key.key().public_key());
    }
    // The network is part of the WIF text, so a mainnet key is refused on testnet even though its
    // checksum is right.
    EXPECT_EQ(error_text(ln::bitcoin::decode_wif(leaves[0].wif, Network::Testnet)),
              "invalid private key: it is for a different network");
}

TEST(Bip84, CoinTypeFollowsNetwork) {
    EXPECT_EQ(format_path(ln::bip84::address_path(Network::Mainnet, 0, ln::bip84::Chain::Change, 7)),
              "m/84'/0'/0'/1/7");
    // The three test networks share coin type 1, so their paths are identical. Account 2 is
    // hardened, while chain 0 and index 3 are not.
    for (Network n : {Network::Testnet, Network::Signet, Network::Regtest}) {
        EXPECT_EQ(format_path(ln::bip84::address_path(n, 2, ln::bip84::Chain::Receive, 3)), "m/84'/1'/2'/0/3");
    }
}

}  // namespace
