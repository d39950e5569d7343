// BOLT 4 onions: building a 1-hop and a 20-hop onion and peeling one layer, beside their floors:
// the secp256k1 work per hop (ECDH, the ephemeral public key, blinding it for the next hop) and
// the symmetric work per layer (a 2600-byte ChaCha20 stream and the HMAC over 1300 + 32 bytes).
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace ln::onion;
using ln::crypto::PrivateKey;

const std::vector<std::uint8_t> PAYMENT_HASH(32, 0x42);

PrivateKey key(std::uint8_t byte) {
    return PrivateKey::from_bytes(std::vector<std::uint8_t>(32, byte)).value();
}

//! Forwarding payloads for every hop but the last, which gets a final one with payment_data.
std::vector<OnionHop> route(std::size_t length) {
    std::vector<OnionHop> hops;
    for (std::size_t i = 0; i + 1 < length; ++i)
        hops.push_back({key(static_cast<std::uint8_t>(0x10 + i)).public_key(),
                        encode_hop_payload(ForwardPayload{1'000'000 + i, 800'000, 0x0c350000010000 + i})});
    FinalPayload final_payload;
    final_payload.amt_to_forward = 1'000'000;
    final_payload.outgoing_cltv_value = 800'000;
    final_payload.payment_data = PaymentData{{}, 1'000'000};
    hops.push_back(
        {key(static_cast<std::uint8_t>(0x10 + length - 1)).public_key(), encode_hop_payload(final_payload)});
    return hops;
}

void BM_BuildOnion(benchmark::State& state) {
    const auto hops = route(static_cast<std::size_t>(state.range(0)));
    const auto session_key = key(0x77);
    for (auto _ : state) benchmark::DoNotOptimize(build_onion(hops, session_key, PAYMENT_HASH));
}
BENCHMARK(BM_BuildOnion)->Arg(1)->Arg(20);

void BM_PeelOneLayer(benchmark::State& state) {
    const auto packet = build_onion(route(20), key(0x77), PAYMENT_HASH).value().packet;
    const auto node_key = key(0x10);
    for (auto _ : state) benchmark::DoNotOptimize(peel_onion(OnionView(packet), node_key, PAYMENT_HASH));
}
BENCHMARK(BM_PeelOneLayer);

// What the builder cannot avoid per hop, and what a peeling node cannot avoid (ECDH, then the
// next ephemeral key as a public-key multiplication).
void BM_FloorEcdhPerBuiltHop(benchmark::State& state) {
    const auto node = key(0x10).public_key();
    const auto ephemeral = key(0x77);
    const ln::crypto::Bytes32 factor{0x01, 0x02, 0x03};
    for (auto _ : state) {
        const auto secret = ephemeral.ecdh(node);
        benchmark::DoNotOptimize(secret);
        benchmark::DoNotOptimize(ephemeral.public_key());
        benchmark::DoNotOptimize(ephemeral.tweak_mul(factor));
    }
}
BENCHMARK(BM_FloorEcdhPerBuiltHop);

void BM_FloorEcdhPerPeel(benchmark::State& state) {
    const auto node_key = key(0x10);
    const auto ephemeral = key(0x77).public_key();
    const ln::crypto::Bytes32 factor{0x01, 0x02, 0x03};
    for (auto _ : state) {
        benchmark::DoNotOptimize(node_key.ecdh(ephemeral));
        benchmark::DoNotOptimize(ephemeral.tweak_mul(factor));
    }
}
BENCHMARK(BM_FloorEcdhPerPeel);

void BM_FloorSymmetricPerPeel(benchmark::State& state) {
    const SharedSecret secret{0x05};
    std::vector<std::uint8_t> covered(HOP_PAYLOADS_SIZE + 32, 0x33);
    std::vector<std::uint8_t> unwrapped(2 * HOP_PAYLOADS_SIZE, 0x44);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ln::crypto::hmac_sha256(derive_key("mu", secret), covered));
        apply_cipher_stream(derive_key("rho", secret), unwrapped);
        benchmark::DoNotOptimize(unwrapped.data());
    }
}
BENCHMARK(BM_FloorSymmetricPerPeel);

}  // namespace
