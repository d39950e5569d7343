// A test double behind the worker's node seam: scripted answers, a log of the calls made, and
// a launcher that can move a manual clock to play a slow start.
#pragma once

#include "node_manager/node_api.hpp"
#include "manual_clock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvalt::testing {

//! What the fake node answers; tests change it between commands.
struct FakeNodeScript {
    // Only the test changes this: stop() on the fake leaves it as it is.
    bool running = true;
    // Give it another value to play a node with a different identity.
    std::uint8_t node_key = 1;  // the node id is fake_key(node_key)
    // The empty initialiser means success. Assign ln::fail("...") to make the next sync fail.
    ln::Result<void> sync = {};
    // Balances and the lists below are read afresh at each query, so a change here is seen by the
    // worker's next look without a restart.
    NodeBalances balances;
    std::vector<NodeChannel> channels;
    std::vector<NodePayment> payments;
    std::vector<NodePeer> peers;
    std::optional<LongAbsence> long_absence = std::nullopt;
    ln::Result<void> open = {};
    ln::Result<void> close = {};
    // Succeeds by default with 32 bytes, 0xab followed by zeros. A failure has its own type here,
    // ln::PaymentFailure, and not the error of the other calls.
    std::expected<std::array<std::uint8_t, 32>, ln::PaymentFailure> pay = std::array<std::uint8_t, 32>{0xab};
    ln::Result<std::string> invoice = std::string("lnbcrt1fakeinvoice");
    ln::Result<std::string> txid = std::string(64, 'c');
    ln::Result<std::string> address = std::string("bcrt1qfakeaddress");
};

//! Every call the worker made, in order, with the arguments that matter.
struct FakeNodeLog {
    // Holds short names such as "launch", "sync" and "stop". Plain queries (is_running, node_id,
    // long_absence and the lists) leave no entry, so the worker may ask them as often as it likes
    // without upsetting a test.
    std::vector<std::string> calls;
    std::vector<OpenChannelRequest> opens;
    // The channel id and whether the close was forced.
    std::vector<std::pair<UserChannelId, bool>> closes;
    // The invoice and the amount in millisatoshis, with no amount kept as nullopt.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> pays;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> sends;
    std::vector<std::string> invoice_descriptions;
    // This and launch_phrases grow together, one entry for each attempt, including attempts that
    // fail.
    std::vector<NodeLaunchSettings> launches;
    std::vector<std::string> launch_phrases;
};

// The seed becomes the last byte of an otherwise zero 32-byte secret, so equal seeds give equal
// keys and a test can name a peer by number.
ln::crypto::PublicKey fake_key(std::uint8_t seed);

// The worker owns the node, while the script and the log are shared with the test, which can go on
// changing one and reading the other after the node is destroyed. Nodes from the same launcher
// share both, so the log runs on across restarts.
class FakeNode final : public NodeApi {
public:
    FakeNode(std::shared_ptr<FakeNodeScript> script, std::shared_ptr<FakeNodeLog> log)
        : script_(std::move(script)), log_(std::move(log)) {}

    void stop() override { log_->calls.push_back("stop"); }
    bool is_running() override { return script_->running; }
    ln::Result<void> sync_wallets() override {
        log_->calls.push_back("sync");
        return script_->sync;
    }
    ln::crypto::PublicKey node_id() override { return fake_key(script_->node_key); }
    NodeBalances list_balances() override { return script_->balances; }
    std::vector<NodeChannel> list_channels() override { return script_->channels; }
    std::vector<NodePayment> list_payments() override { return script_->payments; }
    std::vector<NodePeer> list_peers() override { return script_->peers; }
    std::optional<LongAbsence> long_absence() override { return script_->long_absence; }

    ln::Result<void> open_channel(const OpenChannelRequest& request) override {
        log_->calls.push_back("open");
        log_->opens.push_back(request);
        return script_->open;
    }
    // The counterparty's key is not recorded; a test sees only the channel id and the force flag.
    ln::Result<void> close_channel(const UserChannelId& id, const ln::crypto::PublicKey&, bool force) override {
        log_->calls.push_back("close");
        log_->closes.emplace_back(id, force);
        return script_->close;
    }
    std::expected<std::array<std::uint8_t, 32>, ln::PaymentFailure> pay_invoice(
        std::string_view invoice, std::optional<std::uint64_t> amount_msat) override {
        log_->calls.push_back("pay");
        // The view is copied into a string because the log is read after the call, when the
        // caller's text may be gone.
        log_->pays.emplace_back(std::string(invoice), amount_msat);
        return script_->pay;
    }
    // Of the three arguments only the description is logged.
    ln::Result<std::string> create_invoice(std::optional<std::uint64_t>, std::string_view description,
                                           std::uint32_t) override {
        log_->calls.push_back("invoice");
        log_->invoice_descriptions.emplace_back(description);
        return script_->invoice;
    }
    ln::Result<std::string> send_onchain(std::string_view address, std::optional<std::uint64_t> amount) override {
        log_->calls.push_back("send");
        log_->sends.emplace_back(std::string(address), amount);
        return script_->txid;
    }
    ln::Result<std::string> new_address() override {
        log_->calls.push_back("address");
        return script_->address;
    }

private:
    std::shared_ptr<FakeNodeScript> script_;
    std::shared_ptr<FakeNodeLog> log_;
};

// Stands in for starting a real node: it records what it was given, lets the clock run on, then
// fails or hands out a FakeNode on the same script and log.
class FakeLauncher final : public NodeLauncher {
public:
    FakeLauncher(std::shared_ptr<FakeNodeScript> script, std::shared_ptr<FakeNodeLog> log,
                 std::shared_ptr<ManualClock> clock = nullptr)
        : script_(std::move(script)), log_(std::move(log)), clock_(std::move(clock)) {}

    //! Set to make the next launch fail with this message.
    std::optional<std::string> failure;
    //! How long a launch takes on the manual clock.
    std::chrono::seconds start_time{0};

    // The attempt is logged before the outcome is decided, and the clock moves before the failure
    // check, so a failing launch is counted and takes its time too.
    ln::Result<std::unique_ptr<NodeApi>> build_and_start(const NodeLaunchSettings& settings,
                                                         const ln::SecureString& mnemonic) override {
        log_->calls.push_back("launch");
        log_->launches.push_back(settings);
        // Copied into an ordinary string, which tests can compare after the secure one has been
        // destroyed.
        log_->launch_phrases.emplace_back(mnemonic.view());
        // Without a clock start_time has no effect.
        if (clock_) clock_->advance(start_time);
        // The message stays set, so every further launch fails until the test resets it.
        if (failure) return ln::fail(*failure);
        return std::make_unique<FakeNode>(script_, log_);
    }

private:
    std::shared_ptr<FakeNodeScript> script_;
    std::shared_ptr<FakeNodeLog> log_;
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace korvalt::testing
