// The cost of moving a channel forward: one full round of the commitment dance between two
// in-memory channels (update_fee, then commitment_signed and revoke_and_ack each way), the
// signatures and checks such a round cannot do without (its floor), and storing one channel
// state in the node store with its fsync.
#include "../lightning/tests/channel/channel_pair.hpp"

#include "channel/tx_signatures.hpp"
#include "store/node_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace ln::channel;
using namespace ln::channel::test;

ChannelPair opened_pair() {
    ChannelPair pair([](const std::string& problem) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    });
    pair.open(1'000'000, 100'000'000);
    return pair;
}

void BM_CommitmentRound(benchmark::State& state) {
    ChannelPair pair = opened_pair();
    std::uint32_t rate = 1'000;
    for (auto _ : state) {
        rate = rate == 1'000 ? 1'001 : 1'000;
        pair.alice.apply(propose_fee(pair.alice.state, pair.alice.ctx(), rate).value());
        pair.settle();
    }
    if (pair.bob.state.local.feerate_per_kw != rate) state.SkipWithError("the round did not complete");
}
BENCHMARK(BM_CommitmentRound)->Unit(benchmark::kMicrosecond);

// What a round must do at least: each side signs the other's commitment and checks the
// signature on its own, and each revocation derives a secret and checks it against its point.
void BM_CommitmentRoundFloor(benchmark::State& state) {
    ChannelPair pair = opened_pair();
    const auto& a = pair.alice;
    auto spec = commitment_spec(a.state, a.keys, a.state.local, Party::Local).value();
    auto tx = build_commitment_tx(spec).value();
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            auto signature = sign_funding_spend(tx.tx, spec.funding, a.keys.funding_key()).value();
            benchmark::DoNotOptimize(verify_funding_spend(tx.tx, spec.funding, spec.funding.holder_key, signature));
            auto secret = a.keys.per_commitment_secret(5).value();
            benchmark::DoNotOptimize(per_commitment_point(secret).value());
        }
    }
}
BENCHMARK(BM_CommitmentRoundFloor)->Unit(benchmark::kMicrosecond);

void BM_PersistChannelUpdate(benchmark::State& state) {
    ChannelPair pair = opened_pair();
    const auto dir = std::filesystem::temp_directory_path() / ("korvalt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto store = ln::store::NodeStore::open(dir).value();
    ln::store::ChannelRecord record;
    const auto& s = pair.alice.state;
    record.user_channel_id.assign(s.user_channel_id.begin(), s.user_channel_id.end());
    record.channel_id.assign(s.channel_id.begin(), s.channel_id.end());
    record.peer.assign(s.peer.bytes().begin(), s.peer.bytes().end());
    for (auto _ : state) {
        const auto bytes = serialize_state(s);
        record.state.assign(bytes.begin(), bytes.end());
        if (!store.save_channel(record)) state.SkipWithError("the store refused the channel");
    }
    state.counters["state_bytes"] = static_cast<double>(record.state.size());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PersistChannelUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
