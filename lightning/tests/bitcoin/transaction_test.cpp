/*
 * Tests parsing, serialising, hashing and signing of transactions, largely against the worked
 * examples of BIP 143. The examples follow one route: parse hex, compute the digest for an input,
 * sign it, fill in the witness, and compare the whole transaction byte for byte. Other tests build
 * a transaction by hand and read it back, or feed the parser damaged data and check the message it
 * returns. Hashes are held in internal byte order and reversed for display, and both forms appear
 * here.
 */
#include "bitcoin/sighash.hpp"
#include "bitcoin/transaction.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../encoding/error_text.hpp"

namespace {

using namespace ln::bitcoin;
using ln::test::error_text;

// Meant for literals and test data known to be valid hex, since it takes the decoded value without
// checking.
std::vector<std::uint8_t> bytes_of(std::string_view hex) { return ln::hex::decode(hex).value(); }

ln::crypto::PrivateKey key_of(std::string_view hex) {
    return ln::crypto::PrivateKey::from_bytes(bytes_of(hex)).value();
}

// BIP 143, "Native P2WPKH": input 0 spends a P2PK output (signed in its scriptSig), input 1 a
// P2WPKH output of 6 BTC.
constexpr std::string_view BIP143_UNSIGNED =
    "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b804cc"
    "89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280b37df3"
    "78db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac110"
    "00000";
// The same transaction in segwit form: 00 and 01 follow the version as marker and flag, and the
// witness stacks stand before the lock time.
constexpr std::string_view BIP143_SIGNED =
    "01000000000102fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f000000004948304502210"
    "08b9d1dc26ba6a9cb62127b02742fa9d754cd3bebf337f7a55d114c8e5cdd30be022040529b194ba3f9281a99f2b1c0a19c0489"
    "bc22ede944ccf4ecbab4cc618ef3ed01eeffffffef51e1b804cc89d182d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a01"
    "00000000ffffffff02202cb206000000001976a9148280b37df378db99f66f85c95a783a76ac7a6d5988ac9093510d000000001976"
    "a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac000247304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d544"
    "7a12fb1366d7f01cc44a0220573a954c4518331561406f90300e8f3358f51928d43c212a8caed02de67eebee0121025476c2e83188"
    "368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee635711000000";

TEST(Bip143, NativeP2wpkhExample) {
    auto tx = Transaction::parse_hex(BIP143_UNSIGNED).value();
    ASSERT_EQ(tx.inputs.size(), 2u);
    // Integers are little-endian in the hex, so "eeffffff" reads as 0xffffffee and the final
    // "11000000" as 17.
    EXPECT_EQ(tx.inputs[0].sequence, 0xffffffeeu);
    EXPECT_EQ(tx.lock_time, 17u);
    // Without any witness the serialiser must fall back to the old form, with no marker or flag.
    EXPECT_EQ(ln::hex::encode(tx.serialize()), BIP143_UNSIGNED);

    const auto key = key_of("619c335025c7f4012e556c2a58b2506e30b8511b53ade95ea316fd8c3286feb9");
    EXPECT_EQ(ln::hex::encode(key.public_key().bytes()),
              "025476c2e83188368da1ff3e292e7acafcdb3566bb0ad253f62fc70f07aeee6357");
    // For a P2WPKH input, BIP 143 signs the P2PKH script of the same key hash and not the output
    // script itself. The amount, 600,000,000 satoshis, is the 6 BTC being spent.
    const auto script_code = p2pkh_script(ln::crypto::hash160(key.public_key().bytes()));
    EXPECT_EQ(ln::hex::encode(segwit_v0_sighash(tx, 1, script_code, 600'000'000).value()),
              "c37af31116d1b27caf68aae9e3ac82f1477929014d5b917657d0eb49478cb670");

    // Our low-S RFC 6979 signature is the published one, so with the published scriptSig of
    // input 0 the whole signed transaction comes out byte for byte.
    ASSERT_TRUE(sign_p2wpkh_input(tx, 1, key, 600'000'000));
    // Witness item 0 is the DER signature with the hash type byte 01 added at its end; the public
    // key follows as item 1.
    EXPECT_EQ(ln::hex::encode(tx.inputs[1].witness[0]),
              "304402203609e17b84f6a7d30c80bfa610b5b4542f32a8a0d5447a12fb1366d7f01cc44a0220573a954c4518331561406f90"
              "300e8f3358f51928d43c212a8caed02de67eebee01");
    const auto signed_tx = Transaction::parse_hex(BIP143_SIGNED).value();
    // Input 0 spends a P2PK output, which sign_p2wpkh_input does not cover, so its published
    // signature is copied in. This leaves the digest of input 1 unchanged, because BIP 143 does
    // not hash any scriptSig.
    tx.inputs[0].script_sig = signed_tx.inputs[0].script_sig;
    EXPECT_EQ(tx, signed_tx);
    EXPECT_EQ(ln::hex::encode(tx.serialize()), BIP143_SIGNED);

    // The witness changes the wtxid but not the txid.
    auto stripped = tx;
    for (auto& in : stripped.inputs) in.witness.clear();
    // With the witnesses gone both ids hash the same bytes, so the stripped wtxid has to equal the
    // original txid.
    EXPECT_EQ(tx.txid(), stripped.wtxid());
    EXPECT_NE(tx.txid(), tx.wtxid());
    // Passing false leaves out marker, flag and witnesses.
    const std::size_t base = tx.serialize(false).size(), total = tx.serialize().size();
    EXPECT_EQ(tx.weight(), 3 * base + total);
    // Adding 3 before the division rounds up. With a base of 113 and a total of 222 bytes, the
    // weight is 339 + 222 = 561 and the vsize is 564 / 4 = 141, where plain division would give
    // 140.
    EXPECT_EQ(tx.vsize(), (3 * base + total + 3) / 4);
}

TEST(Bip143, P2shP2wpkhExampleSighash) {
    const auto tx = Transaction::parse_hex(
                        "0100000001db6b1b20aa0fd7b23880be2ecbd4a98130974cf4748fb66092ac4d3ceb1a54770100000000feffffff"
                        "02b8b4eb0b000000001976a914a457b684d7f0d539a46a45bbc043f35b59d0d96388ac0008af2f000000001976a9"
                        "14fd270b1ee6abcaea97fea7ad0402e8bd8ad6d77c88ac92040000")
                        .value();
    // The script is passed without its length byte; the digest code puts that in front itself.
    const auto script_code = bytes_of("76a91479091972186c449eb1ded22b78e40d009bdf008988ac");
    EXPECT_EQ(ln::hex::encode(segwit_v0_sighash(tx, 0, script_code, 1'000'000'000).value()),
              "64f3b0f4dd2bb3aa1ce8566d220cc74dda9df97d8490cc81d89d735c92e59fb6");
    // The transaction has one input, so index 1 is the first one out of range.
    EXPECT_EQ(error_text(segwit_v0_sighash(tx, 1, script_code, 1)), "input index out of range");
    // Neither type is one of the defined ones: 0x04 is no base type, and 0x41 is SIGHASH_ALL with
    // an extra bit that has no meaning here. Both must be refused and not masked down to something
    // valid.
    EXPECT_EQ(error_text(segwit_v0_sighash(tx, 0, script_code, 1, 0x04)), "unsupported signature hash type");
    EXPECT_EQ(error_text(segwit_v0_sighash(tx, 0, script_code, 1, 0x41)), "unsupported signature hash type");
}

// BIP 143, "P2SH-P2WSH": six signatures over one input, one for each hash type, reproduced byte
// for byte, with the 6-of-6 witness script and the whole signed transaction rebuilt here.
TEST(Bip143, P2shP2wshSixHashTypes) {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bip143-p2sh-p2wsh.txt");
    std::map<std::string, std::string> values;
    std::vector<std::array<std::string, 4>> signs;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // A "sign" line holds the hash type in hex, the private key, the expected digest and the
        // expected signature, in that order. Other lines are a name and one value.
        if (name == "sign") {
            auto& s = signs.emplace_back();
            fields >> s[0] >> s[1] >> s[2] >> s[3];
        } else if (!name.empty() && name[0] != '#') {
            fields >> values[name];
        }
    }
    // A missing data file ends the test here, before the empty values are parsed.
    ASSERT_EQ(signs.size(), 6u);

    auto tx = Transaction::parse_hex(values["unsigned"]).value();
    const std::uint64_t amount = std::stoull(values["amount"]);
    ScriptBuilder multisig;
    multisig.number(6);
    // Keys go in by file order. CHECKMULTISIG walks keys and signatures in the same order, so the
    // loop below has to add the signatures in this order too.
    for (const auto& s : signs) multisig.push(key_of(s[1]).public_key().bytes());
    multisig.number(6).op(op::OP_CHECKMULTISIG);
    const auto witness_script = multisig.take();
    EXPECT_EQ(ln::hex::encode(witness_script), values["witness_script"]);
    // The P2SH redeem script is itself the P2WSH output script, which commits to the SHA-256 of
    // the witness script.
    EXPECT_EQ(ln::hex::encode(p2wsh_script_for(witness_script)), values["redeem_script"]);

    std::vector<std::vector<std::uint8_t>> witness{{}};  // CHECKMULTISIG pops one extra item
    for (const auto& s : signs) {
        // The type is written in hex, so "81" becomes 129 and not eighty-one.
        const auto type = static_cast<std::uint8_t>(std::stoi(s[0], nullptr, 16));
        SCOPED_TRACE(s[0]);
        // The digest does not cover witness or scriptSig, so both can be filled in after all six
        // signatures are made.
        const auto digest = segwit_v0_sighash(tx, 0, witness_script, amount, type).value();
        EXPECT_EQ(ln::hex::encode(digest), s[2]);
        witness.push_back(sign_with_hash_type(key_of(s[1]), digest, type));
        EXPECT_EQ(ln::hex::encode(witness.back()), s[3]);
    }
    // The witness script goes last, where P2WSH looks for it. The stack then has 8 items: one
    // empty, six signatures and the script.
    witness.push_back(witness_script);
    tx.inputs[0].witness = witness;
    // In P2SH-P2WSH the scriptSig is exactly one push of the redeem script.
    tx.inputs[0].script_sig = ScriptBuilder().push(bytes_of(values["redeem_script"])).take();
    EXPECT_EQ(ln::hex::encode(tx.serialize()), values["signed"]);
}

TEST(Transaction, KnownTxidAndDisplayOrder) {
    // The first transaction spending a coinbase: block 170, Satoshi to Hal Finney.
    const auto tx = Transaction::parse_hex(
                        "0100000001c997a5e56e104102fa209c6a852dd90660a20b2d9c352423edce25857fcd3704000000004847304402"
                        "204e45e16932b8af514961a1d3a1a25fdf3f4f7732e9d624c6c61548ab5fb8cd410220181522ec8eca07de4860a4"
                        "acdd12909d831cc56cbbac4622082221a8768d1d0901ffffffff0200ca9a3b00000000434104ae1a62fe09c5f51b"
                        "13905f07f06b99a2f7159b2225f374cd378d71302fa28414e7aab37397f554a7df5f142c21c1b7303b8a0626f1ba"
                        "ded5c72a704f7e6cd84cac00286bee0000000043410411db93e1dcdb8a016b49840f8c53bc1eb68a382e97b1482e"
                        "cad7b148a6909a5cb2e0eaddfb84ccf9744464f82e160bfa9b8b64f9d4c03f999b8643f656b412a3ac00000000")
                        .value();
    EXPECT_EQ(hash_to_hex(tx.txid()), "f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16");
    // There is no witness in this transaction, so the two ids agree, and the weight further down
    // is four times the size.
    EXPECT_EQ(tx.txid(), tx.wtxid());
    // The raw hex has this id as "c997a5…3704"; the display form reverses the bytes.
    EXPECT_EQ(hash_to_hex(tx.inputs[0].prevout.txid),
              "0437cd7f8525ceed2324359c2d0ba26006d92d856a9c20fa0241106ee5a597c9");
    EXPECT_EQ(hash_from_hex(hash_to_hex(tx.txid())).value(), tx.txid());
    EXPECT_EQ(tx.weight(), 4 * tx.serialize().size());
    // Three digits fall short of the 64 that a 32-byte hash needs.
    EXPECT_EQ(error_text(hash_from_hex("abc")), "invalid transaction id: it must be 64 hex digits");
}

TEST(Transaction, BuiltTransactionRoundTripsAndSignalsRbf) {
    Transaction tx;
    // The witness mixes a short item, an empty one and one of 300 bytes. An empty item must
    // survive as an item, and 300 needs the three-byte length form, fd 2c 01.
    tx.inputs.push_back({OutPoint{{1, 2, 3}, 7}, {}, SEQUENCE_RBF, {{0xaa}, {}, std::vector<std::uint8_t>(300, 5)}});
    // This input has no witness, but the segwit form still has to write a zero count for it.
    tx.inputs.push_back({OutPoint{{9}, 0}, {0x51}, SEQUENCE_FINAL, {}});
    // The amount is the highest one allowed. The script is 0xfd = 253 bytes long, the first length
    // that no longer fits the one-byte CompactSize form.
    tx.outputs.push_back({MAX_MONEY, std::vector<std::uint8_t>(0xfd, 0x6a)});
    tx.lock_time = 800'000;
    const auto parsed = Transaction::parse(tx.serialize()).value();
    EXPECT_EQ(parsed, tx);
    // Reads the stripped form back, where the witness of input 0 must be gone.
    EXPECT_EQ(Transaction::parse(tx.serialize(false)).value().inputs[0].witness.size(), 0u);
    EXPECT_LT(SEQUENCE_RBF, 0xfffffffeu);  // BIP 125: below 0xfffffffe signals replaceability
}

TEST(Transaction, MalformedInputIsRefusedWithAReason) {
    const auto good = bytes_of(BIP143_SIGNED);
    // Every truncation fails cleanly.
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_FALSE(Transaction::parse(std::span(good).first(n))) << n;
    }
    struct Case {
        std::string hex;
        const char* error;
    };
    // Version, marker and flag take 4 + 1 + 1 = 6 bytes, which are 12 hex digits.
    const std::string tail = std::string(BIP143_SIGNED.substr(12));  // after version, marker, flag
    // The first case adds a byte to a complete transaction, so trailing data is an error. A count
    // is checked against the bytes that remain, so a count of 0x7fffffffffffffff fails before
    // anything of that size is reserved. "fd0100" writes 1 in three bytes although one is enough.
    // The amount "0140075af0750700" reads little-endian as 2,100,000,000,000,001 satoshis, one
    // above the limit.
    const Case cases[] = {
        {std::string(BIP143_SIGNED) + "00", "invalid transaction: unexpected bytes after the end"},
        {"01000000" "0002" + tail, "invalid transaction: unknown segwit flag"},
        {"01000000" "00", "invalid transaction: no inputs"},
        {"01000000" "01", "invalid transaction: more inputs than the data can hold"},
        // A huge input count with nothing behind it.
        {"01000000" "ffffffffffffffff7f", "invalid transaction: more inputs than the data can hold"},
        {"01000000" "fd0100", "invalid transaction: non-canonical CompactSize"},
        // One input, then zero outputs.
        {"01000000" "01" + std::string(64, '0') + "00000000" "00" "ffffffff" "00" "00000000",
         "invalid transaction: no outputs"},
        // One output of 21 million BTC and one satoshi.
        {"01000000" "01" + std::string(64, '0') + "00000000" "00" "ffffffff" "01" "0140075af0750700" "00" "00000000",
         "invalid transaction: output value is above 21 million bitcoin"},
        // Segwit form whose only witness is empty.
        {"01000000" "0001" "01" + std::string(64, '0') + "00000000" "00" "ffffffff" "01" "0000000000000000" "00"
                                                             "00" "00000000",
         "invalid transaction: segwit marker without witness data"},
        {"zz", "invalid transaction: invalid hex character 'z' at position 0"},
    };
    // Comparing whole messages shows that a case fails for its own reason and not at an earlier
    // check. Hex errors carry the same "invalid transaction" prefix.
    for (const auto& c : cases) EXPECT_EQ(error_text(Transaction::parse_hex(c.hex)), c.error) << c.hex;
}

}  // namespace
