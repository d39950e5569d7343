// The signatures of invoice requests and invoices: a Merkle tree over the TLV records (each
// paired with a nonce leaf), hashed with BIP 340 tagged hashes and signed with BIP 340.
#pragma once

#include "crypto/schnorr.hpp"
#include "wire/codec.hpp"
#include "wire/tlv.hpp"

#include <string_view>

namespace ln::offers {

//! Types 240 to 1000 hold signatures: they stay out of the tree they sign.
bool is_signature_type(std::uint64_t type);

//! SHA256(SHA256(tag) || SHA256(tag) || message).
crypto::Bytes32 tagged_hash(crypto::ByteView tag, crypto::ByteView message);

//! The root over every record of `records` (in stream order) that is not a signature. Fails
//! when there is none to build a tree from.
Result<crypto::Bytes32> merkle_root(std::span<const wire::TlvRecord> records);

//! What the `field` signature of the stream `message` signs: the tagged hash of the root under
//! "lightning" || message || field.
crypto::Bytes32 signature_digest(std::string_view message, std::string_view field, const crypto::Bytes32& root);

//! The `signature` of a stream named `message` over `stream` (its own signature records left
//! out of the tree).
Result<crypto::SchnorrSignature> sign_stream(crypto::ByteView stream, std::string_view message,
                                             const crypto::PrivateKey& key);

//! A generated record (an invoice request or an invoice) as its signed stream: encoded without a
//! signature, signed as the stream `message`, and encoded again with `key`'s signature in it.
template <class Record>
Result<std::vector<std::uint8_t>> signed_stream(Record record, std::string_view message,
                                                const crypto::PrivateKey& key) {
    record.signature.reset();
    wire::Writer unsigned_stream;
    if (auto ok = record.encode(unsigned_stream); !ok) return std::unexpected(ok.error());
    auto signature = sign_stream(unsigned_stream.data(), message, key);
    if (!signature) return std::unexpected(signature.error());
    record.signature = typename Record::Signature{*signature};
    wire::Writer out;
    if (auto ok = record.encode(out); !ok) return std::unexpected(ok.error());
    return out.data();
}

//! Whether `signature` is `key`'s `signature` over the records of a stream named `message`.
bool verify_stream(std::span<const wire::TlvRecord> records, std::string_view message, const crypto::PublicKey& key,
                   const crypto::SchnorrSignature& signature);

//! The record's bytes as the stream carries them: type, length, value (all minimal BigSize).
std::vector<std::uint8_t> record_bytes(const wire::TlvRecord& record);

}  // namespace ln::offers
