/*
 * Signs and checks input 0 of the channel's transactions and builds the witness that lets that
 * input spend. The funding and HTLC functions pick the script, amount and hash type, then share
 * one signing and one verifying helper, so both sides hash the same data. Signatures stay compact
 * until a witness is built; only there do they become DER with the hash type appended. The witness
 * functions do not verify the signatures they are given, so a caller checks the counterparty's
 * first.
 */
#include "channel/tx_signatures.hpp"

#include "bitcoin/sighash.hpp"

namespace ln::channel {
namespace {

// Script signatures are DER followed by one hash type byte. That byte must equal the type used for
// the digest, or the signature checks against a different hash.
std::vector<std::uint8_t> with_hash_type(const crypto::CompactSignature& signature,
                                         std::uint8_t sighash_type) {
    auto der = crypto::signature_to_der(signature);
    der.push_back(sighash_type);
    return der;
}

Result<crypto::CompactSignature> sign_input(const bitcoin::Transaction& tx,
                                            const bitcoin::Script& witness_script, std::uint64_t amount_sat,
                                            std::uint8_t sighash_type, const crypto::PrivateKey& key) {
    // The segwit v0 digest commits to the amount being spent, so a wrong amount_sat gives a
    // signature that does not verify on the chain.
    auto digest = bitcoin::segwit_v0_sighash(tx, 0, witness_script, amount_sat, sighash_type);
    if (!digest) return std::unexpected(digest.error());
    return key.sign(*digest);
}

bool verify_input(const bitcoin::Transaction& tx, const bitcoin::Script& witness_script,
                  std::uint64_t amount_sat, std::uint8_t sighash_type, const crypto::PublicKey& key,
                  const crypto::CompactSignature& signature) {
    auto digest = bitcoin::segwit_v0_sighash(tx, 0, witness_script, amount_sat, sighash_type);
    // A digest that cannot be computed counts as a bad signature, so callers see false and no
    // separate error.
    return digest && crypto::verify(key, *digest, signature, /*strict_low_s=*/true);
}

}  // namespace

Result<crypto::CompactSignature> sign_funding_spend(const bitcoin::Transaction& tx,
                                                    const ChannelFunding& funding,
                                                    const crypto::PrivateKey& funding_key) {
    return sign_input(tx, funding.witness_script(), funding.amount_sat, bitcoin::SIGHASH_ALL, funding_key);
}

bool verify_funding_spend(const bitcoin::Transaction& tx, const ChannelFunding& funding,
                          const crypto::PublicKey& signer, const crypto::CompactSignature& signature) {
    return verify_input(tx, funding.witness_script(), funding.amount_sat, bitcoin::SIGHASH_ALL, signer,
                        signature);
}

Result<void> add_funding_witness(bitcoin::Transaction& tx, const ChannelFunding& funding,
                                 const crypto::CompactSignature& holder_signature,
                                 const crypto::CompactSignature& counterparty_signature) {
    if (tx.inputs.size() != 1) return fail("a funding spend has exactly one input");
    auto holder = with_hash_type(holder_signature, bitcoin::SIGHASH_ALL);
    auto counterparty = with_hash_type(counterparty_signature, bitcoin::SIGHASH_ALL);
    // The multisig check matches signatures to keys in script order, so the signature for the
    // lexicographically lesser key goes first. With a holder key starting 02 and a counterparty
    // key starting 03, the holder's comes first.
    const bool holder_first = funding.holder_key.bytes() < funding.counterparty_key.bytes();
    const auto script = funding.witness_script();
    // The leading empty element is the extra item OP_CHECKMULTISIG pops; policy requires it to be
    // empty.
    tx.inputs[0].witness = {{},
                            holder_first ? std::move(holder) : std::move(counterparty),
                            holder_first ? std::move(counterparty) : std::move(holder),
                            {script.begin(), script.end()}};
    return {};
}

std::uint8_t htlc_sighash_type(CommitmentFormat format, Side signer) {
    if (format == CommitmentFormat::Anchors && signer == Side::Counterparty) {
        // 0x03 | 0x80 = 0x83: it commits to this input and the output at the same index only, so
        // inputs and outputs added later leave the signature valid.
        return bitcoin::SIGHASH_SINGLE | bitcoin::SIGHASH_ANYONECANPAY;
    }
    return bitcoin::SIGHASH_ALL;
}

Result<crypto::CompactSignature> sign_htlc_tx(const HtlcTx& htlc_tx, CommitmentFormat format, Side signer,
                                              const crypto::PrivateKey& htlc_key) {
    return sign_input(htlc_tx.tx, htlc_tx.input_witness_script, htlc_tx.input_amount_sat,
                      htlc_sighash_type(format, signer), htlc_key);
}

bool verify_htlc_tx(const HtlcTx& htlc_tx, CommitmentFormat format, Side signer,
                    const crypto::PublicKey& htlc_key, const crypto::CompactSignature& signature) {
    // Here signer is the party whose key made the signature, and it selects the hash type. Passing
    // the wrong side on an anchor channel makes a good signature fail.
    return verify_input(htlc_tx.tx, htlc_tx.input_witness_script, htlc_tx.input_amount_sat,
                        htlc_sighash_type(format, signer), htlc_key, signature);
}

// Every check runs before the witness is assigned, so a failure leaves the transaction unchanged.
Result<void> add_htlc_witness(HtlcTx& htlc_tx, CommitmentFormat format,
                              const crypto::CompactSignature& counterparty_signature,
                              const crypto::CompactSignature& holder_signature,
                              const std::optional<crypto::Bytes32>& payment_preimage) {
    // Anchor channels may add fee inputs after the first; the HTLC input is always input 0.
    if (htlc_tx.tx.inputs.empty()) return fail("an HTLC transaction spends its HTLC output as input 0");
    if (htlc_tx.tx.inputs.size() > 1 && format != CommitmentFormat::Anchors)
        return fail("an HTLC transaction has exactly one input");
    // A received HTLC is claimed by revealing the preimage; the other direction is taken back by
    // timeout.
    const bool success = htlc_tx.direction == HtlcDirection::Received;
    if (success && !payment_preimage) return fail("an HTLC-success transaction needs the payment preimage");
    if (!success && payment_preimage) return fail("an HTLC-timeout transaction takes no preimage");
    // A wrong preimage would make a transaction the chain refuses, found out only when it counts.
    if (payment_preimage && crypto::sha256(*payment_preimage) != htlc_tx.payment_hash) {
        return fail("the preimage does not match the HTLC's payment hash");
    }
    // Stays empty for a timeout but still fills its slot, so the witness has five elements either
    // way.
    std::vector<std::uint8_t> third;
    if (payment_preimage) third.assign(payment_preimage->begin(), payment_preimage->end());
    const auto& script = htlc_tx.input_witness_script;
    htlc_tx.tx.inputs[0].witness = {
        {},
        with_hash_type(counterparty_signature, htlc_sighash_type(format, Side::Counterparty)),
        with_hash_type(holder_signature, htlc_sighash_type(format, Side::Holder)),
        std::move(third),
        {script.begin(), script.end()}};
    return {};
}

}  // namespace ln::channel
