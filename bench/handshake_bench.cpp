// BOLT 8 handshakes: the secp256k1 work a handshake cannot avoid (six ECDH operations and two
// ephemeral keys across both sides), the full handshake in memory, and handshakes per second
// against our listener over loopback (TCP connect, three acts, and the listener's init).
#include "peer/peer_service.hpp"
#include "transport/handshake.hpp"

#include <asio.hpp>
#include <benchmark/benchmark.h>

namespace {

using ln::crypto::PrivateKey;

void BM_HandshakeEcdhFloor(benchmark::State& state) {
    auto a = PrivateKey::generate(), b = PrivateKey::generate();
    auto a_pub = a.public_key(), b_pub = b.public_key();
    for (auto _ : state) {
        auto e1 = PrivateKey::generate();
        auto e2 = PrivateKey::generate();
        auto e1_pub = e1.public_key(), e2_pub = e2.public_key();
        benchmark::DoNotOptimize(e1.ecdh(b_pub));   // es, initiator
        benchmark::DoNotOptimize(b.ecdh(e1_pub));   // es, responder
        benchmark::DoNotOptimize(e1.ecdh(e2_pub));  // ee, initiator
        benchmark::DoNotOptimize(e2.ecdh(e1_pub));  // ee, responder
        benchmark::DoNotOptimize(a.ecdh(e2_pub));   // se, initiator
        benchmark::DoNotOptimize(e2.ecdh(a_pub));  // se, responder (a's key from act three)
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeEcdhFloor);

void BM_HandshakeInMemory(benchmark::State& state) {
    // Static keys are prepared once, as the peer manager does.
    ln::transport::StaticKey a(PrivateKey::generate()), b(PrivateKey::generate());
    for (auto _ : state) {
        ln::transport::InitiatorHandshake initiator(a, b.public_key);
        ln::transport::ResponderHandshake responder(b);
        auto act_two = responder.read_act_one(initiator.act_one());
        auto done = initiator.read_act_two(*act_two);
        benchmark::DoNotOptimize(responder.read_act_three(done->act_three));
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeInMemory);

void BM_HandshakeLoopback(benchmark::State& state) {
    ln::peer::PeerConfig config;
    config.node_key = PrivateKey::generate();
    ln::peer::PeerService node(config, nullptr);
    if (!node.start({"127.0.0.1:0"})) {
        state.SkipWithError("cannot listen");
        return;
    }
    auto endpoint = node.local_endpoints().at(0);
    ln::transport::StaticKey ours(PrivateKey::generate());
    asio::io_context io;
    for (auto _ : state) {
        asio::ip::tcp::socket socket(io);
        socket.connect(endpoint);
        ln::transport::InitiatorHandshake hs(ours, node.node_id());
        asio::write(socket, asio::buffer(hs.act_one()));
        std::vector<std::uint8_t> act_two(ln::transport::ACT_TWO_SIZE);
        asio::read(socket, asio::buffer(act_two));
        auto done = hs.read_act_two(act_two);
        asio::write(socket, asio::buffer(done->act_three));
        // The listener's init arrives once it has checked act three.
        std::vector<std::uint8_t> header(ln::transport::LENGTH_HEADER_SIZE);
        asio::read(socket, asio::buffer(header));
        if (!done->session.decrypt_length(header)) state.SkipWithError("bad frame");
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeLoopback)->UseRealTime();

}  // namespace
