// An lnnode process driven by a test on the regtest chain: its own folder, phrase and port,
// restarted from its store after a planned crash (--crash-at), asked commands line by line.
#pragma once

#include "bitcoin/bip39.hpp"

#include "../chain/regtest_chain.hpp"
#include "../peer/eventually.hpp"
#include "../peer/free_port.hpp"
#include "../store/temp_folder.hpp"
#include "lnnode_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ln::test {

using Json = nlohmann::json;

//! One lnnode with its folder and port, restartable.
class DrivenLnNode {
public:
    DrivenLnNode(RegtestChain& chain, std::string name) : chain_(chain), name_(std::move(name)) {
        std::ofstream(folder_.path() / "phrase.txt") << bip39::generate_mnemonic(12).value().view() << "\n";
    }

    void start(const std::string& crash_at = "") {
        process_.reset();
        std::vector<std::string> args{"--network", "regtest", "--dir", (folder_.path() / "node").string(),
                                      "--esplora", chain_.url(), "--mnemonic-file",
                                      (folder_.path() / "phrase.txt").string(), "--listen",
                                      "127.0.0.1:" + std::to_string(port_),
                                      // A day, not the default two weeks: the tests mine it.
                                      "--to-self-delay", std::to_string(REGTEST_TO_SELF_DELAY)};
        if (!crash_at.empty()) args.insert(args.end(), {"--crash-at", crash_at});
        process_ = std::make_unique<LnNodeProcess>(args);
        const Json started = process_->read();
        ASSERT_TRUE(started.value("started", false)) << name_ << ": " << started.dump();
        node_id_ = started.at("node_id").get<std::string>();
    }

    //! Sends a command once; a process that died on it (the planned crash) is started again, and
    //! the answer is then missing.
    std::optional<Json> ask_once(const std::string& command) {
        auto answer = process_->ask_unless_gone(command);
        if (!answer) restart();
        return answer;
    }
    //! A query: asked again of the restarted process when the first died.
    Json must(const std::string& command) {
        auto answer = process_->ask_unless_gone(command);
        if (!answer) {
            restart();
            answer = process_->ask_unless_gone(command);
        }
        EXPECT_TRUE(answer) << name_ << " died on: " << command;
        EXPECT_FALSE(answer && answer->contains("error")) << name_ << ": " << command << " → " << answer->dump();
        return answer.value_or(Json::object());
    }
    void restart() {
        process_->wait();
        ++restarts_;
        start();
    }
    //! Ends the process (a node that goes away for a while; start() brings it back).
    void stop() { process_.reset(); }
    //! Holds the node still, connections open, as a busy or stalled machine would.
    void freeze(bool frozen) { process_->freeze(frozen); }
    //! The node's twelve words.
    std::string mnemonic() const {
        std::string words, word;
        std::ifstream in(folder_.path() / "phrase.txt");
        while (in >> word) words += (words.empty() ? "" : " ") + word;
        return words;
    }
    //! How often the process died and was started again.
    int restarts() const { return restarts_; }

    Json channels() { return must("channels").value("channels", Json::array()); }
    std::uint64_t onchain() {
        must("sync");
        return must("balances").value("total_onchain_sats", std::uint64_t{0});
    }
    //! The end of the node's log, for a failure message.
    std::string log_tail() const {
        std::ifstream in(folder_.path() / "node" / "node.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::string tail = "--- " + name_ + "'s node.log\n";
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        return tail;
    }
    //! The folder of the node's store.
    std::filesystem::path store_dir() const { return folder_.path() / "node"; }
    //! The process still answers (it did not end at its crash point).
    bool alive() { return process_->ask_unless_gone("node_id").has_value(); }
    std::string uri() const { return node_id_ + "@127.0.0.1:" + std::to_string(port_); }
    const std::string& node_id() const { return node_id_; }

private:
    RegtestChain& chain_;
    std::string name_;
    TempFolder folder_;
    std::uint16_t port_ = free_port();
    std::unique_ptr<LnNodeProcess> process_;
    std::string node_id_;
    int restarts_ = 0;
};

//! The one channel `n` lists; an empty object when it lists none or several.
inline Json only_channel(DrivenLnNode& n) {
    auto list = n.channels();
    return list.size() == 1 ? list[0] : Json::object();
}

inline bool channel_usable(DrivenLnNode& n) { return only_channel(n).value("is_usable", false); }

//! `payer`, sent `funds_sat` by the chain, opens `capacity_sat` to `payee`; both see the channel
//! usable, each step within `limit`.
inline void open_usable_channel(RegtestChain& chain, DrivenLnNode& payer, DrivenLnNode& payee, std::uint64_t funds_sat,
                                std::uint64_t capacity_sat, std::chrono::milliseconds limit) {
    chain.send(payer.must("new_address").at("address"), funds_sat);
    chain.mine(1);
    payer.must("sync");
    ASSERT_FALSE(payer.must("open_channel " + payee.uri() + " " + std::to_string(capacity_sat)).contains("error"));
    ASSERT_TRUE(eventually(
        [&] { return only_channel(payer).value("state", std::string()) == "awaiting_confirmation"; }, limit));
    chain.mine(3);
    ASSERT_TRUE(eventually([&] { return channel_usable(payer) && channel_usable(payee); }, limit))
        << payer.log_tail() << payee.log_tail();
}

//! The node's Lightning payment (of a test that makes one).
inline std::optional<Json> lightning_payment(DrivenLnNode& n) {
    for (const auto& p : n.must("payments").value("payments", Json::array()))
        if (p.at("kind") == "bolt11") return p;
    return std::nullopt;
}

//! The node's only channel, closing on the chain and waiting for something that says `what`.
inline bool closing_says(DrivenLnNode& n, const std::string& what) {
    auto list = n.channels();
    return list.size() == 1 && list[0].at("state") == "closing_onchain" && list[0].at("closing").is_string() &&
           list[0].at("closing").get<std::string>().find(what) != std::string::npos;
}

//! Whether exactly `count` of the node's channels are usable.
inline bool usable_count(DrivenLnNode& n, std::size_t count) {
    std::size_t ready = 0;
    for (const auto& c : n.channels()) ready += c.value("is_usable", false) ? 1 : 0;
    return ready == count;
}

//! A line of three nodes for forwards: `alice` and `bob`, each sent `funds_sat` by the chain,
//! open `capacity_sat` to the next (alice → bob → carol); blocks are mined until every channel is
//! usable at both ends.
inline void open_line_of_three(RegtestChain& chain, DrivenLnNode& alice, DrivenLnNode& bob, DrivenLnNode& carol,
                               std::uint64_t funds_sat, std::uint64_t capacity_sat) {
    using namespace std::chrono_literals;
    chain.send(alice.must("new_address").at("address"), funds_sat);
    chain.send(bob.must("new_address").at("address"), funds_sat);
    chain.mine(1);
    alice.must("sync");
    bob.must("sync");
    ASSERT_FALSE(alice.must("open_channel " + bob.uri() + " " + std::to_string(capacity_sat)).contains("error"));
    ASSERT_FALSE(bob.must("open_channel " + carol.uri() + " " + std::to_string(capacity_sat)).contains("error"));
    const auto all_usable = [&] { return usable_count(alice, 1) && usable_count(bob, 2) && usable_count(carol, 1); };
    for (int i = 0; i < 8 && !all_usable(); ++i) {
        chain.mine(1);
        eventually(all_usable, 4s);
    }
    ASSERT_TRUE(all_usable());
}

}  // namespace ln::test
