// BOLT 1's negotiated features, and the address descriptors `init` carries as `remote_addr`.
#include "peer/peer_features.hpp"
#include "peer/address_descriptor.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln;

// Features come in pairs of bits: the even one means required, the odd one optional. Bits 6 and 7
// are therefore the same feature at two strengths.
wire::FeatureBits bits(std::initializer_list<std::size_t> set) {
    wire::FeatureBits f;
    for (auto b : set) f.set(b);
    return f;
}

TEST(NegotiatedFeatures, FollowBoltOne) {
    struct Case {
        const char* what;
        // When both sides offer a feature, the result takes the stronger form: 7 against 6 gives
        // 6, and only 7 against 7 stays 7. A feature offered by one side is dropped, as with 201,
        // unless it is one of the assumed ones, such as bit 12.
        wire::FeatureBits ours, theirs, negotiated;
    };
    const Case cases[] = {
        {"both optional", bits({7}), bits({7}), bits({7})},
        {"we require, they offer", bits({6}), bits({7}), bits({6})},
        {"they require, we offer", bits({7}), bits({6}), bits({6})},
        {"we require, they are silent: assumed", bits({12}), bits({}), bits({12})},
        {"only we offer optionally", bits({7}), bits({}), bits({})},
        {"only they offer", bits({}), bits({7, 201}), bits({})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peer::negotiated_features(c.ours, c.theirs), c.negotiated) << c.what;

    // Against ourselves: exactly what we offer, the assumed features among them.
    auto ours = wire::our_init_features();
    auto negotiated = peer::negotiated_features(ours, ours);
    EXPECT_EQ(negotiated, ours);
    // An empty set stands for a peer that announces nothing; these features must still come out as
    // required.
    for (auto f : {wire::Feature::DataLossProtect, wire::Feature::VarOnionOptin,
                   wire::Feature::StaticRemoteKey, wire::Feature::PaymentSecret})
        EXPECT_TRUE(peer::negotiated_features(ours, {}).requires_feature(f));
}

TEST(AddressDescriptor, RemoteAddrOnlyForPublicAddresses) {
    auto endpoint = [](const char* ip, std::uint16_t port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
    };
    EXPECT_EQ(peer::remote_addr_for(endpoint("203.0.114.7", 9735)),
              (std::vector<std::uint8_t>{1, 203, 0, 114, 7, 0x26, 0x07}));
    // An IPv4 address mapped into IPv6 must come out as a plain type 1 descriptor, not as an IPv6
    // one.
    EXPECT_EQ(peer::remote_addr_for(endpoint("::ffff:8.8.8.8", 1)),
              (std::vector<std::uint8_t>{1, 8, 8, 8, 8, 0, 1}));
    auto v6 = peer::remote_addr_for(endpoint("2a01:4f8::1", 9735));
    ASSERT_TRUE(v6);
    // One type byte, 16 address bytes and two port bytes.
    EXPECT_EQ(v6->size(), 19u);
    EXPECT_EQ(peer::decode_address_descriptor(*v6)->to_string(), "[2a01:4f8::1]:9735");
    // Loopback, private, link-local, shared, unspecified, benchmarking, multicast and
    // documentation addresses give no descriptor. The last entry shows that a mapped address is
    // judged by the IPv4 address inside it.
    for (const char* ip :
         {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "100.64.0.1", "0.0.0.0",
          "198.18.0.1", "224.0.0.1", "::1", "fe80::1", "fd00::1", "2001:db8::1", "::ffff:192.168.0.1"})
        EXPECT_FALSE(peer::remote_addr_for(endpoint(ip, 9735))) << ip;
}

TEST(AddressDescriptor, DecodesEachTypeAndRefusesMalformedOnes) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(peer::decode_address_descriptor(Bytes{1, 1, 2, 3, 4, 0x26, 0x07})->to_string(), "1.2.3.4:9735");
    // A host name descriptor has type 5, then a length byte, the name and the port; 11 is the
    // length of example.com.
    Bytes host{5, 11};
    for (char c : std::string("example.com")) host.push_back(static_cast<std::uint8_t>(c));
    host.insert(host.end(), {0, 80});
    auto named = peer::decode_address_descriptor(host);
    ASSERT_TRUE(named) << named.error().message;
    EXPECT_EQ(named->kind, peer::PeerAddress::Kind::HostName);
    EXPECT_EQ(named->to_string(), "example.com:80");

    // A Tor v3 address round-trips through its 35 raw bytes.
    auto onion =
        peer::parse_peer_address("duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad.onion:9735")
            .value();
    Bytes tor{4};
    {
        std::uint32_t acc = 0;
        int nbits = 0;
        for (char c : onion.host.substr(0, 56)) {
            // Base32 decoding: a to z are 0 to 25 and 2 to 7 are 26 to 31. Each letter adds five
            // bits, and a byte is taken from the top once eight are waiting. For the leading d and
            // u, 3 and 20 make 116 in ten bits; shifting right by two gives 0x1d and leaves two
            // bits. At most seven bits remain after a step, so one byte per letter is enough.
            // Older bits stay in acc, but the cast drops them.
            acc = (acc << 5) | static_cast<std::uint32_t>(c >= 'a' ? c - 'a' : c - '2' + 26);
            nbits += 5;
            if (nbits >= 8) tor.push_back(static_cast<std::uint8_t>(acc >> (nbits -= 8)));
        }
    }
    tor.insert(tor.end(), {0x26, 0x07});
    // One type byte, 35 bytes from 56 letters of five bits each, and two port bytes.
    ASSERT_EQ(tor.size(), 38u);
    EXPECT_EQ(peer::decode_address_descriptor(tor).value(), onion);
    // Index 5 falls inside the 32-byte key, so type, length and port stay valid.
    tor[5] ^= 1;  // breaks the checksum
    EXPECT_FALSE(peer::decode_address_descriptor(tor));

    // Most rows are well formed apart from the fault named beside them. Both bad host names carry
    // a correct length byte, for instance, so it is their content that must be refused.
    const Bytes bad[] = {
        {},                                        // nothing
        {1, 1, 2, 3, 4, 0x26},                     // short
        {1, 1, 2, 3, 4, 0x26, 0x07, 0},            // long
        {1, 1, 2, 3, 4, 0, 0},                     // port 0
        {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1},  // retired Tor v2
        {6, 1, 2},                                 // unknown type
        {5, 3, 'a', ' ', 'b', 0, 1},               // not a host name
        {5, 2, 0xc3, 0xa9, 0, 1},                  // not ASCII
        {5},                                       // no length
    };
    for (const auto& b : bad) EXPECT_FALSE(peer::decode_address_descriptor(b)) << b.size();
}

}  // namespace
