// Our peer manager against Electrum's independent BOLT 8 transport (python3-electrum), over
// loopback, with each side in each role.
#include "encoding/hex.hpp"
#include "peer/peer_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>
#include <sstream>

namespace {

using namespace ln;
using namespace std::chrono_literals;

//! Runs the Electrum peer script with Debian's interpreter, which has python3-electrum.
class ElectrumPeer {
public:
    // Standard error is merged into the pipe, so a Python traceback ends up in output() and in the
    // failure messages. popen returns without waiting for the script to get anywhere; expect()
    // does the waiting.
    explicit ElectrumPeer(const std::string& args) {
        std::string command = "/usr/bin/python3 " + std::string(LN_PROJECT_DIR) +
                              "/lightning/tests/peer/electrum_peer.py " + args + " 2>&1";
        pipe_ = ::popen(command.c_str(), "r");
    }
    // pclose waits for the script to exit. After finish() the pipe is null, so it is not closed
    // twice.
    ~ElectrumPeer() {
        if (pipe_) ::pclose(pipe_);
    }

    //! The next output line whose first word is `tag` (other lines are kept for the report).
    std::optional<std::vector<std::string>> expect(const std::string& tag) {
        char buf[4096];
        // fgets blocks until the script prints or ends. Lines read while looking for a tag are not
        // looked at again, so tags must be asked for in the order they are printed.
        while (pipe_ && std::fgets(buf, sizeof buf, pipe_)) {
            std::string line(buf);
            output_ += line;
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string w; words >> w;) parts.push_back(w);
            if (!parts.empty() && parts[0] == tag) return parts;
        }
        return std::nullopt;
    }

    //! The final JSON line and the exit status.
    std::pair<nlohmann::json, int> finish() {
        char buf[4096];
        nlohmann::json result;
        while (pipe_ && std::fgets(buf, sizeof buf, pipe_)) {
            std::string line(buf);
            output_ += line;
            // If several lines start with a brace, the last one wins. With none, the result stays
            // null.
            if (line.starts_with("{")) result = nlohmann::json::parse(line);
        }
        // This is the wait status, not the bare exit code: 0 is a clean exit, while exit code 1
        // shows as 256 on Linux.
        int status = pipe_ ? ::pclose(pipe_) : -1;
        pipe_ = nullptr;
        return {result, status};
    }

    const std::string& output() const { return output_; }

private:
    FILE* pipe_ = nullptr;
    std::string output_;
};

peer::PeerConfig config() {
    peer::PeerConfig c;
    c.node_key = crypto::PrivateKey::generate();
    c.network = Network::Regtest;
    c.ping_interval = 150ms;
    return c;
}

// Being listed is not enough, as an entry may be for a peer that is not connected; the flag must
// be set too.
bool lists_connected(peer::PeerService& service, const std::string& key_hex) {
    for (const auto& p : service.list_peers())
        if (hex::encode(p.node_id.bytes()) == key_hex && p.is_connected) return true;
    return false;
}

TEST(ElectrumInterop, ElectrumDialsOurListener) {
    peer::PeerService node(config(), nullptr);
    ASSERT_TRUE(node.start({"127.0.0.1:0"}));
    auto port = node.local_endpoints().at(0).port();
    ElectrumPeer electrum("connect 127.0.0.1 " + std::to_string(port) + " " + hex::encode(node.node_id().bytes()));

    auto connected = electrum.expect("CONNECTED");
    ASSERT_TRUE(connected) << electrum.output();
    EXPECT_EQ(connected->at(1), hex::encode(node.node_id().bytes()));
    // Electrum's key is what our side learnt in act three.
    bool listed = false;
    // Electrum may report the connection before our side has listed it, so this polls for about
    // half a second.
    for (int i = 0; i < 50 && !listed; ++i, std::this_thread::sleep_for(10ms)) listed = lists_connected(node, connected->at(2));
    EXPECT_TRUE(listed);

    auto [result, status] = electrum.finish();
    EXPECT_EQ(status, 0) << electrum.output();
    EXPECT_TRUE(result.value("ok", false)) << electrum.output();
    // Electrum decoded our init: our features arrived intact.
    std::uint64_t ours = 0;
    // The expected features are spelled out bit by bit: bits 0, 7 and 8 alone give 1 + 128 + 256 =
    // 385. A change to the features we offer in init must be made here as well.
    for (int bit : {0, 7, 8, 12, 14, 17, 23, 27, 43, 45, 47}) ours |= std::uint64_t{1} << bit;
    EXPECT_EQ(result.value("features", std::uint64_t{0}), ours);
}

TEST(ElectrumInterop, WeDialElectrumsListener) {
    peer::PeerService node(config(), nullptr);
    // With no address to listen on, this node can only dial, which leaves the listening role to
    // Electrum.
    ASSERT_TRUE(node.start({}));
    ElectrumPeer electrum("listen");
    auto listening = electrum.expect("LISTENING");
    ASSERT_TRUE(listening) << electrum.output();
    // The script prints the tag, then its port, then its public key in hex. Both are needed before
    // we can dial.
    auto key = crypto::PublicKey::parse(hex::decode(listening->at(2)).value()).value();
    peer::PeerAddress address{peer::PeerAddress::Kind::Ipv4, "127.0.0.1",
                              static_cast<std::uint16_t>(std::stoi(listening->at(1)))};

    auto connected = node.connect(key, address);
    ASSERT_TRUE(connected) << connected.error().message << "\n" << electrum.output();
    // Checked once, without polling: when connect() returns success, the peer must already be
    // listed.
    EXPECT_TRUE(lists_connected(node, listening->at(2)));
    auto seen = electrum.expect("CONNECTED");
    ASSERT_TRUE(seen) << electrum.output();
    EXPECT_EQ(seen->at(1), hex::encode(node.node_id().bytes()));

    // The node is stopped only after the script has ended, so it stays up for whatever Electrum
    // still exchanges with it.
    auto [result, status] = electrum.finish();
    EXPECT_EQ(status, 0) << electrum.output();
    EXPECT_TRUE(result.value("ok", false)) << electrum.output();
    node.stop();
}

}  // namespace
