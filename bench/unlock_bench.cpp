// Unlock to a running node on the regtest chain, no peers: the worker's Start as the window sends
// it, timed from the command to the Running snapshot, and the same start taken apart step by step
// (settings, seed vault with its key derivation, phrase check, node build, node start, first
// snapshot refresh). The first round opens a new node store; the later ones reopen it.
// Needs a running chain (tools/regtest/bench-unlock starts one and runs this).
//   bench_unlock ESPLORA_URL [ROUNDS]
#include "bitcoin/bip39.hpp"
#include "lightning/node.hpp"
#include "node_manager/ln_node_api.hpp"
#include "node_manager/node_worker.hpp"
#include "node_manager/worker_clock.hpp"
#include "storage/seed_vault.hpp"
#include "storage/wallet_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* PASSWORD = "correct horse battery staple";

//! Time that stands still: the worker's timers fire once at creation and not during the round.
class FrozenClock final : public korvalt::WorkerClock {
public:
    TimePoint now() const override { return at_; }
    korvalt::UtcTime utc_now() const override { return {}; }

private:
    TimePoint at_ = std::chrono::steady_clock::now();
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class T>
T must(T result, const char* what) {
    if (!result) {
        std::cerr << what << " failed\n";
        std::exit(1);
    }
    return result;
}

//! Start → Running through the worker, as the window does it. Returns milliseconds.
double worker_unlock(const std::filesystem::path& data_dir) {
    using namespace korvalt;
    auto [command_tx, command_rx] = make_queue<NodeCommand>();
    auto [event_tx, event_rx] = make_queue<NodeEvent>();
    NodeWorker worker(WorkerSetup{
        .commands = std::move(command_rx),
        .events = std::move(event_tx),
        .data_dir = data_dir,
        .launcher = make_ln_node_launcher(),
        .price_url = "http://127.0.0.1:9/",  // the price fetch after Running is not part of unlocking
        .wake = {},
        .clock = std::make_shared<FrozenClock>(),
    });
    while (worker.run_one()) {
    }
    while (event_rx.try_receive()) {
    }
    const auto start = Clock::now();
    command_tx.send(NodeCommand::Start{ln::SecureString(std::string_view(PASSWORD))});
    double running_at = -1;
    while (running_at < 0 && worker.run_one()) {
        while (auto event = event_rx.try_receive()) {
            if (auto* s = event->get_if<NodeEvent::Snapshot>(); s && s->snapshot.status == NodeStatus::running())
                running_at = ms_since(start);
        }
    }
    command_tx.send(NodeCommand::Stop{});
    while (worker.run_one()) {
    }
    if (running_at < 0) {
        std::cerr << "the node did not reach Running\n";
        std::exit(1);
    }
    return running_at;
}

//! The same start, step by step, with the library called directly.
std::map<std::string, double> unlock_steps(const std::filesystem::path& data_dir) {
    using namespace korvalt;
    std::map<std::string, double> steps;
    auto t = Clock::now();
    auto config = must(WalletConfig::load(data_dir), "loading the settings");
    steps["1 settings"] = ms_since(t);

    t = Clock::now();
    auto phrase = must(SeedVault::open(data_dir, PASSWORD), "opening the seed");
    steps["2 seed vault (key derivation + AES-GCM)"] = ms_since(t);

    t = Clock::now();
    must(ln::bip39::mnemonic_to_entropy(phrase->view()), "checking the phrase");
    steps["3 phrase check"] = ms_since(t);

    t = Clock::now();
    ln::Builder builder;
    builder.set_network(ln::Network::Regtest)
        .set_storage_dir(data_dir / "node")
        .set_listening_addresses({"0.0.0.0:" + std::to_string(config->listening_port)})
        .set_entropy_bip39_mnemonic(*phrase)
        .set_chain_source_esplora(config->esplora_url);
    auto node = must(builder.build(), "building the node");
    steps["4 node build (BIP-39 seed, keys, store)"] = ms_since(t);

    t = Clock::now();
    must((*node)->start(), "starting the node");
    steps["5 node start (loops, listener, peers, first sync)"] = ms_since(t);

    // The first refresh reads the balances the start's first sync left.
    t = Clock::now();
    must((*node)->list_balances(), "reading the balances");
    steps["6 first refresh (balances)"] = ms_since(t);
    (*node)->stop();
    return steps;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_unlock ESPLORA_URL [ROUNDS]\n";
        return 2;
    }
    const std::string url = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const auto data_dir = std::filesystem::temp_directory_path() / ("korvalt-bench-unlock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_dir);
    auto config = korvalt::WalletConfig::defaults();
    config.network = korvalt::Network::Regtest;
    config.esplora_url = url;
    config.rgs_url.reset();
    config.listening_port = 0;
    must(korvalt::WalletConfig::save(data_dir, config), "saving the settings");
    auto phrase = must(ln::bip39::generate_mnemonic(12), "making a phrase");
    must(korvalt::SeedVault::seal(data_dir, phrase->view(), PASSWORD), "sealing the seed");

    std::vector<double> derivations;
    const std::array<std::uint8_t, 16> salt{};
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        auto key = korvalt::derive_seed_key(PASSWORD, salt);
        derivations.push_back(ms_since(t));
    }

    std::vector<double> unlocks;
    std::map<std::string, std::vector<double>> steps;
    for (int i = 0; i < rounds; ++i) {
        const double ms = worker_unlock(data_dir);
        unlocks.push_back(ms);
        std::printf("round %d: unlock → Running %.1f ms%s\n", i + 1, ms, i == 0 ? " (new node store)" : "");
        for (const auto& [name, value] : unlock_steps(data_dir)) steps[name].push_back(value);
    }

    const double derive = median(derivations);
    std::printf("key derivation (median of %d): %.1f ms\n", rounds, derive);
    std::printf("unlock → Running (median of %d): %.1f ms; goal 1.2 × derivation + 200 ms = %.1f ms\n", rounds,
                median(unlocks), 1.2 * derive + 200);
    std::printf("where the time goes (medians, the same steps called directly):\n");
    for (const auto& [name, values] : steps) std::printf("  %-48s %8.1f ms\n", name.c_str(), median(values));
    std::filesystem::remove_all(data_dir);
    return 0;
}
