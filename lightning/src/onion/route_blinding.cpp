/*
 * Builds blinded paths, opens one hop of such a path and sums up relay fees. Builder and reader
 * meet on the same ECDH secret: one side holds the ephemeral private key and the node id, the
 * other the node's private key and the path key. From that secret come the factor that blinds the
 * node id, the rho key that seals the hop's data and, hashed with the path key, the step to the
 * next path key. The fee aggregation is plain arithmetic and uses no keys.
 */
#include "onion/route_blinding.hpp"

#include "channel/amounts.hpp"
#include "crypto/chacha20_poly1305.hpp"

#include <array>
#include <limits>
#include <optional>

namespace ln::onion {

namespace {

// A fixed nonce holds up only while each rho key seals one message, which is why a session key
// must not serve two paths.
constexpr std::array<std::uint8_t, 12> ZERO_NONCE{};

//! SHA256(E || ss): the factor that turns one path key (public or private) into the next.
crypto::Bytes32 path_key_factor(const crypto::PublicKey& path_key, const SharedSecret& secret) {
    std::array<std::uint8_t, 33 + 32> joined{};
    std::copy(path_key.bytes().begin(), path_key.bytes().end(), joined.begin());
    std::copy(secret.begin(), secret.end(), joined.begin() + 33);
    return crypto::sha256(joined);
}

crypto::Bytes32 node_id_factor(const SharedSecret& secret) { return derive_key("blinded_node_id", secret); }

}  // namespace

// Multiplies the public key by the factor that build_blinded_path applies to the private one, so a
// relay reaches the same next path key without knowing the private key.
Result<crypto::PublicKey> next_path_key(const crypto::PublicKey& path_key, const SharedSecret& shared_secret) {
    return path_key.tweak_mul(path_key_factor(path_key, shared_secret));
}

Result<wire::BlindedPath> build_blinded_path(std::span<const BlindingHop> hops, const crypto::PrivateKey& session_key) {
    if (hops.empty()) return fail("a blinded path needs at least one hop");
    wire::BlindedPath path;
    path.first_node_id = hops.front().node_id;
    path.first_path_key = session_key.public_key();
    crypto::PrivateKey ephemeral = session_key;
    for (const auto& hop : hops) {
        // Taken before ephemeral moves on, since the factor hashes the current path key.
        const auto path_key = ephemeral.public_key();
        const SharedSecret secret = ephemeral.ecdh(hop.node_id);
        auto blinded_id = hop.node_id.tweak_mul(node_id_factor(secret));
        if (!blinded_id) return fail("cannot blind a node id: " + blinded_id.error().message);
        const auto rho = derive_key("rho", secret);
        path.path.push_back(wire::BlindedPathHop{
            *blinded_id, crypto::chacha20_poly1305_encrypt(rho, ZERO_NONCE, {}, hop.recipient_data)});
        auto next = ephemeral.tweak_mul(path_key_factor(path_key, secret));
        if (!next) return fail("cannot derive the next path key: " + next.error().message);
        ephemeral = std::move(*next);
    }
    return path;
}

// Multiplying the private key by the factor that build_blinded_path applied to the node id keeps
// the two a pair, so the result matches the blinded id in the path.
Result<crypto::PrivateKey> blinded_node_key(const crypto::PrivateKey& node_key, const crypto::PublicKey& path_key) {
    return node_key.tweak_mul(node_id_factor(node_key.ecdh(path_key)));
}

Result<UnblindedHop> read_blinded_hop(const crypto::PrivateKey& node_key, const crypto::PublicKey& path_key,
                                      crypto::ByteView encrypted_recipient_data) {
    const SharedSecret secret = node_key.ecdh(path_key);
    auto plain = crypto::chacha20_poly1305_decrypt(derive_key("rho", secret), ZERO_NONCE, {}, encrypted_recipient_data);
    if (!plain) return fail("encrypted_recipient_data does not decrypt with our key");
    auto data = wire::EncryptedDataTlv::decode(*plain);
    if (!data) return fail("encrypted_recipient_data: " + data.error().message);
    UnblindedHop hop{std::move(*data), path_key, secret};
    if (hop.data.next_path_key_override) {
        hop.next_path_key = hop.data.next_path_key_override->path_key;
    } else {
        auto next = next_path_key(path_key, secret);
        if (!next) return fail("cannot derive the next path key: " + next.error().message);
        hop.next_path_key = *next;
    }
    return hop;
}

Result<wire::BlindedPayinfo> aggregate_payinfo(std::span<const RelayTerms> relays,
                                               std::uint16_t min_final_cltv_expiry_delta,
                                               std::uint64_t htlc_minimum_msat, std::uint64_t htlc_maximum_msat) {
    using channel::checked_add;
    using channel::checked_mul;
    constexpr std::uint64_t MILLION = 1'000'000;
    constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
    // Each hop's fee is charged on what it forwards, which already carries every later hop's
    // fee, so the totals are folded from the recipient's end, rounding up at each hop.
    std::optional<std::uint64_t> base = 0, proportional = 0;
    // Summed in 64 bits so that 16-bit deltas do not wrap, then checked once after the loop; with
    // no relays this value stands alone and both fees are zero.
    std::uint64_t cltv = min_final_cltv_expiry_delta;
    for (auto it = relays.rbegin(); it != relays.rend(); ++it) {
        const std::uint64_t hop_base = it->fee_base_msat, hop_rate = it->fee_proportional_millionths;
        // Take two relays, each charging base 1000 and rate 100. The first round gives 1000 and
        // 100. The second gives (1000 * 1000000 + 1000 * 1000100) / 1000000 = 2000.1, rounded up
        // to 2001, and a rate of 200.01, rounded up to 201.
        const auto scaled_base = checked_mul(*base, MILLION + hop_rate);
        const auto base_sum = scaled_base ? checked_add(hop_base * MILLION, *scaled_base) : std::nullopt;
        base = base_sum ? checked_add(*base_sum, MILLION - 1) : std::nullopt;
        // The plain sum cannot overflow, as both parts fit 32 bits: the check further down holds
        // the running total to that in every round.
        const auto rate_sum = checked_mul(*proportional + hop_rate, MILLION);
        const auto rate_product = checked_mul(*proportional, hop_rate);
        const auto rate_total = rate_sum && rate_product ? checked_add(*rate_sum, *rate_product) : std::nullopt;
        proportional = rate_total ? checked_add(*rate_total, MILLION - 1) : std::nullopt;
        if (!base || !proportional) return fail("the path's fees do not fit a payinfo");
        *base /= MILLION;
        *proportional /= MILLION;
        // Totals never shrink toward the payer, so one that is too big now would still be too big
        // at the end.
        if (*base > U32_MAX || *proportional > U32_MAX) return fail("the path's fees do not fit a payinfo");
        cltv += it->cltv_expiry_delta;
    }
    if (cltv > std::numeric_limits<std::uint16_t>::max()) return fail("the path's CLTV delta does not fit a payinfo");
    wire::BlindedPayinfo payinfo;
    payinfo.fee_base_msat = static_cast<std::uint32_t>(*base);
    payinfo.fee_proportional_millionths = static_cast<std::uint32_t>(*proportional);
    payinfo.cltv_expiry_delta = static_cast<std::uint16_t>(cltv);
    payinfo.htlc_minimum_msat = htlc_minimum_msat;
    payinfo.htlc_maximum_msat = htlc_maximum_msat;
    return payinfo;
}

}  // namespace ln::onion
