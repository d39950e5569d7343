// BOLT 3 Appendix B, C (static_remotekey) and F (anchors): every commitment transaction, both
// signatures over it, and every HTLC-timeout/success transaction with both signatures, built
// from the parameters alone and compared byte for byte.
#include "bitcoin/transaction.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/scripts.hpp"
#include "channel/tx_signatures.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace ln::channel;
using ln::crypto::CompactSignature;
using ln::crypto::PrivateKey;
using ln::crypto::PublicKey;

// The file is parsed on the first call and kept until the process ends, so the references into it
// that the helpers hold stay valid. The result is const, and operator[] on a const json must not
// be given a missing key; that is why check_case asks contains() before it reads a field that only
// some vectors have.
const nlohmann::json& vectors() {
    static const nlohmann::json data = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bolt03-commitment-vectors.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

std::vector<std::uint8_t> unhex(const std::string& text) { return ln::hex::decode(text).value(); }
PublicKey pubkey(const nlohmann::json& text) {
    return PublicKey::parse(unhex(text.get<std::string>())).value();
}
PrivateKey privkey(const nlohmann::json& text) {
    return PrivateKey::from_bytes(unhex(text.get<std::string>())).value();
}
std::string hex(std::span<const std::uint8_t> bytes) { return ln::hex::encode(bytes); }
// Precondition: at most 32 bytes, because everything in `bytes` is copied into a fixed array. A
// shorter input leaves the tail zero.
ln::crypto::Bytes32 bytes32(std::span<const std::uint8_t> bytes) {
    ln::crypto::Bytes32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The DER form the vectors print, without a hash type byte.
std::string der(const CompactSignature& signature) { return hex(ln::crypto::signature_to_der(signature)); }

// The vectors' local node is the holder here and their remote node the counterparty; vector_spec
// and the choice of signing keys in check_case follow the same mapping.
ChannelFunding vector_funding() {
    const auto& c = vectors()["common"];
    ChannelFunding funding;
    funding.outpoint.txid = ln::bitcoin::hash_from_hex(c["funding_txid"].get<std::string>()).value();
    funding.outpoint.index = c["funding_output_index"];
    funding.amount_sat = c["funding_amount_sat"];
    funding.holder_key = pubkey(c["local_funding_pubkey"]);
    funding.counterparty_key = pubkey(c["remote_funding_pubkey"]);
    return funding;
}

// Joins the values common to all vectors with one test's feerate, balances, dust limit and HTLC
// list. Entry i of spec.htlcs comes from entry i of test["htlcs"], and check_case relies on that
// to get from a built transaction back to its preimage.
CommitmentSpec vector_spec(CommitmentFormat format, const nlohmann::json& test) {
    const auto& c = vectors()["common"];
    CommitmentSpec spec;
    spec.format = format;
    spec.funding = vector_funding();
    // BOLT 3 hashes the opener's payment basepoint first and the accepter's second. The local node
    // is the funder here, so its key leads; swapping the two would change the locktime and
    // sequence of the commitment.
    spec.number_obscurer = commitment_number_obscurer(pubkey(c["local_payment_basepoint"]),
                                                      pubkey(c["remote_payment_basepoint"]));
    spec.commitment_number = c["commitment_number"];
    spec.feerate_per_kw = test["feerate_per_kw"];
    spec.funder = Side::Holder;
    spec.to_holder_msat = test["to_local_msat"];
    spec.to_counterparty_msat = test["to_remote_msat"];
    spec.dust_limit_sat = test["dust_limit_sat"];
    spec.to_self_delay = c["to_self_delay"];
    // Filled by position: revocation, local delayed, local HTLC, remote HTLC, remote payment. All
    // five have the same type, so a swap still compiles and shows up only as wrong scripts and
    // signatures.
    spec.keys = {pubkey(c["revocation_pubkey"]), pubkey(c["local_delayedpubkey"]),
                 pubkey(c["local_htlcpubkey"]), pubkey(c["remote_htlcpubkey"]),
                 pubkey(c["remote_payment_pubkey"])};
    // A test lists positions in the shared HTLC table, not the HTLCs themselves.
    for (std::size_t index : test["htlcs"]) {
        const auto& h = vectors()["htlcs"][index];
        CommitmentHtlc htlc;
        htlc.direction = h["offered"].get<bool>() ? HtlcDirection::Offered : HtlcDirection::Received;
        htlc.amount_msat = h["amount_msat"];
        // Only the hash enters the spec; check_case fetches the preimage from the table again when
        // a witness needs it.
        htlc.payment_hash = ln::crypto::sha256(unhex(h["payment_preimage"]));
        htlc.cltv_expiry = h["cltv_expiry"];
        spec.htlcs.push_back(htlc);
    }
    return spec;
}

// Runs one vector through the whole chain: build the commitment, sign it for both sides, add the
// witness, then do the same for each HTLC transaction. A failed ASSERT leaves only this function,
// so the caller's loop still goes on to the next vector.
void check_case(CommitmentFormat format, const nlohmann::json& test) {
    SCOPED_TRACE(test["name"].get<std::string>());
    const auto& c = vectors()["common"];
    const auto spec = vector_spec(format, test);
    auto commitment = build_commitment_tx(spec);
    ASSERT_TRUE(commitment) << commitment.error().message;
    // The actual fee can exceed the base fee, since the value of trimmed HTLCs goes to the miners
    // too.
    if (test.contains("base_fee_sat")) {
        EXPECT_EQ(commitment->base_fee_sat, test["base_fee_sat"].get<std::uint64_t>());
        EXPECT_EQ(commitment->actual_fee_sat, test["actual_fee_sat"].get<std::uint64_t>());
    }
    // Reads the number back out of the finished transaction, where it is stored XORed with the
    // obscurer, so this checks the encoding and the decoding together.
    EXPECT_EQ(commitment_number_of(commitment->tx, spec.number_obscurer), spec.commitment_number);

    // Both funding signatures: ours is made here, the peer's with its key from the vectors.
    auto holder_sig =
        sign_funding_spend(commitment->tx, spec.funding, privkey(c["local_funding_privkey"])).value();
    auto remote_sig =
        sign_funding_spend(commitment->tx, spec.funding, privkey(c["remote_funding_privkey"])).value();
    // Comparing signatures byte for byte works only because signing is deterministic: the same key
    // and digest must give the same nonce.
    EXPECT_EQ(der(remote_sig), test["remote_signature"].get<std::string>());
    if (test.contains("local_signature")) {
        EXPECT_EQ(der(holder_sig), test["local_signature"].get<std::string>());
    }
    EXPECT_TRUE(
        verify_funding_spend(commitment->tx, spec.funding, spec.funding.counterparty_key, remote_sig));
    // The same signature must fail under the other funding key, or the check above would prove
    // nothing about whose signature it is.
    EXPECT_FALSE(verify_funding_spend(commitment->tx, spec.funding, spec.funding.holder_key, remote_sig));
    // The witness goes on a copy, so build_htlc_txs below still gets the commitment as it was
    // built.
    auto signed_commitment = commitment->tx;
    ASSERT_TRUE(add_funding_witness(signed_commitment, spec.funding, holder_sig, remote_sig));
    EXPECT_EQ(hex(signed_commitment.serialize()), test["commit_tx"].get<std::string>());

    auto htlc_txs = build_htlc_txs(spec, *commitment);
    ASSERT_TRUE(htlc_txs) << htlc_txs.error().message;
    // Must stop on a mismatch, as the loop indexes the expected list by i. Trimmed HTLCs have no
    // transaction, so this count can be lower than spec.htlcs.size().
    ASSERT_EQ(htlc_txs->size(), test["htlc_txs"].size());
    const auto holder_htlc_key = privkey(c["local_htlc_privkey"]);
    const auto remote_htlc_key = privkey(c["remote_htlc_privkey"]);
    for (std::size_t i = 0; i < htlc_txs->size(); ++i) {
        SCOPED_TRACE("HTLC transaction " + std::to_string(i));
        auto htlc_tx = (*htlc_txs)[i];
        const auto& expected = test["htlc_txs"][i];
        // i counts transactions while htlc_index counts entries of spec.htlcs. The two differ once
        // an HTLC is trimmed: if entry 0 has no output, the first transaction belongs to a later
        // entry.
        const auto& htlc = spec.htlcs[htlc_tx.htlc_index];
        if (expected.contains("htlc")) {
            EXPECT_EQ(test["htlcs"][htlc_tx.htlc_index].get<std::size_t>(),
                      expected["htlc"].get<std::size_t>());
        }
        // The side matters as well as the key: with anchors, BOLT 3 has the counterparty sign with
        // SIGHASH_SINGLE|ANYONECANPAY and the holder with SIGHASH_ALL, so the two sign different
        // digests.
        auto remote = sign_htlc_tx(htlc_tx, format, Side::Counterparty, remote_htlc_key).value();
        auto holder = sign_htlc_tx(htlc_tx, format, Side::Holder, holder_htlc_key).value();
        EXPECT_EQ(der(remote), expected["remote_signature"].get<std::string>());
        if (expected.contains("local_signature")) {
            EXPECT_EQ(der(holder), expected["local_signature"].get<std::string>());
        }
        EXPECT_TRUE(verify_htlc_tx(htlc_tx, format, Side::Counterparty, spec.keys.counterparty_htlc, remote));
        EXPECT_TRUE(verify_htlc_tx(htlc_tx, format, Side::Holder, spec.keys.holder_htlc, holder));

        // Stays empty for an offered HTLC, whose timeout transaction reveals no preimage; a
        // received one is claimed by showing it.
        std::optional<ln::crypto::Bytes32> preimage;
        if (htlc.direction == HtlcDirection::Received) {
            // Two steps back to the table: with test["htlcs"] = [5, 6] and htlc_index 1, the
            // preimage is that of table entry 6.
            const auto index = test["htlcs"][htlc_tx.htlc_index].get<std::size_t>();
            preimage = bytes32(unhex(vectors()["htlcs"][index]["payment_preimage"]));
        }
        ASSERT_TRUE(add_htlc_witness(htlc_tx, format, remote, holder, preimage));
        EXPECT_EQ(hex(htlc_tx.tx.serialize()), expected["tx"].get<std::string>());
    }
}

// Checks the data rather than the builder: each private key check_case signs with must belong to
// the public key vector_spec puts in the scripts. When this fails, signature mismatches in the
// other tests follow from it.
TEST(Bolt3Vectors, KeysOfTheVectorsMatch) {
    const auto& c = vectors()["common"];
    EXPECT_EQ(privkey(c["local_funding_privkey"]).public_key(), pubkey(c["local_funding_pubkey"]));
    EXPECT_EQ(privkey(c["remote_funding_privkey"]).public_key(), pubkey(c["remote_funding_pubkey"]));
    EXPECT_EQ(privkey(c["local_htlc_privkey"]).public_key(), pubkey(c["local_htlcpubkey"]));
    EXPECT_EQ(privkey(c["remote_htlc_privkey"]).public_key(), pubkey(c["remote_htlcpubkey"]));
}

TEST(Bolt3Vectors, FundingOutputOfAppendixB) {
    const auto& c = vectors()["common"];
    const std::string witness_script =
        "5221023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb21030e9f7b623d2ccc7c9bd44d66d5"
        "ce21ce504c0a"
        "cf6385a132cec6d3c39fa711c152ae";
    // Either order of the keys gives the same script.
    EXPECT_EQ(hex(funding_script(pubkey(c["local_funding_pubkey"]), pubkey(c["remote_funding_pubkey"]))),
              witness_script);
    EXPECT_EQ(hex(funding_script(pubkey(c["remote_funding_pubkey"]), pubkey(c["local_funding_pubkey"]))),
              witness_script);
    // Ties the ChannelFunding used by every vector to the script checked above, so its two keys
    // were filled in correctly.
    EXPECT_EQ(hex(vector_funding().witness_script()), witness_script);

    const auto funding_tx =
        ln::bitcoin::Transaction::parse_hex(
            "0200000001adbb20ea41a8423ea937e76e8151636bf6093b70eaff942930d20576600521fd000000006b48"
            "304502210090587b6201e166ad6af0227d3036a9454223d49a1f11839c1a362184340ef0240220577f7cd5"
            "cca78719405cbf1de7414ac027f0239ef6e214c90fcaab0454d84b3b012103535b32d5eb0a6ed0982a0479"
            "bbadc9868d9836f6ba94dd5a63be16d875069184ffffffff028096980000000000220020c015c4a6be010e"
            "21657068fc2e6a9d02b27ebe4d490a25846f7237f104d1a3cd20256d29010000001600143ca33c2e4446f4"
            "a305f23c80df8ad1afdcf652f900000000")
            .value();
    // The txid is computed from the parsed bytes, so this also shows that parsing kept every
    // field. It links the outpoint in vector_funding to a real transaction.
    EXPECT_EQ(ln::bitcoin::hash_to_hex(funding_tx.txid()), c["funding_txid"].get<std::string>());
    const auto& output = funding_tx.outputs.at(c["funding_output_index"].get<std::size_t>());
    EXPECT_EQ(output.value, c["funding_amount_sat"].get<std::uint64_t>());
    // A P2WSH output holds only the hash of the witness script, so the script has to be hashed
    // before the two can be compared.
    EXPECT_EQ(output.script_pubkey, ln::bitcoin::p2wsh_script_for(unhex(witness_script)));
}

// The factor is 48 bits wide, the low end of a SHA256 over both basepoints. Checked alone, a wrong
// factor can be told apart from other faults in a commitment.
TEST(Bolt3Vectors, ObscuringFactor) {
    const auto& c = vectors()["common"];
    EXPECT_EQ(commitment_number_obscurer(pubkey(c["local_payment_basepoint"]),
                                         pubkey(c["remote_payment_basepoint"])),
              0x2bb038521914u);
}

TEST(Bolt3Vectors, StaticRemoteKeyCommitmentsAndHtlcTransactions) {
    // Without the count, an empty or shortened list would run fewer cases and still pass.
    ASSERT_EQ(vectors()["static_remotekey"].size(), 16u);
    for (const auto& test : vectors()["static_remotekey"])
        check_case(CommitmentFormat::StaticRemoteKey, test);
}

// The same checks as for static_remotekey; the format changes the outputs, the fees and the hash
// type of the peer's HTLC signatures.
TEST(Bolt3Vectors, AnchorsCommitmentsAndHtlcTransactions) {
    ASSERT_EQ(vectors()["anchors"].size(), 9u);
    for (const auto& test : vectors()["anchors"]) check_case(CommitmentFormat::Anchors, test);
}

}  // namespace
