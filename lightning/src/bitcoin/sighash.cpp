/*
 * Computes the digest that a version 0 segwit input signs and builds the P2WPKH witness from it.
 * Hashes over the prevouts, sequences and outputs are each filled or left zero according to the
 * hash type, then placed in one fixed-order preimage with the signed input's own fields.
 * sign_p2wpkh_input derives the script code from the key, gets the digest, and touches the
 * transaction only once that has succeeded.
 */
#include "bitcoin/sighash.hpp"

#include "encoding/byte_writer.hpp"

namespace ln::bitcoin {

Result<crypto::Bytes32> segwit_v0_sighash(const Transaction& tx, std::size_t input_index,
                                          crypto::ByteView script_code, std::uint64_t amount,
                                          std::uint32_t sighash_type) {
    if (input_index >= tx.inputs.size()) return fail("input index out of range");
    // Only the 0x80 bit is cleared, so other stray bits stay in base: 0x81 becomes 0x01 and
    // passes, while 0x41 stays 0x41 and is refused.
    const std::uint32_t base = sighash_type & ~std::uint32_t{SIGHASH_ANYONECANPAY};
    if (base != SIGHASH_ALL && base != SIGHASH_NONE && base != SIGHASH_SINGLE) {
        return fail("unsupported signature hash type");
    }
    const bool anyone_can_pay = (sighash_type & SIGHASH_ANYONECANPAY) != 0;
    const crypto::Bytes32 zero{};

    crypto::Bytes32 hash_prevouts = zero;
    if (!anyone_can_pay) {
        ByteWriter w;
        for (const auto& in : tx.inputs) {
            w.write_bytes(in.prevout.txid);
            w.write_u32_le(in.prevout.index);
        }
        hash_prevouts = crypto::sha256d(w.bytes());
    }

    crypto::Bytes32 hash_sequence = zero;
    // NONE and SINGLE leave the other inputs' sequences open to change. The signed input's own
    // sequence still enters the preimage below.
    if (!anyone_can_pay && base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        ByteWriter w;
        for (const auto& in : tx.inputs) w.write_u32_le(in.sequence);
        hash_sequence = crypto::sha256d(w.bytes());
    }

    crypto::Bytes32 hash_outputs = zero;
    if (base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        ByteWriter w;
        for (const auto& out : tx.outputs) {
            w.write_u64_le(out.value);
            w.write_var_bytes(out.script_pubkey);
        }
        hash_outputs = crypto::sha256d(w.bytes());
    } else if (base == SIGHASH_SINGLE && input_index < tx.outputs.size()) {
        // SINGLE commits to the output at the signed input's index. With 3 inputs and 2 outputs,
        // input 2 has no partner and the hash stays zero, as BIP 143 defines, instead of failing.
        ByteWriter w;
        w.write_u64_le(tx.outputs[input_index].value);
        w.write_var_bytes(tx.outputs[input_index].script_pubkey);
        hash_outputs = crypto::sha256d(w.bytes());
    }

    const auto& input = tx.inputs[input_index];
    ByteWriter preimage;
    preimage.write_u32_le(tx.version);
    preimage.write_bytes(hash_prevouts);
    preimage.write_bytes(hash_sequence);
    preimage.write_bytes(input.prevout.txid);
    preimage.write_u32_le(input.prevout.index);
    preimage.write_var_bytes(script_code);
    preimage.write_u64_le(amount);
    preimage.write_u32_le(input.sequence);
    preimage.write_bytes(hash_outputs);
    preimage.write_u32_le(tx.lock_time);
    preimage.write_u32_le(sighash_type);
    return crypto::sha256d(preimage.bytes());
}

std::vector<std::uint8_t> sign_with_hash_type(const crypto::PrivateKey& key, const crypto::Bytes32& digest,
                                              std::uint8_t sighash_type) {
    auto der = crypto::signature_to_der(key.sign(digest));
    der.push_back(sighash_type);
    return der;
}

Result<void> sign_p2wpkh_input(Transaction& tx, std::size_t input_index, const crypto::PrivateKey& key,
                               std::uint64_t amount, std::uint32_t sighash_type) {
    const auto public_key = key.public_key();
    const auto script_code = p2pkh_script(crypto::hash160(public_key.bytes()));
    auto digest = segwit_v0_sighash(tx, input_index, script_code, amount, sighash_type);
    if (!digest) return std::unexpected(digest.error());
    // The digest step has already limited the type to at most 0x83 and the index to an existing
    // input, so neither the narrowing nor the access below needs a check.
    auto signature = sign_with_hash_type(key, *digest, static_cast<std::uint8_t>(sighash_type));
    tx.inputs[input_index].witness = {std::move(signature),
                                      std::vector<std::uint8_t>(public_key.bytes().begin(), public_key.bytes().end())};
    return {};
}

}  // namespace ln::bitcoin
