// Onion construction and peeling: the BOLT 4 onion vector byte for byte, peeled at each of its
// hops, routes of every length, and the answers a node owes for packets it cannot peel.
#include "onion/sphinx.hpp"

#include "onion/onion_keys.hpp"
#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;

//! The vector's payloads carry their BigSize length; the builder takes the bare stream.
Bytes strip_length(const Bytes& entry) {
    // A first byte below 0xfd is itself the length, so one byte is dropped; 0xfd announces a
    // two-byte length, so three are. The entry must not be empty. The longer BigSize forms are not
    // handled, as no payload that fits in 1300 bytes needs them.
    const std::size_t prefix = entry[0] < 0xfd ? 1 : 3;
    return Bytes(entry.begin() + static_cast<std::ptrdiff_t>(prefix), entry.end());
}

// Pairs each hop's public key with its bare payload, in route order. The tests use the result both
// as input to the builder and as the expected payloads after peeling.
std::vector<OnionHop> vector_hops(const nlohmann::json& vectors) {
    std::vector<OnionHop> hops;
    for (const auto& hop : vectors["generate"]["hops"])
        hops.push_back({public_key(hop["pubkey"]), strip_length(unhex(hop["payload"]))});
    return hops;
}

OnionView view(const OnionBytes& packet) { return OnionView(packet); }

// The session key is fixed by the vector, which makes the packet reproducible and allows a
// comparison byte for byte.
TEST(Sphinx, BuildsTheBolt4OnionVector) {
    const auto vectors = load("bolt04-onion-test.json");
    const auto& generate = vectors["generate"];
    const auto built = build_onion(vector_hops(vectors), private_key(generate["session_key"]),
                                   unhex(generate["associated_data"]));
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(hex(built->packet), vectors["onion"].get<std::string>());

    // The same route and session key as the error vector, whose shared secrets are listed.
    const auto errors = load("bolt04-onion-error-test.json");
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(built->shared_secrets.size(), errors["generate"]["hops"].size());
    for (std::size_t i = 0; i < built->shared_secrets.size(); ++i)
        EXPECT_EQ(hex(built->shared_secrets[i]),
                  errors["generate"]["hops"][i]["hop_shared_secret"].get<std::string>());
}

// Feeds each peeled packet into the next peel, so a wrong byte in a forwarded packet also shows up
// as a failure at the following hop.
TEST(Sphinx, PeelsTheBolt4OnionVectorAtEveryHop) {
    const auto vectors = load("bolt04-onion-test.json");
    const auto hops = vector_hops(vectors);
    const auto associated_data = unhex(vectors["generate"]["associated_data"]);
    // Built here for the sender's shared secrets alone; the packet that gets peeled is the one
    // from the vector.
    const auto secrets = build_onion(hops, private_key(vectors["generate"]["session_key"]), associated_data)
                             .value()
                             .shared_secrets;
    OnionBytes packet{};
    const auto onion = unhex(vectors["onion"]);
    std::copy(onion.begin(), onion.end(), packet.begin());

    for (std::size_t i = 0; i < hops.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i));
        const auto peeled = peel_onion(view(packet), private_key(vectors["decode"][i]), associated_data);
        ASSERT_TRUE(peeled) << peeled.error().reason;
        EXPECT_EQ(hex(peeled->payload), hex(hops[i].payload));
        EXPECT_EQ(peeled->shared_secret, secrets[i]);
        EXPECT_EQ(peeled->is_final(), i + 1 == hops.size());
        // The last hop yields no next packet, and the loop ends there.
        if (peeled->next_packet) packet = *peeled->next_packet;
    }
}

// Hop i gets the key pattern 0x10 + i and a payload filled with i + 1, so hop 0 has key bytes 0x10
// and payload bytes 0x01. Tests can recreate any hop's private key from its index, and payloads
// swapped between hops would be noticed.
std::vector<OnionHop> route(std::size_t length, std::size_t payload_size) {
    std::vector<OnionHop> hops;
    for (std::size_t i = 0; i < length; ++i) {
        Bytes payload(payload_size, static_cast<std::uint8_t>(i + 1));
        hops.push_back({repeated_key(static_cast<std::uint8_t>(0x10 + i)).public_key(), payload});
    }
    return hops;
}

// Builds each route, then peels it with the recreated node keys, comparing payload, shared secret
// and finality at every hop.
TEST(Sphinx, EveryRouteLengthAndAFullPacketPeelBackToTheirPayloads) {
    struct Case {
        std::size_t hops;
        std::size_t payload_size;
    };
    // 1300 bytes exactly: 20 hops of 30-byte payloads (1 + 30 + 32 = 63 each) leave 40 bytes of
    // padding; one hop of 1265 bytes (3-byte length) fills the packet.
    const Bytes associated_data(32, 0x42);
    // Payloads of 253 bytes are the first to need the three-byte length: 3 * (3 + 253 + 32) = 864
    // bytes. Those of 250 still use one byte: 4 * (1 + 250 + 32) = 1132.
    for (const Case c : {Case{1, 2}, Case{2, 40}, Case{4, 250}, Case{20, 30}, Case{1, 1265}, Case{3, 253}}) {
        SCOPED_TRACE(std::to_string(c.hops) + " hops of " + std::to_string(c.payload_size) + " bytes");
        const auto hops = route(c.hops, c.payload_size);
        const auto built = build_onion(hops, repeated_key(0x77), associated_data);
        ASSERT_TRUE(built) << built.error().message;
        ASSERT_EQ(built->shared_secrets.size(), c.hops);
        OnionBytes packet = built->packet;
        for (std::size_t i = 0; i < c.hops; ++i) {
            const auto peeled =
                peel_onion(view(packet), repeated_key(static_cast<std::uint8_t>(0x10 + i)), associated_data);
            ASSERT_TRUE(peeled) << "hop " << i << ": " << peeled.error().reason;
            EXPECT_EQ(peeled->payload, hops[i].payload);
            EXPECT_EQ(peeled->shared_secret, built->shared_secrets[i]);
            // Fatal, because a hop that is wrongly final or not final would leave the following
            // rounds peeling the wrong packet.
            ASSERT_EQ(peeled->is_final(), i + 1 == c.hops);
            if (peeled->next_packet) packet = *peeled->next_packet;
        }
    }
}

// Each route breaks a different rule: no hops, too many hops, too many bytes, and a payload whose
// length of 1 is reserved.
TEST(Sphinx, RefusesRoutesThatCannotBeBuilt) {
    const Bytes associated_data(32, 0);
    // Takes 21 * (1 + 2 + 32) = 735 bytes, well within the packet, so the refusal has to come from
    // the number of hops.
    auto too_long = route(21, 2);
    auto too_big = route(2, 620);  // 2 * (3 + 620 + 32) = 1310 bytes
    auto reserved = route(1, 1);
    for (const auto& hops : {std::vector<OnionHop>{}, too_long, too_big, reserved})
        EXPECT_FALSE(build_onion(hops, repeated_key(1), associated_data)) << hops.size() << " hops";
}

// Covers failures found before the payload can be trusted to come from the sender. Each case
// departs from one good packet and its matching inputs in a single respect.
TEST(Sphinx, PacketsThatCannotBeAuthenticatedGetTheMalformedAnswer) {
    const Bytes associated_data(32, 0x42);
    const auto hops = route(2, 20);
    // The layout behind the offsets below: version at 0, public key at 1 to 33, hop payloads at 34
    // to 1333, HMAC at 1334 to 1365. Byte 100 therefore lies in the payloads and byte 1340 in the
    // HMAC.
    const auto good = build_onion(hops, repeated_key(0x77), associated_data).value().packet;
    using ln::wire::failure::InvalidOnionHmac;
    using ln::wire::failure::InvalidOnionKey;
    using ln::wire::failure::InvalidOnionVersion;

    // `key_byte` is the pattern of the peeling node's key: 0x10 is the first hop, for which the
    // packet was made, and 0x11 the second.
    struct Case {
        std::string name;
        OnionBytes packet;
        Bytes associated_data;
        std::uint8_t key_byte;
        std::uint16_t code;
    };
    // Works on a copy, so changes do not pile up from case to case.
    auto altered = [&](std::size_t at, std::uint8_t value) {
        OnionBytes packet = good;
        packet[at] = value;
        return packet;
    };
    OnionBytes off_curve = good;
    // Leaves the prefix byte at offset 1 valid and overwrites the 32 bytes of x, so it is the
    // coordinate that gets rejected and not the prefix.
    std::fill(off_curve.begin() + 2, off_curve.begin() + 34, 0xff);  // x beyond the field size
    const std::vector<Case> cases = {
        {"version 1", altered(0, 1), associated_data, 0x10, InvalidOnionVersion::CODE},
        {"uncompressed key prefix", altered(1, 0x04), associated_data, 0x10, InvalidOnionKey::CODE},
        {"key off the curve", off_curve, associated_data, 0x10, InvalidOnionKey::CODE},
        {"payload byte flipped", altered(100, static_cast<std::uint8_t>(good[100] ^ 1)), associated_data,
         0x10, InvalidOnionHmac::CODE},
        {"hmac byte flipped", altered(1340, static_cast<std::uint8_t>(good[1340] ^ 1)), associated_data, 0x10,
         InvalidOnionHmac::CODE},
        {"another payment hash", good, Bytes(32, 0x43), 0x10, InvalidOnionHmac::CODE},
        {"not our onion", good, associated_data, 0x11, InvalidOnionHmac::CODE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peeled = peel_onion(view(c.packet), repeated_key(c.key_byte), c.associated_data);
        ASSERT_FALSE(peeled);
        EXPECT_TRUE(peeled.error().is_malformed());
        EXPECT_EQ(peeled.error().failure_code(), c.code);
        // update_fail_malformed_htlc carries the hash of the onion as received.
        const auto encoded = ln::wire::encode_failure_message(peeled.error().failure).value();
        // The first two bytes of the encoded failure are its code; the 32 after them are the hash.
        EXPECT_EQ(hex(Bytes(encoded.begin() + 2, encoded.begin() + 34)), hex(ln::crypto::sha256(c.packet)));
    }
}

//! A one-hop packet whose plaintext entry is `entry` (the rest zeros), with a correct HMAC, so
//! only the entry itself is wrong.
OnionBytes authenticated_packet(const Bytes& entry, const ln::crypto::PrivateKey& node_key,
                                const ln::crypto::PrivateKey& session_key, const Bytes& associated_data) {
    // ECDH gives both sides the same secret, so the node derives this value from its own private
    // key and the session public key in the packet.
    const auto secret = session_key.ecdh(node_key.public_key());
    Bytes hop_payloads(HOP_PAYLOADS_SIZE, 0);
    std::copy(entry.begin(), entry.end(), hop_payloads.begin());
    // Encryption has to come before the HMAC, which covers the encrypted bytes. The cipher is an
    // XOR stream, so the node gets `entry` back by applying the same stream.
    apply_cipher_stream(derive_key("rho", secret), hop_payloads);
    // A separate copy, since the associated data is authenticated but must not end up in the
    // packet.
    Bytes covered = hop_payloads;
    covered.insert(covered.end(), associated_data.begin(), associated_data.end());
    const auto hmac = ln::crypto::hmac_sha256(derive_key("mu", secret), covered);

    // Zero-initialised, which leaves the version byte at offset 0 as 0.
    OnionBytes packet{};
    const auto point = session_key.public_key().bytes();
    std::copy(point.begin(), point.end(), packet.begin() + 1);
    std::copy(hop_payloads.begin(), hop_payloads.end(), packet.begin() + 34);
    std::copy(hmac.begin(), hmac.end(), packet.begin() + 34 + HOP_PAYLOADS_SIZE);
    return packet;
}

// The HMAC is correct in each case, so the node gets as far as reading the entry. The error must
// then carry the shared secret and not be of the malformed kind.
TEST(Sphinx, AnAuthenticatedButBrokenEntryIsAnsweredWithInvalidOnionPayload) {
    const Bytes associated_data(32, 0x42);
    const auto node_key = repeated_key(0x10);
    const auto session_key = repeated_key(0x77);
    struct Case {
        std::string name;
        Bytes entry;
    };
    // 0xfd 0x00 0x10 spells 16, which fits in one byte. 0xfd 0x05 0x00 spells 1280, and 3 + 1280 +
    // 32 = 1315 bytes exceeds 1300. 0xfd 0x04 0xf2 spells 1266, one more than the largest payload
    // that fits.
    for (const auto& c : std::vector<Case>{
             {"legacy length 0", {0x00}},
             {"reserved length 1", {0x01, 0x02}},
             {"non-minimal length", {0xfd, 0x00, 0x10}},
             {"payload past the packet", {0xfd, 0x05, 0x00}},
             {"no room for the next hmac", {0xfd, 0x04, 0xf2}},  // 3 + 1266 + 32 = 1301 bytes
         }) {
        SCOPED_TRACE(c.name);
        const auto packet = authenticated_packet(c.entry, node_key, session_key, associated_data);
        const auto peeled = peel_onion(view(packet), node_key, associated_data);
        ASSERT_FALSE(peeled);
        EXPECT_FALSE(peeled.error().is_malformed());
        EXPECT_EQ(peeled.error().shared_secret, session_key.ecdh(node_key.public_key()));
        EXPECT_EQ(peeled.error().failure_code(), ln::wire::failure::InvalidOnionPayload::CODE);
    }
    // The largest entry that fits is read, as the builder writes it.
    Bytes largest = {0xfd, 0x04, 0xf1};
    // 0x4f1 is 1265, so length, payload and next HMAC take 3 + 1265 + 32 = 1300 bytes. The 32
    // bytes after the entry stay zero, and a zero next HMAC marks the final hop.
    largest.resize(3 + 0x4f1, 0x2a);
    const auto packet = authenticated_packet(largest, node_key, session_key, associated_data);
    const auto peeled = peel_onion(view(packet), node_key, associated_data);
    ASSERT_TRUE(peeled) << peeled.error().reason;
    EXPECT_EQ(peeled->payload.size(), 0x4f1u);
    EXPECT_TRUE(peeled->is_final());
}

}  // namespace
