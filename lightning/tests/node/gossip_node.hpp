// A node's gossip loop on its own (graph in a temporary folder, a router and a peer directory
// nobody else uses) for the gossip tests, and the signed gossip of the Electrum fixture.
#pragma once

#include "node/node_gossip.hpp"

#include "bitcoin/network.hpp"
#include "encoding/hex.hpp"
#include "gossip/gossip_checks.hpp"

#include "../store/temp_folder.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace ln::test {

// The graph and the gossip loop both read this fixed time as their clock, so results do not depend
// on the day the tests run.
constexpr std::uint32_t NOW = 1'700'000'500;  // just after the fixture's updates

// `name` is a key inside the one JSON file, not a file name; a missing file or key throws.
inline std::vector<std::uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/gossip/electrum-signed.json");
    return hex::decode(nlohmann::json::parse(in).at(name).get<std::string>()).value();
}

inline wire::ChannelAnnouncement fixture_announcement() {
    // The first two bytes are the message type, which decode does not take. The bytes are a
    // temporary that lives only until this statement ends.
    return wire::ChannelAnnouncement::decode(crypto::ByteView(fixture("channel_announcement")).subspan(2))
        .value();
}

// The chain as the fixture's channel needs it: its funding output, unspent.
inline NodeGossip::FundingLookup chain_with_fixture_funding() {
    const auto a = fixture_announcement();
    const auto script = gossip::announced_funding_script(a);
    // Captured by value, because the lookup outlives this function's locals.
    return [script, scid = a.short_channel_id](std::uint64_t asked) -> Result<FundingOutput> {
        if (asked != scid) return fail("no such output");
        return FundingOutput{script, 1'000'000, false};
    };
}

// The same fill gives the same key, so tests can name a node by one byte; 0 and 0xff give no valid
// secp256k1 secret.
inline crypto::PrivateKey secret_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret;
    secret.fill(fill);
    return crypto::PrivateKey::from_bytes(secret).value();
}

inline crypto::PublicKey key_of(std::uint8_t fill) { return secret_of(fill).public_key(); }

struct GossipNode {
    using Tune = std::function<void(NodeGossip::Settings&)>;

    explicit GossipNode(std::uint8_t id_fill, NodeGossip::FundingLookup lookup = chain_with_fixture_funding(),
                        const Tune& tune = nullptr, NodeGossip::UpdateListener also_updates = nullptr)
        : id(key_of(id_fill)),
          graph(NodeGraph::open(
                    dir.path(), std::nullopt, bitcoin::genesis_hash(Network::Regtest),
                    [](std::string_view) {}, [] { return NOW; })
                    .value()) {
        NodeGossip::Settings settings;
        settings.chain_hash = bitcoin::genesis_hash(Network::Regtest);
        settings.flush_interval = std::chrono::milliseconds(20);
        // Runs after the defaults and before the loop is built, so a test can override either of
        // them.
        if (tune) tune(settings);
        gossip = std::make_unique<NodeGossip>(
            settings, *graph, directory, std::move(lookup), [](std::string_view) {}, [] { return NOW; });
        // The router and listener are attached before the loop starts.
        gossip->attach(router, std::move(also_updates));
        gossip->start();
    }
    ~GossipNode() { gossip->stop(); }

    // Declared before `graph`, which opens its path in the initializer list; destroyed in reverse
    // order, the folder outlasts the graph.
    test::TempFolder dir;
    crypto::PublicKey id;
    std::unique_ptr<NodeGraph> graph;
    peer::MessageRouter router;
    peer::PeerDirectory directory;
    std::unique_ptr<NodeGossip> gossip;
};

template <class Done>
bool wait_for(Done done) {
    // At most 500 sleeps of 10 ms, about 5 s. `done` is called once more afterwards, so it must
    // bear repeated calls.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

}  // namespace ln::test
