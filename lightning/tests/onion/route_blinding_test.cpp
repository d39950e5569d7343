// Route blinding against the BOLT 4 vectors: the concatenated Bob→Carol + Dave→Eve path built
// byte for byte, every hop opened by its node, the payment onion sent into a partly blinded path
// built and peeled at each hop, and the path's aggregate payinfo.
#include "onion/route_blinding.hpp"
#include "onion/sphinx.hpp"

#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;

// Builds the two halves separately, each with its own session key, then joins their hops into one
// list and compares it with the vector by position. Hops 0 and 1 form the first half, hops 2 and 3
// the second.
TEST(RouteBlinding, BuildsTheVectorPath) {
    const auto vector = load("bolt04-route-blinding-test.json");
    const auto& hops = vector["generate"]["hops"];
    // Bob made Bob→Carol and Eve made Dave→Eve; Carol's data carries Dave's first path key.
    const auto build = [&](std::size_t first, std::size_t count) {
        std::vector<BlindingHop> part;
        for (std::size_t i = first; i < first + count; ++i)
            part.push_back({public_key(hops[i]["node_id"]), unhex(hops[i]["encoded_tlvs"])});
        // The session key comes from the first hop of the part, so `first` picks both the hops and
        // the key. A failed build makes `value()` throw, which ends the test before any
        // comparison.
        return build_blinded_path(part, private_key(hops[first]["session_key"])).value();
    };
    const auto bob_carol = build(0, 2);
    const auto dave_eve = build(2, 2);
    // The route's own first path key is that of the first half, since that is where the joined
    // path starts. The second half's key is not at the route's top level and is checked against
    // hop 2 instead.
    EXPECT_EQ(bob_carol.first_path_key, public_key(vector["route"]["first_path_key"]));
    EXPECT_EQ(dave_eve.first_path_key, public_key(hops[2]["path_key"]));
    std::vector<ln::wire::BlindedPathHop> joined = bob_carol.path;
    joined.insert(joined.end(), dave_eve.path.begin(), dave_eve.path.end());
    const auto& expected = vector["route"]["hops"];
    // A fatal check, because the loop below indexes both lists with the same `i`.
    ASSERT_EQ(joined.size(), expected.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].blinded_node_id, public_key(expected[i]["blinded_node_id"])) << i;
        EXPECT_EQ(hex(joined[i].encrypted_recipient_data), expected[i]["encrypted_data"].get<std::string>()) << i;
    }
}

// Walks the `unblind` and `route` arrays with one index, so both must list the hops in the same
// order. Each hop is opened with its own node key and path key, then tried again with a wrong key
// and with changed data.
TEST(RouteBlinding, EachNodeOpensItsHop) {
    const auto vector = load("bolt04-route-blinding-test.json");
    const auto& route = vector["route"]["hops"];
    const auto& unblind = vector["unblind"]["hops"];
    for (std::size_t i = 0; i < unblind.size(); ++i) {
        SCOPED_TRACE(unblind[i]["alias"].get<std::string>());
        const auto node_key = private_key(unblind[i]["node_privkey"]);
        const auto path_key = public_key(unblind[i]["path_key"]);
        const auto hop = read_blinded_hop(node_key, path_key, unhex(route[i]["encrypted_data"]));
        ASSERT_TRUE(hop.has_value()) << hop.error().message;
        ln::wire::Writer w;
        // Encoding the parsed data again and comparing it with the vector's plaintext shows that
        // decoding lost or reordered nothing.
        ASSERT_TRUE(hop->data.encode(w).has_value());
        EXPECT_EQ(hex(w.data()), unblind[i]["decrypted_data"].get<std::string>());
        // An override in the hop's data replaces the derived key. `read_blinded_hop` has to return
        // the override where there is one, while the free function `next_path_key` below is
        // compared with the derived key in either case.
        const auto next = unblind[i].contains("next_path_key_override") ? unblind[i]["next_path_key_override"]
                                                                          : unblind[i]["next_path_key"];
        EXPECT_EQ(hop->next_path_key, public_key(next));
        EXPECT_EQ(hex(blinded_node_key(node_key, path_key).value().bytes()),
                  unblind[i]["blinded_privkey"].get<std::string>());
        EXPECT_EQ(next_path_key(path_key, hop->shared_secret).value(), public_key(unblind[i]["next_path_key"]));
        // Another node, or altered data, opens nothing.
        EXPECT_FALSE(read_blinded_hop(repeated_key(0x99), path_key, unhex(route[i]["encrypted_data"])).has_value());
        auto altered = unhex(route[i]["encrypted_data"]);
        // XOR with 1 changes the byte whatever its value, so the altered data differs from the
        // original at every hop.
        altered[0] ^= 1;
        EXPECT_FALSE(read_blinded_hop(node_key, path_key, altered).has_value());
    }
}

// Builds the onion from the vector's full route, then peels it hop by hop. `path_key` carries the
// blinding state from one hop to the next.
TEST(RouteBlinding, PaymentOnionIntoABlindedPath) {
    const auto vector = load("bolt04-blinded-payment-onion-test.json");
    const auto& generate = vector["generate"];
    std::vector<OnionHop> hops;
    for (const auto& hop : generate["full_route"]["hops"]) {
        // The vector's payloads carry their length prefix; the builder adds its own.
        const auto entry = unhex(hop["payload"]);
        ln::wire::Reader r(entry);
        std::uint64_t length = 0;
        ASSERT_TRUE(r.bigsize(length));
        // The prefix must cover exactly what is left in the entry; otherwise `rest()` would hand
        // the builder a payload of the wrong length.
        ASSERT_EQ(length, r.remaining());
        hops.push_back({public_key(hop["pubkey"]), Bytes(r.rest().begin(), r.rest().end())});
    }
    const auto associated_data = unhex(generate["associated_data"]);
    const auto built = build_onion(hops, private_key(generate["session_key"]), associated_data).value();
    EXPECT_EQ(hex(built.packet), generate["onion"].get<std::string>());

    // Alice peels as any node; Bob is the introduction node (his path key comes in the payload);
    // Carol, Dave and Eve get theirs beside the onion and peel with their blinded keys.
    const auto& decrypt = vector["decrypt"]["hops"];
    // Empty until a payload supplies a path key. While it is empty, the hop peels with its plain
    // node key.
    std::optional<ln::crypto::PublicKey> path_key;
    for (std::size_t i = 0; i < decrypt.size(); ++i) {
        SCOPED_TRACE(decrypt[i]["alias"].get<std::string>());
        OnionBytes packet{};
        const auto bytes = unhex(decrypt[i]["onion"]);
        // The copy below has no bound of its own, so the size must match first.
        ASSERT_EQ(bytes.size(), packet.size());
        std::copy(bytes.begin(), bytes.end(), packet.begin());
        const auto node_key = private_key(decrypt[i]["node_privkey"]);
        // From the hop after the introduction node on, the sender encrypted to the blinded node
        // id, and the matching private key needs both the node key and the path key.
        const auto peel_key = path_key ? blinded_node_key(node_key, *path_key).value() : node_key;
        const auto peeled = peel_onion(OnionView(packet), peel_key, associated_data);
        ASSERT_TRUE(peeled.has_value()) << peeled.error().reason;
        if (i + 1 < decrypt.size()) {
            ASSERT_TRUE(peeled->next_packet.has_value());
            // Each round loads its packet from the vector rather than from the previous peel, so
            // this comparison is what ties one hop's output to the next hop's input.
            EXPECT_EQ(hex(*peeled->next_packet), decrypt[i + 1]["onion"].get<std::string>());
        } else {
            EXPECT_TRUE(peeled->is_final());
        }
        const auto payload = ln::wire::Payload::decode(peeled->payload).value();
        // Must come before the encrypted data is read: the introduction node needs this key to
        // open its own data in the same round.
        if (payload.current_path_key) path_key = payload.current_path_key->path_key;
        if (!payload.encrypted_recipient_data) continue;
        ASSERT_TRUE(path_key.has_value());
        // Takes the plain node key, not `peel_key`; the blinding is applied from the path key
        // passed beside it.
        const auto hop = read_blinded_hop(node_key, *path_key, payload.encrypted_recipient_data->encrypted_recipient_data);
        ASSERT_TRUE(hop.has_value()) << hop.error().message;
        EXPECT_EQ(hop->next_path_key, public_key(decrypt[i]["next_path_key"]));
        path_key = hop->next_path_key;
    }
}

// The expiry deltas add up to 50 + 75 + 25 = 150. The rates of 100 and 150 millionths compound to
// slightly over 250 and are rounded up to 251.
TEST(RouteBlinding, AggregatePayinfo) {
    const auto vector = load("bolt04-blinded-payment-onion-test.json");
    // Bob, Carol and Dave forward inside the path; Eve is the recipient.
    const std::vector<RelayTerms> relays = {{10000, 0, 50}, {100, 150, 75}, {0, 100, 25}};
    const auto payinfo = aggregate_payinfo(relays, 0, 1, 2).value();
    const auto& expected = vector["generate"]["blinded_payinfo"];
    EXPECT_EQ(payinfo.fee_base_msat, expected["fee_base_msat"].get<std::uint32_t>());
    EXPECT_EQ(payinfo.fee_proportional_millionths, expected["fee_proportional_millionths"].get<std::uint32_t>());
    EXPECT_EQ(payinfo.cltv_expiry_delta, expected["cltv_expiry_delta"].get<std::uint16_t>());
    // With no relays, the recipient's own 18 blocks are all that remains.
    EXPECT_EQ(aggregate_payinfo({}, 18, 0, 0).value().cltv_expiry_delta, 18);

    // Two base fees of 4,000,000,000 make 8,000,000,000, beyond the 32-bit maximum of
    // 4,294,967,295, so the sum must be refused rather than wrapped.
    const std::vector<RelayTerms> greedy(2, RelayTerms{4'000'000'000u, 0, 0});
    EXPECT_FALSE(aggregate_payinfo(greedy, 0, 0, 0).has_value());
    // Likewise 2 * 40000 = 80000 exceeds the 16-bit maximum of 65535.
    const std::vector<RelayTerms> slow(2, RelayTerms{0, 0, 40000});
    EXPECT_FALSE(aggregate_payinfo(slow, 0, 0, 0).has_value());
}

}  // namespace
