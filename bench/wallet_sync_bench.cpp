// Wallet sync on the regtest chain: a wallet with 1 000 transactions over 200 addresses is
// synced from scratch; prints the wall time, the HTTP requests and the process's CPU time.
// Needs a running chain (tools/regtest/bench-wallet-sync starts one and runs this).
//   bench_wallet_sync ESPLORA_URL [ADDRESSES] [TXS_PER_ADDRESS]
#include "bitcoin/bip32.hpp"
#include "bitcoin/bip39.hpp"
#include "chain/esplora_client.hpp"
#include "store/node_store.hpp"
#include "wallet/onchain_wallet.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

namespace {

using Json = nlohmann::json;

// Ends the program on a transport error or any status but 200: the summary computes its
// transaction count from the arguments, so a lost payment would make it wrong.
void post(ln::chain::HttpClient& http, const std::string& url, const Json& body) {
    auto response = http.perform(ln::chain::HttpRequest::post(url, body.dump()));
    if (!response || response->status != 200) {
        std::cerr << "regtest request failed: " << (response ? response->body : response.error().message) << "\n";
        std::exit(1);
    }
}

// User plus system time of the whole process, all threads included, since it started; callers
// subtract two readings. 1 s and 500 000 µs gives 1.5.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class T>
T must(ln::Result<T> result, const char* what) {
    if (!result) {
        std::cerr << what << ": " << result.error().message << "\n";
        std::exit(1);
    }
    // The parameter is owned here, so its value can be moved out, which also suits types that
    // can't be copied.
    return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_wallet_sync ESPLORA_URL [ADDRESSES] [TXS_PER_ADDRESS]\n";
        return 2;
    }
    const std::string url = argv[1];
    // The defaults give 200 × 5 = 1 000 transactions.
    const int addresses = argc > 2 ? std::stoi(argv[2]) : 200;
    const int per_address = argc > 3 ? std::stoi(argv[3]) : 5;

    // A new phrase for each run, so payments an earlier run left on the same chain don't belong to
    // this wallet.
    const auto phrase = must(ln::bip39::generate_mnemonic(12), "phrase");
    const auto master = must(ln::bip32::ExtendedPrivateKey::from_seed(ln::bip39::mnemonic_to_seed(phrase.view(), "")), "seed");
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path() / ("bench-wallet-" + std::to_string(random()));
    std::filesystem::create_directories(base / "funder");
    std::filesystem::create_directories(base / "measured");

    // Funding: every address receives `per_address` payments, each its own transaction; a block
    // every 200 payments confirms the harness's change so it always has coins to spend.
    {
        // This wallet only hands out addresses. The block scope destroys it and its store before
        // the measured part begins.
        auto store = must(ln::store::NodeStore::open(base / "funder"), "store");
        auto wallet = must(ln::wallet::OnchainWallet::open(ln::Network::Regtest, master, store), "wallet");
        std::vector<std::string> receive;
        for (int i = 0; i < addresses; ++i) receive.push_back(must(wallet.new_address(), "address"));
        ln::chain::HttpClient http;
        int sent = 0;
        // Rounds are the outer loop, so payments to one address lie a full pass apart. With 200
        // addresses a block follows each pass, putting an address's five payments in different
        // blocks.
        for (int round = 0; round < per_address; ++round) {
            for (const auto& address : receive) {
                // Each amount is one sat above the last: 1 000 payments run from 10 000 to 10 999
                // sat and add up to 10 499 500, a total to hold against the printed balance.
                post(http, url + "/regtest/send", {{"address", address}, {"sats", 10'000 + sent}});
                if (++sent % 200 == 0) post(http, url + "/regtest/mine", {{"blocks", 1}});
            }
        }
        // Confirms what follows the last multiple of 200; with 3 addresses × 5 payments the loop
        // mines nothing and this is the only block.
        post(http, url + "/regtest/mine", {{"blocks", 1}});
        std::cerr << "funded " << sent << " transactions over " << addresses << " addresses\n";
    }

    // Measured: the same phrase with an empty store finds everything by scanning.
    auto store = must(ln::store::NodeStore::open(base / "measured"), "store");
    auto wallet = must(ln::wallet::OnchainWallet::open(ln::Network::Regtest, master, store), "wallet");
    auto client = must(ln::chain::EsploraClient::create(url), "client");
    // Read after the store, wallet and client are set up, so neither their cost nor the funding
    // counts as sync time.
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (auto synced = wallet.sync(client); !synced) {
        std::cerr << "sync: " << synced.error().message << "\n";
        return 1;
    }
    // The clock stops before the CPU reading and the balance lookup, keeping both out of the wall
    // time.
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_seconds() - cpu_before;
    const auto balance = wallet.balance();

    std::printf("wallet sync: %d addresses, %d transactions, balance %llu sat\n", addresses, addresses * per_address,
                static_cast<unsigned long long>(balance.total_sats()));
    std::printf("  wall time     %.3f s\n", wall.count());
    std::printf("  HTTP requests %llu (at most %zu in flight)\n",
                static_cast<unsigned long long>(client.requests_made()), ln::wallet::SyncOptions{}.max_parallel);
    // CPU time adds up over threads, so the share can pass 100%: 3 s of CPU in 2 s of wall time
    // prints 150.0%.
    std::printf("  CPU time      %.3f s (%.1f%% of wall time)\n", cpu, 100.0 * cpu / wall.count());
    std::filesystem::remove_all(base);
    return 0;
}
