// Signature hashes of segwit version 0 inputs (BIP 143) and signing of P2WPKH inputs.
#pragma once

#include "bitcoin/transaction.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <vector>

namespace ln::bitcoin {

enum SigHashType : std::uint32_t {
    SIGHASH_ALL = 0x01,
    SIGHASH_NONE = 0x02,
    SIGHASH_SINGLE = 0x03,
    SIGHASH_ANYONECANPAY = 0x80,
};

//! The BIP 143 digest that signs input `input_index`, which spends `amount` satoshis locked by
//! a script whose scriptCode is `script_code` (for P2WPKH: the P2PKH script of the key hash;
//! for P2WSH: the witness script). Fails for an index out of range or a hash type whose base
//! is not ALL, NONE or SINGLE, optionally with ANYONECANPAY.
Result<crypto::Bytes32> segwit_v0_sighash(const Transaction& tx, std::size_t input_index,
                                          crypto::ByteView script_code, std::uint64_t amount,
                                          std::uint32_t sighash_type = SIGHASH_ALL);

//! A DER signature with the hash type byte appended, as a witness or scriptSig carries it
//! (low-S, RFC 6979 nonce).
std::vector<std::uint8_t> sign_with_hash_type(const crypto::PrivateKey& key, const crypto::Bytes32& digest,
                                              std::uint8_t sighash_type);

//! Signs input `input_index` as a P2WPKH spend of `amount` satoshis by `key` and sets its
//! witness to [signature, compressed public key] (the script_sig is left empty). Fails as
//! segwit_v0_sighash does.
Result<void> sign_p2wpkh_input(Transaction& tx, std::size_t input_index, const crypto::PrivateKey& key,
                               std::uint64_t amount, std::uint32_t sighash_type = SIGHASH_ALL);

}  // namespace ln::bitcoin
