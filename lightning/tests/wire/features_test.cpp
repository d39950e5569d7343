/*
 * Checks how feature bits map to bytes and how a peer's set is judged against ours. Bits enter
 * through set() or from_bytes() and are read back with to_bytes(), test() or bits(). The set from
 * our_init_features() is then passed, after the peer's, to check_peer_features(), which succeeds
 * or returns an error.
 */
#include "encoding/hex.hpp"
#include "wire/features.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::wire;

TEST(FeatureBits, BigEndianLayout) {
    FeatureBits f;
    f.set(0);
    f.set(9);
    // The last byte holds bits 0 to 7. Bit 9 is value 2 in the byte before it, hence 02 01.
    EXPECT_EQ(ln::hex::encode(f.to_bytes()), "0201");
    auto back = FeatureBits::from_bytes(ln::hex::decode("000201").value());  // leading zero dropped
    EXPECT_EQ(back, f);
    EXPECT_TRUE(back.test(9));
    EXPECT_FALSE(back.test(8));
    EXPECT_EQ(back.bits(), (std::vector<std::size_t>{0, 9}));
    back.clear(9);
    // Clearing bit 9 empties the upper byte, which is then left out.
    EXPECT_EQ(ln::hex::encode(back.to_bytes()), "01");
    EXPECT_EQ((FeatureBits::from_bytes(std::vector<std::uint8_t>{0x80}) | f).bits(),
              (std::vector<std::size_t>{0, 7, 9}));
}

TEST(FeatureBits, OurSetOffersWhatChannelsNeed) {
    auto ours = our_init_features();
    for (Feature f : {Feature::VarOnionOptin, Feature::PaymentSecret, Feature::StaticRemoteKey,
                      Feature::GossipQueries, Feature::ProvideStorage})
        EXPECT_TRUE(ours.offers(f)) << static_cast<int>(f);
    // Our own set must pass our own check, or two nodes running this code would refuse each other.
    EXPECT_TRUE(check_peer_features(ours, ours));
}

TEST(FeatureBits, PeerRules) {
    auto ours = our_init_features();
    struct Case {
        std::vector<std::size_t> bits;
        bool accepted;
        const char* why;
    } cases[] = {
        {{}, true, ""},
        {{101}, true, "unknown odd bits are ignored"},
        {{100}, false, "unknown even bit"},
        {{28}, false, "known but unsupported required feature (dual_fund)"},
        {{22}, true, "required anchors: we build them"},
        {{23}, true, "optional anchors"},
        {{8, 14}, true, "required features we support"},
        {{17}, false, "basic_mpp without payment_secret"},
        {{15, 17}, true, "basic_mpp with payment_secret"},
        {{0, 8, 12, 14, 44}, true, "what current releases of deployed nodes require"},
    };
    for (const auto& c : cases) {
        FeatureBits theirs;
        for (auto bit : c.bits) theirs.set(bit);
        auto result = check_peer_features(theirs, ours);
        EXPECT_EQ(result.has_value(), c.accepted) << c.why;
    }
    FeatureBits unknown_even;
    unknown_even.set(100);
    EXPECT_EQ(check_peer_features(unknown_even, ours).error().message,
              "peer requires feature bit 100, which this node does not support");
}

}  // namespace
