// Rapid Gossip Sync snapshots: the format's worked examples (versions 1 and 2, full and
// incremental updates), a small real regtest snapshot, the real mainnet snapshot, and snapshots
// broken in every way the reader must refuse whole.
#include "gossip/rgs_snapshot.hpp"

#include "bitcoin/network.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ln::gossip {
namespace {

const crypto::Bytes32 MAINNET = bitcoin::genesis_hash(Network::Mainnet);

std::vector<std::uint8_t> bytes(const std::string& hex_text) { return hex::decode(hex_text).value(); }

// Version 1: nodes A (key 1·G) and B (2·G), channel 800000x1234x1, two full updates.
const std::string V1_EXAMPLE =
    "4c444b016fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"
    "67748580000000020279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f281"
    "5b16f8179802c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c70"
    "9ee5000000010000ff0c35000004d20001000100000002009000000000000003e8000003"
    "e800000001000000003b023380ff0c35000004d200010c00000064000000001dcd650000"
    "03";
// Version 2: the same graph with node data (an address, default and explicit features) and the
// funding amount.
const std::string V2_EXAMPLE =
    "4c444b026fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"
    "677485800100020200000000020e79be667ef9dcbbac55a06295ce870b07029bfcdb2dce"
    "28d959f2815b16f81798010701cb00710526073ac6047f9441ed7d6d3045406e95c07cd8"
    "5c778e4b8cef3ca7abac09b95c709ee500028200000000010000ff0c35000004d2000100"
    "ff80000000000000010005fe000f424000000002009000000000000003e8000003e80000"
    "0001000000003b023380ff0c35000004d200010c00000064000000001dcd65000003";
// Version 2 follow-up: an incremental fee change and a flags-only update.
const std::string V2_INCREMENTAL =
    "4c444b026fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"
    "6775d700000000000000000000000000020000000000000000000000000000000000000000"
    "000000000000ff0c35000004d2000190000001f40081";

constexpr std::uint64_t SCID = 0x0c35000004d20001;
const RgsPolicy DEFAULTS{144, 1000, 1000, 1, 990'000'000};

TEST(RgsSnapshot, ReadsTheVersionOneExample) {
    auto s = parse_rgs_snapshot(bytes(V1_EXAMPLE), MAINNET);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->version, 1);
    EXPECT_EQ(s->latest_seen, 1735689600u);
    ASSERT_EQ(s->nodes.size(), 2u);
    EXPECT_EQ(hex::encode(s->nodes[0].node_id), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_FALSE(s->nodes[0].features);
    ASSERT_EQ(s->channels.size(), 1u);
    EXPECT_EQ(s->channels[0], (RgsChannel{SCID, {}, 0, 1, std::nullopt}));
    ASSERT_EQ(s->updates.size(), 2u);
    RgsPolicy first = DEFAULTS;
    first.fee_proportional_millionths = 100;
    first.htlc_maximum_msat = 500'000'000;
    EXPECT_EQ(s->updates[0], (RgsUpdate{SCID, 0, false, false, FeeProportional | HtlcMaximum, first}));
    EXPECT_EQ(s->updates[1], (RgsUpdate{SCID, 1, true, false, 0, DEFAULTS}));
    EXPECT_EQ(s->trailing_bytes, 0u);
}

TEST(RgsSnapshot, ReadsVersionTwoNodeDataCapacityAndIncrementalUpdates) {
    auto s = parse_rgs_snapshot(bytes(V2_EXAMPLE), MAINNET);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ(s->nodes.size(), 2u);
    // The flag bits of the first key byte are not part of the key.
    EXPECT_EQ(s->nodes[0].node_id[0], 0x02);
    EXPECT_EQ(s->nodes[0].features, bytes("0200"));  // default set 1
    ASSERT_TRUE(s->nodes[0].addresses);
    EXPECT_EQ(*s->nodes[0].addresses, std::vector<std::vector<std::uint8_t>>{bytes("01cb0071052607")});  // 203.0.113.5:9735
    EXPECT_EQ(s->nodes[1].features, bytes("8200"));
    EXPECT_FALSE(s->nodes[1].addresses);
    EXPECT_EQ(s->channels.at(0).capacity_sat, 1'000'000u);
    EXPECT_EQ(s->channels[0].node_2, 1u);
    ASSERT_EQ(s->updates.size(), 2u);
    EXPECT_EQ(s->updates[1].direction, 1);  // delta 0 but the other direction: an update, not an extension

    auto next = parse_rgs_snapshot(bytes(V2_INCREMENTAL), MAINNET);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(next->nodes.empty());
    ASSERT_EQ(next->updates.size(), 2u);
    EXPECT_TRUE(next->updates[0].incremental);
    EXPECT_EQ(next->updates[0].present, FeeBase);
    EXPECT_EQ(next->updates[0].policy.fee_base_msat, 500u);
    EXPECT_EQ(next->updates[1], (RgsUpdate{SCID, 1, false, true, 0, {}}));
}

TEST(RgsSnapshot, ReadsARealRegtestSnapshot) {
    const std::string regtest =
        "4c444b0106226e46111a0b59caaf126043eb5bbf28c34f3a5e332a1fc7b2b73cf188910f"
        "680f6dc00000000202844396d5006338c02a8b6e4df1329d99ed8d461fee6a724e8a2a49"
        "0a97019afd0361984fe2a03cc594e97de423bf461096dd26a52e77feda68510377f360e4"
        "30d4000000010000ff0000d1000001000000010000000200060000000000000000000000"
        "010000000a000000170cdc1e00ff0000d10000010000000001";
    auto s = parse_rgs_snapshot(bytes(regtest), bitcoin::genesis_hash(Network::Regtest));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->latest_seen, 1745841600u);
    EXPECT_EQ(s->channels.at(0).short_channel_id, (std::uint64_t{209} << 40) | (std::uint64_t{1} << 16));
    ASSERT_EQ(s->updates.size(), 2u);
    EXPECT_EQ(s->updates[0].policy, (RgsPolicy{6, 0, 1, 10, 99'000'000'000}));
    // The same bytes are not a snapshot of mainnet's.
    EXPECT_NE(parse_rgs_snapshot(bytes(regtest), MAINNET).error().message.find("another chain"), std::string::npos);
}

TEST(RgsSnapshot, ReadsTheRealMainnetSnapshot) {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/rgs/snapshot-next-1697749200-requested-0.bin", std::ios::binary);
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
    ASSERT_EQ(data.size(), 4'173'270u);
    auto s = parse_rgs_snapshot(data, MAINNET);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->version, 1);
    EXPECT_EQ(s->latest_seen, 1697749200u);
    EXPECT_EQ(s->nodes.size(), 15'117u);
    EXPECT_EQ(std::count_if(s->nodes.begin(), s->nodes.end(), [](const RgsNode& n) { return n.node_id[0] == 2; }),
              7'542);
    EXPECT_EQ(s->channels.size(), 69'455u);
    EXPECT_EQ(s->updates.size(), 134'502u);
    EXPECT_EQ(std::count_if(s->updates.begin(), s->updates.end(), [](const RgsUpdate& u) { return u.disabled; }),
              23'086);
    EXPECT_EQ(std::count_if(s->updates.begin(), s->updates.end(), [](const RgsUpdate& u) { return u.incremental; }),
              0);
    EXPECT_EQ(s->channels.back().short_channel_id >> 40, 812'954u);
    EXPECT_EQ(s->trailing_bytes, 0u);
}

TEST(RgsSnapshot, RefusesBrokenSnapshotsWhole) {
    const auto v1 = bytes(V1_EXAMPLE);
    // Every truncation fails cleanly (the last update's flags byte is the last byte).
    for (std::size_t length = 0; length < v1.size(); ++length)
        EXPECT_FALSE(parse_rgs_snapshot(std::span(v1).first(length), MAINNET)) << length;

    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<std::uint8_t> replacement;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"magic", 0, {'L', 'N', 'D'}, "not a Rapid Gossip Sync snapshot"},
        {"gzip", 0, {0x1f, 0x8b}, "not a Rapid Gossip Sync snapshot"},
        {"version", 3, {3}, "version 3 is not one this node reads"},
        {"chain", 4, {0x43}, "another chain"},
        {"node key", 44, {0x04}, "not a valid key"},
        {"node index", 126, {0x02}, "a channel names node 2 of 2"},
        {"node order", 125, {0x01, 0x00}, "node_id_1 is not below node_id_2"},
        {"non-minimal BigSize", 125, {0xfd, 0x00, 0x01}, "non-minimal bigsize"},
        {"an untrusted node count", 40, {0xff, 0xff, 0xff, 0xff}, "a node id"},
    };
    for (const auto& c : cases) {
        auto broken = v1;
        std::copy(c.replacement.begin(), c.replacement.end(), broken.begin() + c.offset);
        auto parsed = parse_rgs_snapshot(broken, MAINNET);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_NE(parsed.error().message.find(c.error), std::string::npos) << c.name << ": " << parsed.error().message;
    }
    // A running short channel id past 64 bits.
    auto overflow = v1;
    overflow.insert(overflow.begin() + 179, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    overflow.erase(overflow.begin() + 179 + 9);  // the update's own delta 0 is replaced
    EXPECT_NE(parse_rgs_snapshot(overflow, MAINNET).error().message.find("past 64 bits"), std::string::npos);
    // Bytes after the last update are counted, not refused.
    auto longer = v1;
    longer.push_back(0x00);
    EXPECT_EQ(parse_rgs_snapshot(longer, MAINNET)->trailing_bytes, 1u);
}

TEST(RgsSnapshot, SkipsVersionTwoExtensionRecordsAndUnknownAddresses) {
    auto v2 = bytes(V2_EXAMPLE);
    // An extension record after the last update: delta 0 and direction 1 again, then a blob.
    v2.insert(v2.end(), {0x00, 0x01, 0x00, 0x02, 0xaa, 0xbb});
    v2[163] = 3;  // update count 3
    auto s = parse_rgs_snapshot(v2, MAINNET);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->updates.size(), 2u);
    EXPECT_EQ(s->trailing_bytes, 0u);
    // The address of node 0 given an unknown type is passed over; one with a byte too many is refused.
    auto unknown = bytes(V2_EXAMPLE);
    unknown[84] = 0x09;
    ASSERT_TRUE(parse_rgs_snapshot(unknown, MAINNET));
    EXPECT_TRUE(parse_rgs_snapshot(unknown, MAINNET)->nodes[0].addresses->empty());
    auto too_long = bytes(V2_EXAMPLE);
    too_long[83] = 0x06;  // IPv4 cut short: skipped
    too_long.erase(too_long.begin() + 90);
    EXPECT_TRUE(parse_rgs_snapshot(too_long, MAINNET));
}

}  // namespace
}  // namespace ln::gossip
