// Electrum 4.3.4 (Debian's python3-electrum) as an independent Lightning peer on the regtest chain:
// one daemon with a fresh segwit wallet in its own temporary folder, talking to the chain's
// Electrum server, listening for Lightning peers on a free loopback port. Commands go straight to
// the daemon's JSON-RPC port (tens of milliseconds each) instead of through Electrum's command line
// (a second of Python start-up each). Failures throw ElectrumError, whose message ends with the
// daemon's latest log lines.
//
//   test::RegtestChain chain;
//   auto peers = test::ElectrumDaemon::start_several(2);
//   peers[0]->fund(chain, 1'000'000);
//   const auto point = peers[0]->open_channel(peers[1]->connection_string(), 200'000);
//   chain.mine(3);
//   peers[0]->wait_for_channel(point, "OPEN");
#pragma once

#include "chain/http_client.hpp"
#include "crypto/random.hpp"
#include "encoding/hex.hpp"

#include "../chain/regtest_chain.hpp"
#include "../peer/free_port.hpp"
#include "../store/temp_folder.hpp"
#include "electrum_process.hpp"
#include "electrum_records.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ln::test {

class ElectrumError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ElectrumDaemon {
public:
    //! The chain's Electrum server as HOST:PORT, from the file KORVALT_REGTEST_ELECTRUM_FILE names,
    //! else from the file "electrum" beside the Esplora URL's file (the chain writes both into its
    //! state folder; CTest hands the discovered regtest tests only the URL file).
    static std::string server_address() {
        std::filesystem::path file;
        if (const char* named = std::getenv("KORVALT_REGTEST_ELECTRUM_FILE")) {
            file = named;
        } else if (const char* url_file = std::getenv("KORVALT_REGTEST_URL_FILE")) {
            file = std::filesystem::path(url_file).parent_path() / "electrum";
        } else {
            throw ElectrumError(
                "neither KORVALT_REGTEST_ELECTRUM_FILE nor KORVALT_REGTEST_URL_FILE is set: "
                "run through ctest");
        }
        std::ifstream in(file);
        std::string address;
        if (!(in >> address)) throw ElectrumError("no Electrum server address in " + file.string());
        return address;
    }

    //! Starts a daemon with a new wallet, loaded and ready (about 5 s, most of it Python starting).
    ElectrumDaemon() : ElectrumDaemon(Launch{}) { set_up_wallet(); }

    //! Starts `count` daemons side by side, which takes hardly longer than starting one.
    static std::vector<std::unique_ptr<ElectrumDaemon>> start_several(int count) {
        std::vector<std::unique_ptr<ElectrumDaemon>> daemons;
        for (int i = 0; i < count; ++i)
            daemons.push_back(std::unique_ptr<ElectrumDaemon>(new ElectrumDaemon(Launch{})));
        for (auto& daemon : daemons) daemon->set_up_wallet();
        return daemons;
    }

    ~ElectrumDaemon() { stop(); }
    ElectrumDaemon(const ElectrumDaemon&) = delete;
    ElectrumDaemon& operator=(const ElectrumDaemon&) = delete;

    //! Its Lightning node id (33-byte public key, hex).
    const std::string& node_id() const { return node_id_; }
    //! Where it accepts Lightning connections: "127.0.0.1:PORT".
    const std::string& listen_address() const { return listen_address_; }
    //! "NODEID@127.0.0.1:PORT", what a peer dials and what open_channel takes.
    std::string connection_string() const { return node_id_ + "@" + listen_address_; }

    //! One command of the daemon with named parameters; its result, or ElectrumError with
    //! Electrum's own message.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
        const nlohmann::json request = {
            {"jsonrpc", "2.0"}, {"id", ++request_id_}, {"method", method}, {"params", params}};
        const auto started = std::chrono::steady_clock::now();
        auto response = http_.perform(chain::HttpRequest::post(rpc_url_, request.dump()));
        time_in_calls_ += std::chrono::steady_clock::now() - started;
        if (!response) throw failure("electrum " + method + ": " + response.error().message);
        if (response->status != 200) {
            throw failure("electrum " + method + ": HTTP status " + std::to_string(response->status) + ": " +
                          response->body);
        }
        const auto answer = nlohmann::json::parse(response->body, nullptr, false);
        if (answer.is_discarded() || !answer.is_object())
            throw failure("electrum " + method + ": " + response->body);
        if (answer.contains("error"))
            throw failure("electrum " + method + " failed: " + answer["error"].dump());
        return answer.value("result", nlohmann::json());
    }

    //! Commands sent so far and the time spent waiting for their answers, to see what a test costs.
    std::uint64_t calls_made() const { return request_id_; }
    std::chrono::steady_clock::duration time_in_calls() const { return time_in_calls_; }

    //! A fresh receiving address of its wallet.
    std::string new_address() { return call("getunusedaddress").get<std::string>(); }

    ElectrumBalance balance() { return ElectrumBalance::from_json(call("getbalance")); }

    //! The chain pays `sats` to its wallet and mines the payment; waits until the wallet counts
    //! it confirmed. Returns the payment's txid.
    std::string fund(RegtestChain& chain, std::uint64_t sats) {
        const std::uint64_t before = balance().confirmed_sat;
        const std::string txid = chain.send(new_address(), sats);
        chain.mine(1);
        wait_for_confirmed_balance(before + sats);
        return txid;
    }

    //! Waits until its wallet holds exactly `sats` confirmed and nothing unconfirmed.
    void wait_for_confirmed_balance(std::uint64_t sats,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        ElectrumBalance last;
        wait_until(
            "a confirmed balance of " + std::to_string(sats) + " sat", limit,
            [&] {
                last = balance();
                return last.confirmed_sat == sats && last.unconfirmed_sat == 0;
            },
            [&] {
                return "last balance: " + std::to_string(last.confirmed_sat) + " confirmed, " +
                       std::to_string(last.unconfirmed_sat) + " unconfirmed";
            });
    }

    //! Waits until the wallet has verified the chain up to `height`.
    void wait_for_height(std::uint32_t height, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        wait_until("height " + std::to_string(height), limit,
                   [&] { return call("getinfo").value("blockchain_height", 0u) >= height; });
    }

    //! Opens a channel of `sats` to `peer` ("NODEID@HOST:PORT"), paid from its confirmed coins;
    //! returns once the funding transaction is signed by both and broadcast. Returns the
    //! channel point "TXID:VOUT".
    std::string open_channel(const std::string& peer, std::uint64_t sats, std::uint64_t push_sats = 0) {
        return call("open_channel", {{"connection_string", peer},
                                     {"amount", sats_to_btc_text(sats)},
                                     {"push_amount", sats_to_btc_text(push_sats)}})
            .get<std::string>();
    }

    std::vector<ElectrumChannel> list_channels() {
        return ElectrumChannel::list_from_json(call("list_channels"));
    }

    std::optional<ElectrumChannel> channel(const std::string& channel_point) {
        for (auto& channel : list_channels()) {
            if (channel.channel_point == channel_point) return channel;
        }
        return std::nullopt;
    }

    //! Waits until the channel at `channel_point` is in `state` and `also` holds for it; returns it.
    ElectrumChannel wait_for_channel(const std::string& channel_point, const std::string& state,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                                     const std::function<bool(const ElectrumChannel&)>& also = nullptr) {
        std::optional<ElectrumChannel> last;
        wait_until(
            "channel " + channel_point + " " + state, limit,
            [&] {
                last = channel(channel_point);
                return last && last->state == state && (!also || also(*last));
            },
            [&] { return "its channels: " + call("list_channels").dump(); });
        return *last;
    }

    //! Closes cooperatively (or forces the close); returns the closing transaction's txid once
    //! Electrum has broadcast it.
    std::string close_channel(const std::string& channel_point, bool force = false) {
        return call("close_channel", {{"channel_point", channel_point}, {"force", force}}).get<std::string>();
    }

    //! A BOLT 11 invoice for `sats` (Lightning only when it has a channel that can receive it).
    std::string add_request(std::uint64_t sats, const std::string& memo) {
        return call("add_request", {{"amount", sats_to_btc_text(sats)}, {"memo", memo}})
            .at("lightning_invoice")
            .get<std::string>();
    }

    //! Pays a BOLT 11 invoice and waits for the outcome (up to `timeout_seconds`, Electrum's own limit).
    ElectrumPayment pay(const std::string& invoice, int timeout_seconds = 60) {
        return ElectrumPayment::from_json(
            call("lnpay", {{"invoice", invoice}, {"timeout", timeout_seconds}}));
    }

    //! Polls `done` every 200 ms until it holds; past `limit` throws ElectrumError naming `what`,
    //! with `context()` and the daemon's log. Also fails at once if the daemon has died.
    void wait_until(const std::string& what, std::chrono::milliseconds limit,
                    const std::function<bool()>& done,
                    const std::function<std::string()>& context = nullptr) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (done()) return;
            if (!process_->running()) throw failure("the Electrum daemon died while waiting for " + what);
            if (std::chrono::steady_clock::now() > until) {
                throw failure("timed out after " + std::to_string(limit.count()) + " ms waiting for " + what +
                              (context ? "; " + context() : ""));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    //! The last `lines` lines of its log file and of its console output.
    std::string log_tail(std::size_t lines = 60) const {
        std::string text;
        std::optional<std::filesystem::path> newest;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder_.path() / "regtest" / "logs", error)) {
            if (!newest || entry.path() > *newest) newest = entry.path();
        }
        if (newest) text += "--- " + newest->filename().string() + "\n" + last_lines(*newest, lines);
        text += "--- daemon output\n" + last_lines(folder_.path() / "daemon.out", 20);
        return text;
    }

    //! Stops the daemon (asks it, then kills it if it lingers); its folder goes with the object.
    void stop() {
        if (!process_ || !process_->running()) return;
        try {
            call("stop");
        } catch (const ElectrumError&) {
        }
        if (!process_->wait_for_exit(std::chrono::seconds(10))) process_->kill();
    }

private:
    struct Launch {};

    explicit ElectrumDaemon(Launch) : http_(rpc_limits()) {
        const std::uint16_t rpc_port = free_port();
        const std::uint16_t lightning_port = free_port();
        listen_address_ = "127.0.0.1:" + std::to_string(lightning_port);
        std::array<std::uint8_t, 16> secret{};
        crypto::secure_random_bytes(secret);
        const std::string password = hex::encode(secret);
        rpc_url_ = "http://korvalt:" + password + "@127.0.0.1:" + std::to_string(rpc_port) + "/";
        write_config(password, rpc_port);
        process_ = std::make_unique<ElectrumProcess>(folder_.path(), folder_.path() / "daemon.out");
    }

    static chain::HttpLimits rpc_limits() {
        chain::HttpLimits limits;
        limits.connect_timeout = std::chrono::seconds(2);
        limits.total_timeout = std::chrono::seconds(120);  // lnpay waits for the payment's outcome
        return limits;
    }

    // Written before the daemon first starts, so no command-line round trips are needed.
    // config_version 3 stops Electrum rewriting the server's ":t" (plain TCP) to ":s" (TLS).
    void write_config(const std::string& password, std::uint16_t rpc_port) {
        const nlohmann::json config = {
            {"config_version", 3},
            {"server", server_address() + ":t"},
            {"oneserver", true},
            {"auto_connect", false},
            // Without gossip it opens and accepts channels only with Electrum's trampoline nodes.
            {"use_gossip", true},
            {"lightning_listen", listen_address_},
            {"rpchost", "127.0.0.1"},
            {"rpcport", rpc_port},
            {"rpcuser", "korvalt"},
            {"rpcpassword", password},
            {"log_to_file", true},
        };
        std::filesystem::create_directories(folder_.path() / "regtest");
        std::ofstream(folder_.path() / "regtest" / "config") << config.dump();
    }

    void set_up_wallet() {
        wait_until("the daemon to answer", std::chrono::seconds(60), [&] {
            try {
                return call("ping").get<bool>();
            } catch (const ElectrumError&) {
                return false;
            }
        });
        call("create", {{"seed_type", "segwit"}});
        call("load_wallet");
        const std::string id = call("nodeid").get<std::string>();
        node_id_ = id.substr(0, id.find('@'));
    }

    static std::string last_lines(const std::filesystem::path& file, std::size_t count) {
        std::ifstream in(file);
        std::deque<std::string> kept;
        for (std::string line; std::getline(in, line);) {
            kept.push_back(line);
            if (kept.size() > count) kept.pop_front();
        }
        std::string text;
        for (const auto& line : kept) text += line + "\n";
        return text;
    }

    ElectrumError failure(const std::string& message) const {
        return ElectrumError(message + "\n" + log_tail());
    }

    TempFolder folder_;
    chain::HttpClient http_;
    std::string rpc_url_;
    std::string listen_address_;
    std::string node_id_;
    std::uint64_t request_id_ = 0;
    std::chrono::steady_clock::duration time_in_calls_{};
    std::unique_ptr<ElectrumProcess> process_;
};

}  // namespace ln::test
