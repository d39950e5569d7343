// The network graph on the real mainnet Rapid Gossip Sync snapshot (15 117 nodes, 69 455
// channels): reading and applying the whole snapshot, the graph's memory, its stored form, and
// route searches between random payer/payee pairs at random amounts (median and 99th percentile).
#include "bitcoin/network.hpp"
#include "gossip/graph_codec.hpp"
#include "gossip/network_graph.hpp"
#include "gossip/rgs_snapshot.hpp"
#include "routing/route_finder.hpp"

#include <benchmark/benchmark.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>

namespace {

using namespace ln;

const std::vector<std::uint8_t>& snapshot_bytes() {
    static const std::vector<std::uint8_t> data = [] {
        std::ifstream in(RGS_SNAPSHOT_FILE, std::ios::binary);
        return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in), {}};
    }();
    return data;
}

gossip::RgsSnapshot parsed_snapshot() {
    return gossip::parse_rgs_snapshot(snapshot_bytes(), bitcoin::genesis_hash(Network::Mainnet)).value();
}

const gossip::NetworkGraph& mainnet_graph() {
    static const gossip::NetworkGraph graph = [] {
        gossip::NetworkGraph built;
        built.apply(parsed_snapshot()).value();
        return built;
    }();
    return graph;
}

void BM_ReadSnapshot(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parsed_snapshot());
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

void BM_ApplySnapshotToEmptyGraph(benchmark::State& state) {
    const auto snapshot = parsed_snapshot();
    for (auto _ : state) {
        gossip::NetworkGraph graph;
        benchmark::DoNotOptimize(graph.apply(snapshot));
    }
}
BENCHMARK(BM_ApplySnapshotToEmptyGraph)->Unit(benchmark::kMillisecond);

void BM_ReadAndApplySnapshot(benchmark::State& state) {
    for (auto _ : state) {
        gossip::NetworkGraph graph;
        benchmark::DoNotOptimize(graph.apply(parsed_snapshot()));
    }
}
BENCHMARK(BM_ReadAndApplySnapshot)->Unit(benchmark::kMillisecond);

// The same snapshot again onto the full graph: the cost of an hourly refresh at its worst.
void BM_ReapplySnapshotToFullGraph(benchmark::State& state) {
    const auto snapshot = parsed_snapshot();
    for (auto _ : state) {
        auto graph = mainnet_graph();
        benchmark::DoNotOptimize(graph.apply(snapshot));
    }
}
BENCHMARK(BM_ReapplySnapshotToFullGraph)->Unit(benchmark::kMillisecond);

// Memory two ways: what the containers hold, and what the heap grew by while the graph was built.
void BM_GraphMemory(benchmark::State& state) {
    const auto snapshot = parsed_snapshot();
    for (auto _ : state) {
#if defined(__GLIBC__)
        const auto before = mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
        gossip::NetworkGraph graph;
        (void)graph.apply(snapshot);
#if defined(__GLIBC__)
        // uordblks counts the heap proper; large blocks are mapped apart and counted in hblkhd.
        state.counters["heap_MB"] =
            static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before) / 1e6;
#endif
        state.counters["container_MB"] = static_cast<double>(graph.memory_bytes()) / 1e6;
    }
}
BENCHMARK(BM_GraphMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EncodeGraph(benchmark::State& state) {
    const auto& graph = mainnet_graph();
    std::size_t size = 0;
    for (auto _ : state) size = gossip::encode_graph(graph).size();
    state.counters["blob_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_EncodeGraph)->Unit(benchmark::kMillisecond);

void BM_DecodeGraph(benchmark::State& state) {
    const auto blob = gossip::encode_graph(mainnet_graph());
    for (auto _ : state) benchmark::DoNotOptimize(gossip::decode_graph(blob, 0));
}
BENCHMARK(BM_DecodeGraph)->Unit(benchmark::kMillisecond);

// A payer that is a node of the graph, with its enabled outgoing directions as its own channels.
routing::RouteRequest request_from(const gossip::NetworkGraph& graph, gossip::NodeIndex payer,
                                   gossip::NodeIndex payee, std::uint64_t amount_msat) {
    routing::RouteRequest request;
    request.payer = graph.nodes()[payer].id;
    request.payee = graph.nodes()[payee].id;
    request.amount_msat = amount_msat;
    request.current_height = 812'960;
    for (const auto c : graph.channels_of(payer)) {
        const auto& channel = graph.channels()[c];
        const std::size_t direction = channel.node_1 == payer ? 0 : 1;
        const auto& policy = channel.policies[direction];
        if (!policy || policy->disabled) continue;
        request.first_hops.push_back({graph.nodes()[direction == 0 ? channel.node_2 : channel.node_1].id,
                                      channel.short_channel_id, policy->htlc_maximum_msat,
                                      policy->htlc_minimum_msat});
    }
    return request;
}

// Nodes that can send (an enabled outgoing direction) and receive (an enabled incoming one).
std::pair<std::vector<gossip::NodeIndex>, std::vector<gossip::NodeIndex>> senders_and_receivers(
    const gossip::NetworkGraph& graph) {
    std::vector<bool> sends(graph.nodes().size()), receives(graph.nodes().size());
    for (const auto& channel : graph.channels()) {
        for (std::size_t direction = 0; direction < 2; ++direction) {
            const auto& policy = channel.policies[direction];
            if (!policy || policy->disabled) continue;
            sends[direction == 0 ? channel.node_1 : channel.node_2] = true;
            receives[direction == 0 ? channel.node_2 : channel.node_1] = true;
        }
    }
    std::pair<std::vector<gossip::NodeIndex>, std::vector<gossip::NodeIndex>> lists;
    for (gossip::NodeIndex n = 0; n < graph.nodes().size(); ++n) {
        if (sends[n]) lists.first.push_back(n);
        if (receives[n]) lists.second.push_back(n);
    }
    return lists;
}

// The machine is shared: the time this thread ran, so that others' work does not count.
double thread_cpu_ms() {
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
#else
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

double percentile(std::vector<double> values, std::size_t percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * percent / 100)];
}

// Payers among nodes that can send, payees among nodes that can receive, amounts log-uniform
// from 1 sat to 1 000 000 sat. Each iteration is one search; the counters give the spread of
// all searches and of those that found a route (milliseconds of this thread's CPU time).
void BM_RouteSearch(benchmark::State& state) {
    const auto& graph = mainnet_graph();
    const auto [senders, receivers] = senders_and_receivers(graph);
    std::mt19937_64 random(14);
    std::uniform_int_distribution<std::size_t> pick_sender(0, senders.size() - 1),
        pick_receiver(0, receivers.size() - 1);
    std::uniform_real_distribution<double> exponent(3, 9);
    const routing::RoutingScores scores;
    std::vector<double> all, found;
    for (auto _ : state) {
        state.PauseTiming();
        const auto amount = static_cast<std::uint64_t>(std::pow(10.0, exponent(random)));
        const auto request =
            request_from(graph, senders[pick_sender(random)], receivers[pick_receiver(random)], amount);
        state.ResumeTiming();
        const double start = thread_cpu_ms();
        const auto route = routing::find_route(graph, request, scores);
        const double ms = thread_cpu_ms() - start;
        all.push_back(ms);
        if (route) found.push_back(ms);
        benchmark::DoNotOptimize(route);
    }
    state.counters["median_ms"] = percentile(all, 50);
    state.counters["p99_ms"] = percentile(all, 99);
    state.counters["found_median_ms"] = percentile(found, 50);
    state.counters["found_p99_ms"] = percentile(found, 99);
    state.counters["found_pct"] = 100.0 * static_cast<double>(found.size()) / static_cast<double>(all.size());
}
BENCHMARK(BM_RouteSearch)->Unit(benchmark::kMillisecond)->Iterations(2000);

}  // namespace
