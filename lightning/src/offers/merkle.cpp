/*
 * Computes and checks signatures over TLV streams. Each record that is not a signature becomes a
 * leaf hash joined with a nonce hash, and these nodes are folded into one root. The root is hashed
 * again under a tag naming the stream, and that digest is signed or verified. Signing and
 * verifying share merkle_root and signature_digest, so a change to either breaks agreement with
 * other BOLT 12 software.
 */
#include "offers/merkle.hpp"

#include <algorithm>
#include <string>

namespace ln::offers {

namespace {

crypto::Bytes32 branch(const crypto::Bytes32& a, const crypto::Bytes32& b) {
    // Smaller first, so a proof needs no left/right flags.
    const auto& lesser = std::ranges::lexicographical_compare(a, b) ? a : b;
    // Compares addresses, not contents: when both hashes are equal, `lesser` is b and this still
    // picks a.
    const auto& greater = &lesser == &a ? b : a;
    std::array<std::uint8_t, 64> joined{};
    std::copy(lesser.begin(), lesser.end(), joined.begin());
    std::copy(greater.begin(), greater.end(), joined.begin() + 32);
    return tagged_hash(crypto::as_bytes("LnBranch"), joined);
}

}  // namespace

bool is_signature_type(std::uint64_t type) { return type >= 240 && type <= 1000; }

crypto::Bytes32 tagged_hash(crypto::ByteView tag, crypto::ByteView message) {
    const auto tag_hash = crypto::sha256(tag);
    std::vector<std::uint8_t> data;
    data.reserve(64 + message.size());
    data.insert(data.end(), tag_hash.begin(), tag_hash.end());
    data.insert(data.end(), tag_hash.begin(), tag_hash.end());
    data.insert(data.end(), message.begin(), message.end());
    return crypto::sha256(data);
}

// Rebuilds the record from its parts: type 10 with a three-byte value gives 0x0a, 0x03 and then
// the value.
std::vector<std::uint8_t> record_bytes(const wire::TlvRecord& record) {
    wire::Writer w;
    w.bigsize(record.type);
    w.bigsize(record.value.size());
    w.bytes(record.value);
    return w.take();
}

Result<crypto::Bytes32> merkle_root(std::span<const wire::TlvRecord> records) {
    std::vector<crypto::Bytes32> nodes;
    std::vector<std::uint8_t> nonce_tag;
    for (const auto& record : records) {
        if (is_signature_type(record.type)) continue;
        const auto bytes = record_bytes(record);
        // Runs for the first record that is not a signature. The whole record goes into the tag,
        // so every nonce in the tree depends on it; the record's type then sets the nonces apart.
        if (nonce_tag.empty()) {
            const auto name = crypto::as_bytes("LnNonce");
            nonce_tag.assign(name.begin(), name.end());
            nonce_tag.insert(nonce_tag.end(), bytes.begin(), bytes.end());
        }
        const auto leaf = tagged_hash(crypto::as_bytes("LnLeaf"), bytes);
        const auto nonce = tagged_hash(nonce_tag, wire::encode_bigsize(record.type));
        nodes.push_back(branch(leaf, nonce));
    }
    if (nodes.empty()) return fail("nothing to sign: the stream has no records");
    // Pairs at distance 1, then 2, 4, ...: an odd node out waits for the next level, so the
    // deepest part of the tree is under the lowest types.
    for (std::size_t step = 1; step < nodes.size(); step *= 2)
        for (std::size_t i = 0; i + step < nodes.size(); i += 2 * step) nodes[i] = branch(nodes[i], nodes[i + step]);
    // Each join is stored at its lower index, so the root ends up at index 0. With five nodes,
    // step 1 joins 0 with 1 and 2 with 3, step 2 joins 0 with 2, and step 4 joins 0 with 4. A
    // single node is its own root.
    return nodes.front();
}

crypto::Bytes32 signature_digest(std::string_view message, std::string_view field, const crypto::Bytes32& root) {
    // The parts are joined without separators: an invoice's tag is "lightninginvoicesignature".
    const std::string tag = "lightning" + std::string(message) + std::string(field);
    return tagged_hash(crypto::as_bytes(tag), root);
}

Result<crypto::SchnorrSignature> sign_stream(crypto::ByteView stream, std::string_view message,
                                             const crypto::PrivateKey& key) {
    auto records = wire::read_tlv_stream(stream, [](std::uint64_t) { return true; });
    if (!records) return std::unexpected(records.error());
    auto root = merkle_root(*records);
    if (!root) return std::unexpected(root.error());
    return crypto::schnorr_sign(key, signature_digest(message, "signature", *root));
}

bool verify_stream(std::span<const wire::TlvRecord> records, std::string_view message, const crypto::PublicKey& key,
                   const crypto::SchnorrSignature& signature) {
    auto root = merkle_root(records);
    // A stream with no records to hash has no root and counts as not verified.
    return root && crypto::schnorr_verify(key, signature_digest(message, "signature", *root), signature);
}

}  // namespace ln::offers
