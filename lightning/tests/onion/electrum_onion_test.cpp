// Electrum's onion code (electrum.lnonion), an independent implementation, peels the onions this
// library builds and builds onions it peels; error packets cross over both ways too.
#include "onion/error_packet.hpp"
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"

#include "../electrum_script.hpp"
#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;
using ln::test::ElectrumRun;

constexpr const char* SCRIPT = "lightning/tests/onion/electrum_onion.py";

// Every argument is hex or a job name, so the shell needs no quoting.
ElectrumRun electrum(const std::vector<std::string>& arguments) {
    // The result holds the script's named values, its raw output, and a reason when the run was
    // skipped. Callers look at the skip reason before they read a value.
    return ln::test::run_electrum_script(SCRIPT, arguments);
}

// The id is written as eight big-endian bytes, the lowest byte going to index 7 first. Leading
// zeros are kept: 0x0c35000001000a becomes 000c35000001000a, the sixteen digits compared with
// Electrum's value.
std::string scid_hex(std::uint64_t scid) {
    Bytes bytes(8);
    // The index is signed so that the loop can end below zero.
    for (int i = 7; i >= 0; --i, scid >>= 8)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(scid);
    return hex(bytes);
}

// Index i means the same hop in node_keys, hops and forwards. forwards is one shorter, because the
// last hop has final_payload instead, so it may be indexed only for hops before the last.
struct Route {
    std::vector<ln::crypto::PrivateKey> node_keys;
    std::vector<OnionHop> hops;
    std::vector<ForwardPayload> forwards;
    FinalPayload final_payload;
};

// Amounts fall by 100 msat and expiries by 40 blocks from hop to hop, so no two payloads are alike
// and one read at the wrong hop shows up in the comparison.
Route three_hop_route() {
    Route route;
    for (std::uint8_t i = 0; i < 3; ++i)
        route.node_keys.push_back(repeated_key(static_cast<std::uint8_t>(0x31 + i)));
    route.forwards = {{2'000'200, 800'080, 0x0c35000001000a}, {2'000'100, 800'040, 0x0c35100002000b}};
    route.final_payload.amt_to_forward = 2'000'000;
    route.final_payload.outgoing_cltv_value = 800'000;
    // The total of 6'000'000 differs from the 2'000'000 this payment delivers, so a reader that
    // mixes up the two fields is noticed.
    route.final_payload.payment_data = PaymentData{bytes32(std::string(64, '5')), 6'000'000};
    // No payment_metadata: Electrum 4.3.4 does not know type 16 and, it being even, refuses the
    // payload (as BOLT 4 tells a reader to); a sender includes it only for invoices that carry it.
    for (std::size_t i = 0; i < 2; ++i)
        route.hops.push_back({route.node_keys[i].public_key(), encode_hop_payload(route.forwards[i])});
    route.hops.push_back({route.node_keys[2].public_key(), encode_hop_payload(route.final_payload)});
    return route;
}

// The onion's HMACs cover this hash as associated data, so building and peeling must be given the
// same one or the packet is refused.
const Bytes PAYMENT_HASH(32, 0x99);

// Two peelings run side by side over the same onion: Electrum works on the hex in packet, our code
// on the bytes in ours. At each relay the two results must agree before the next round starts.
TEST(ElectrumOnion, ElectrumPeelsOurOnion) {
    const auto route = three_hop_route();
    const auto built = build_onion(route.hops, repeated_key(0x61), PAYMENT_HASH).value();
    std::string packet = hex(built.packet);
    OnionBytes ours = built.packet;
    for (std::size_t i = 0; i < route.hops.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i));
        const auto run = electrum({"peel", packet, hex(route.node_keys[i].bytes()), hex(PAYMENT_HASH)});
        // A skip must be ruled out before the values are read, since a run that did not happen has
        // none to offer.
        if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
        ASSERT_TRUE(run.values.contains("final")) << run.output;
        const bool is_final = i + 1 == route.hops.size();
        EXPECT_EQ(run.values.at("final"), is_final ? "1" : "0");
        if (!is_final) {
            const auto& forward = route.forwards[i];
            EXPECT_EQ(run.values.at("amt_to_forward"), std::to_string(forward.amt_to_forward));
            EXPECT_EQ(run.values.at("outgoing_cltv_value"), std::to_string(forward.outgoing_cltv_value));
            EXPECT_EQ(run.values.at("short_channel_id"), scid_hex(forward.short_channel_id));
            // Electrum's next packet is the one we would forward.
            const auto peeled = peel_onion(OnionView(ours), route.node_keys[i], PAYMENT_HASH);
            // The error is printed and the test stops here, because next_packet can be read only
            // from a successful peel.
            ASSERT_TRUE(peeled) << peeled.error().reason;
            ours = peeled->next_packet.value();
            // The next hop is given what Electrum itself produced, not our copy, so its output is
            // carried through the whole route.
            packet = run.values.at("next");
            EXPECT_EQ(packet, hex(ours));
            continue;
        }
        const auto& final_payload = route.final_payload;
        EXPECT_EQ(run.values.at("amt_to_forward"), std::to_string(final_payload.amt_to_forward));
        EXPECT_EQ(run.values.at("outgoing_cltv_value"), std::to_string(final_payload.outgoing_cltv_value));
        EXPECT_EQ(run.values.at("payment_secret"), hex(final_payload.payment_data->payment_secret));
        EXPECT_EQ(run.values.at("total_msat"), std::to_string(final_payload.payment_data->total_msat));
        // The final payload names no channel to forward over, and a value here would mean that
        // Electrum read the hop as a relay.
        EXPECT_FALSE(run.values.contains("short_channel_id"));
    }
}

TEST(ElectrumOnion, WePeelElectrumsOnion) {
    const auto route = three_hop_route();
    std::vector<std::string> arguments = {"build", hex(repeated_key(0x62).bytes()), hex(PAYMENT_HASH)};
    // Each hop is passed as its node id and encoded payload joined by a colon, in route order, so
    // Electrum wraps exactly the payload bytes we would.
    for (const auto& hop : route.hops) arguments.push_back(hex(hop.node_id.bytes()) + ":" + hex(hop.payload));
    const auto run = electrum(arguments);
    if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
    ASSERT_TRUE(run.values.contains("onion")) << run.output;
    const auto onion = unhex(run.values.at("onion"));
    // The copy below writes into a fixed-size array, so a longer onion must stop the test first.
    ASSERT_EQ(onion.size(), ONION_PACKET_SIZE);

    // Same route, same session key: the same bytes as ours, and every hop reads its own payload.
    EXPECT_EQ(hex(build_onion(route.hops, repeated_key(0x62), PAYMENT_HASH).value().packet), hex(onion));
    OnionBytes packet{};
    std::copy(onion.begin(), onion.end(), packet.begin());
    for (std::size_t i = 0; i < route.hops.size(); ++i) {
        const auto peeled = peel_onion(OnionView(packet), route.node_keys[i], PAYMENT_HASH);
        ASSERT_TRUE(peeled) << "hop " << i << ": " << peeled.error().reason;
        // Whether the payload is read as final comes from the peeled onion and not from the index.
        // If the two disagreed, std::get would throw on the wrong alternative.
        const auto payload = parse_hop_payload(peeled->payload, peeled->is_final()).value();
        if (i + 1 < route.hops.size()) {
            EXPECT_EQ(std::get<ForwardPayload>(payload), route.forwards[i]);
            packet = peeled->next_packet.value();
        } else {
            EXPECT_TRUE(peeled->is_final());
            EXPECT_EQ(std::get<FinalPayload>(payload), route.final_payload);
        }
    }
}

// The error travels from the failing hop back to the sender, gaining a layer at each hop. Both
// directions use the shared secrets of one onion, which the builder returns in route order.
TEST(ElectrumOnion, ErrorPacketsCrossBothWays) {
    const auto route = three_hop_route();
    const auto built = build_onion(route.hops, repeated_key(0x63), PAYMENT_HASH).value();
    const auto& secrets = built.shared_secrets;
    // The session key and the node ids are enough for Electrum to derive the same three shared
    // secrets, so the secrets themselves are not passed.
    const std::vector<std::string> decode_arguments = {
        hex(repeated_key(0x63).bytes()), hex(route.hops[0].node_id.bytes()),
        hex(route.hops[1].node_id.bytes()), hex(route.hops[2].node_id.bytes())};

    // Ours, from the final hop, read by Electrum.
    const ln::wire::failure::IncorrectOrUnknownPaymentDetails details{.htlc_msat = 2'000'000,
                                                                      .height = 800'001};
    Bytes packet = build_error_packet(secrets[2], details).value();
    // build_error_packet has already put on the layer of hop 2, so only hops 1 and 0 wrap. The
    // decrement inside the condition visits 1, then 0, and stops without using a wrapped index.
    for (std::size_t i = 2; i-- > 0;) packet = wrap_error_packet(secrets[i], packet);
    std::vector<std::string> arguments = {"decode_error", hex(packet)};
    arguments.insert(arguments.end(), decode_arguments.begin(), decode_arguments.end());
    auto run = electrum(arguments);
    if (!run.skip_reason.empty()) GTEST_SKIP() << run.skip_reason;
    ASSERT_TRUE(run.values.contains("sender")) << run.output;
    // Hops are counted from zero, so 2 is the last of three.
    EXPECT_EQ(run.values.at("sender"), "2");
    EXPECT_EQ(run.values.at("failure"),
              hex(ln::wire::encode_failure_message(ln::wire::FailureMessage(details)).value()));

    // Electrum's, from the second hop (it needs the onion that hop received), read by us.
    const auto second_packet =
        peel_onion(OnionView(built.packet), route.node_keys[0], PAYMENT_HASH).value().next_packet.value();
    const ln::wire::failure::TemporaryChannelFailure busy{.channel_update = {0x01, 0x02, 0x03}};
    const auto failure = ln::wire::encode_failure_message(ln::wire::FailureMessage(busy)).value();
    // No skip check is needed again: the first run would have ended the test.
    run = electrum({"error", hex(route.node_keys[1].bytes()), hex(second_packet), hex(failure)});
    ASSERT_TRUE(run.values.contains("packet")) << run.output;
    const auto from_electrum = unhex(run.values.at("packet"));
    // Equal bytes show that both sides pad, authenticate and encrypt alike, which a successful
    // decryption alone would not prove.
    EXPECT_EQ(hex(from_electrum), hex(build_error_packet(secrets[1], failure)));
    // Hop 1 made the packet and its layer is already on, so a single wrap by hop 0 brings it to
    // the form the sender receives.
    const auto decrypted = decrypt_error_packet(wrap_error_packet(secrets[0], from_electrum), secrets);
    ASSERT_TRUE(decrypted) << decrypted.error().reason;
    EXPECT_EQ(decrypted->hop_index, 1u);
    EXPECT_EQ(std::get<ln::wire::failure::TemporaryChannelFailure>(decrypted->failure).channel_update,
              busy.channel_update);
}

}  // namespace
