// Lightning payments per second between two of our nodes over loopback (one at a time, and ten in
// flight), beside the floor of one payment (the stored states and signatures on its critical
// path, timed alone) and the same payment between two Electrum daemons. Needs a running regtest
// chain with its Electrum server (tools/regtest/bench-payments starts one and runs this).
//   bench_payment [PAYMENTS] [ELECTRUM_PAYMENTS]
#include "lightning/node.hpp"

#include "bitcoin/bip39.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "store/node_store.hpp"

#include "../lightning/tests/electrum/electrum_daemon.hpp"
#include "../lightning/tests/peer/free_port.hpp"
#include "../lightning/tests/store/temp_folder.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T, class E>
T must(std::expected<T, E> result, const char* what) {
    if (!result) {
        std::cerr << what << ": " << result.error().message << "\n";
        std::exit(1);
    }
    return std::move(*result);
}
void must(ln::Result<void> result, const char* what) {
    if (!result) {
        std::cerr << what << ": " << result.error().message << "\n";
        std::exit(1);
    }
}

struct BenchNode {
    ln::test::TempFolder folder;
    std::uint16_t port = ln::test::free_port();
    std::unique_ptr<ln::Node> node;

    explicit BenchNode(const std::string& esplora) {
        ln::Builder builder;
        builder.set_network(ln::Network::Regtest)
            .set_storage_dir(folder.path())
            .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
            .set_entropy_bip39_mnemonic(ln::bip39::generate_mnemonic(12).value())
            .set_chain_source_esplora(esplora);
        node = must(builder.build(), "build");
        must(node->start(), "start");
    }
    ln::peer::PeerAddress address() const {
        return ln::peer::parse_peer_address("127.0.0.1:" + std::to_string(port)).value();
    }
};

template <class Pred>
void wait_for(const char* what, Pred pred, std::chrono::seconds limit = 60s) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) {
            std::cerr << "timed out waiting for " << what << "\n";
            std::exit(1);
        }
        std::this_thread::sleep_for(1ms);
    }
}

bool usable(ln::Node& n) {
    auto list = n.list_channels();
    return list && list->size() == 1 && (*list)[0].is_usable;
}

std::size_t succeeded(ln::Node& n) {
    std::size_t count = 0;
    for (const auto& p : n.list_payments().value_or(std::vector<ln::PaymentDetails>{}))
        if (!p.is_onchain && p.direction == ln::PaymentDirection::Outbound && p.status == ln::PaymentStatus::Succeeded)
            ++count;
    return count;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

//! `count` payments from `payer` to `payee` in batches of `in_flight`; payments per second.
double pay(BenchNode& payer, BenchNode& payee, int count, int in_flight) {
    std::vector<std::string> invoices;
    for (int i = 0; i < count; ++i)
        invoices.push_back(must(payee.node->bolt11_receive(1'000'000, "bench", 3600), "invoice"));
    const std::size_t before = succeeded(*payer.node);
    const auto start = Clock::now();
    for (int done = 0; done < count; done += in_flight) {
        for (int i = done; i < std::min(count, done + in_flight); ++i) must(payer.node->bolt11_send(invoices[i]), "pay");
        const std::size_t target = before + static_cast<std::size_t>(std::min(count, done + in_flight));
        wait_for("payments to succeed", [&] { return succeeded(*payer.node) >= target; });
    }
    return count / seconds_since(start);
}

//! The floors of one payment, in seconds. On the path from the payer's HTLC to its success there
//! are six stored states (payer: the HTLC; payee: its commitment; payer: the revocation, then its
//! commitment; payee: its revocation with the fulfilment; payer: the payment's record), five
//! commitment and HTLC signatures and four verifications. The whole payment, both nodes, needs
//! ten stored states (six of the payer's, four of the payee's: one fsync each, as strace counts)
//! and six signatures and six verifications (two commitment rounds, the first with the HTLC's
//! second-stage signature): the work two nodes on one machine must do for each payment.
struct Floors {
    double critical_path = 0;
    double whole_payment = 0;
};

Floors payment_floor(const std::filesystem::path& store_of_a_node) {
    auto source = must(ln::store::NodeStore::open(store_of_a_node), "open store");
    auto channels = must(source.load_channels(), "load channels");
    if (channels.empty()) std::exit(1);
    ln::test::TempFolder folder;
    auto store = must(ln::store::NodeStore::open(folder.path()), "open store");
    const int writes = 200;
    auto start = Clock::now();
    for (int i = 0; i < writes; ++i) must(store.save_channel(channels[0]), "save");
    const double write = seconds_since(start) / writes;

    const auto key = ln::crypto::PrivateKey::generate();
    const auto public_key = key.public_key();
    const int rounds = 2000;
    std::vector<ln::crypto::Bytes32> digests;
    for (int i = 0; i < rounds; ++i) digests.push_back(ln::crypto::sha256(ln::crypto::as_bytes(std::to_string(i))));
    std::vector<ln::crypto::CompactSignature> signatures;
    start = Clock::now();
    for (const auto& digest : digests) signatures.push_back(key.sign(digest));
    const double sign = seconds_since(start) / rounds;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) (void)ln::crypto::verify(public_key, digests[i], signatures[i]);
    const double verify = seconds_since(start) / rounds;
    std::printf("floor parts: stored state %.2f ms, signature %.1f us, verification %.1f us\n", write * 1e3,
                sign * 1e6, verify * 1e6);
    return Floors{6 * write + 5 * sign + 4 * verify, 10 * write + 6 * sign + 6 * verify};
}

double electrum_rate(ln::test::RegtestChain& chain, int count) {
    auto daemons = ln::test::ElectrumDaemon::start_several(2);
    auto& payer = *daemons[0];
    auto& payee = *daemons[1];
    payer.fund(chain, 1'000'000);
    const std::string point = payer.open_channel(payee.connection_string(), 500'000);
    chain.mine(3);
    payer.wait_for_channel(point, "OPEN", 60s);
    payee.wait_for_channel(point, "OPEN", 60s);
    std::vector<std::string> invoices;
    for (int i = 0; i < count; ++i) invoices.push_back(payee.add_request(1'000, "bench " + std::to_string(i)));
    const auto start = Clock::now();
    for (const auto& invoice : invoices) {
        auto paid = payer.pay(invoice);
        if (!paid.success) {
            std::cerr << "Electrum payment failed: " << paid.log.dump() << "\n";
            std::exit(1);
        }
    }
    return count / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::stoi(argv[1]) : 100;
    const int electrum_count = argc > 2 ? std::stoi(argv[2]) : 10;
    ln::test::RegtestChain chain;
    BenchNode alice(chain.url());
    BenchNode bob(chain.url());
    chain.send(must(alice.node->new_address(), "address"), 2'000'000);
    chain.mine(1);
    must(alice.node->sync_wallets(), "sync");
    must(alice.node->open_channel(bob.node->node_id(), bob.address(), 1'000'000), "open");
    chain.mine(3);
    wait_for("the channel", [&] { return usable(*alice.node) && usable(*bob.node); });

    (void)pay(alice, bob, 5, 1);  // warm up
    const double cpu_before = cpu_seconds();
    const double one = pay(alice, bob, count, 1);
    const double cpu_per_payment = (cpu_seconds() - cpu_before) / count;
    const double ten = pay(alice, bob, count, 10);
    alice.node->stop();
    const Floors floor = payment_floor(alice.folder.path());
    std::printf("ours: %.1f payments/s one at a time (%.2f ms each), %.1f payments/s with 10 in flight\n", one,
                1e3 / one, ten);
    std::printf("CPU of one payment (both nodes, this process): %.2f ms\n", cpu_per_payment * 1e3);
    std::printf("floor of one payment's critical path: %.2f ms; one payment takes %.2fx that\n",
                floor.critical_path * 1e3, 1 / one / floor.critical_path);
    std::printf("floor of one payment's whole work (both nodes): %.2f ms; one payment takes %.2fx that\n",
                floor.whole_payment * 1e3, 1 / one / floor.whole_payment);
    if (electrum_count == 0) return 0;
    const double electrum = electrum_rate(chain, electrum_count);
    std::printf("Electrum 4.3.4: %.2f payments/s one at a time (%.0f ms each); ours one at a time is %.1fx, "
                "with 10 in flight %.1fx\n",
                electrum, 1e3 / electrum, one / electrum, ten / electrum);
}
