// Hop payloads: what the sender writes reads back the same, the BOLT 4 vector's payloads read as
// the hops they are, and each broken rule names its type and offset in invalid_onion_payload.
#include "onion/hop_payload.hpp"

#include "onion_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::onion;
using namespace ln::onion::test;

TEST(HopPayload, ForwardAndFinalPayloadsReadBackAsWritten) {
    const ForwardPayload forward{
        .amt_to_forward = 1'000'123, .outgoing_cltv_value = 800'144, .short_channel_id = 0x0c3500000a0001};
    // Each record is type, length and value. The amount 1'000'123 is 0f42bb and the expiry 800'144
    // is 0c3590, both without leading zero bytes, while the channel id has a fixed width of 8 and
    // keeps its zero.
    EXPECT_EQ(hex(encode_hop_payload(forward)),
              "02030f42bb"
              "04030c3590"
              "0608000c3500000a0001");
    auto read = parse_hop_payload(encode_hop_payload(forward), false);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(std::get<ForwardPayload>(*read), forward);

    // Without payment_data the total falls back to the amount, 5000. The full payload carries its
    // own total, 15000, and that one counts.
    FinalPayload bare;
    bare.amt_to_forward = 5000;
    bare.outgoing_cltv_value = 144;
    FinalPayload full = bare;
    full.payment_data = PaymentData{bytes32(std::string(64, 'a')), 15000};
    full.payment_metadata = Bytes{0x01, 0x02, 0x03};
    const FinalPayload zero_amount;  // tu64 zero is written as nothing
    for (const auto& final_payload : {bare, full, zero_amount}) {
        auto parsed = parse_hop_payload(encode_hop_payload(final_payload), true);
        ASSERT_TRUE(parsed) << parsed.error().reason;
        EXPECT_EQ(std::get<FinalPayload>(*parsed), final_payload);
    }
    EXPECT_EQ(bare.total_msat(), 5000u);
    EXPECT_EQ(full.total_msat(), 15000u);
}

TEST(HopPayload, TheBolt4VectorPayloadsReadAsTheirHops) {
    const auto vectors = load("bolt04-onion-test.json");
    const auto& hops = vectors["generate"]["hops"];
    for (std::size_t i = 0; i < hops.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i));
        Bytes entry = unhex(hops[i]["payload"]);
        // The vector's payloads begin with their length, which parse_hop_payload does not expect.
        // A first byte below 0xfd is the length itself; 0xfd is followed by two more bytes, so
        // three go.
        entry.erase(entry.begin(), entry.begin() + (entry[0] < 0xfd ? 1 : 3));
        const bool is_final = i + 1 == hops.size();
        auto read = parse_hop_payload(entry, is_final);
        ASSERT_TRUE(read) << read.error().reason;
        if (!is_final) {
            // The vector numbers its channels from 1, so hop 0 must name channel 1.
            EXPECT_EQ(std::get<ForwardPayload>(*read).short_channel_id, i + 1);
            continue;
        }
        // The last hop's payload has payment_data and an unknown odd record, which is skipped.
        const auto& final_payload = std::get<FinalPayload>(*read);
        EXPECT_EQ(final_payload.amt_to_forward, 10000u);
        EXPECT_EQ(final_payload.outgoing_cltv_value, 1000u);
        ASSERT_TRUE(final_payload.payment_data);
        EXPECT_EQ(final_payload.payment_data->total_msat, 10000u);
    }
}

// The offset is where the offending record starts, counted in bytes from the start of the stream.
// A missing record has no place, so its offset is 0.
TEST(HopPayload, BrokenRulesNameTheTypeAndOffset) {
    struct Case {
        std::string name;
        std::string stream;
        bool is_final;
        std::uint64_t type;
        std::uint16_t offset;
    };
    const std::string amt = "02022710";   // 10000 msat
    const std::string cltv = "040203e8";  // 1000
    const std::string scid = "06080000000000000001";
    // The length 0x22 is 34: a secret of 32 bytes and a total of 2 bytes.
    const std::string data = "0822" + std::string(64, '1') + "2710";
    // amt and cltv take 4 bytes each and scid 10, so a record after the first two starts at 8 and
    // one after all three at 18. In the last row the type 2 is spelled in three bytes; as no type
    // could be read, both type and offset are 0.
    const std::vector<Case> cases = {
        {"no amount", cltv + scid, false, 2, 0},
        {"no expiry", amt + scid, false, 4, 0},
        {"forward without channel", amt + cltv, false, 6, 0},
        {"forward with payment_data", amt + cltv + scid + data, false, 8, 18},
        {"final with channel", amt + cltv + scid, true, 6, 8},
        {"unknown even type", amt + cltv + "0e0100", true, 14, 8},
        {"types out of order", cltv + amt, true, 2, 4},
        {"duplicate type", amt + amt + cltv, true, 2, 4},
        {"record past the end", amt + "0405", true, 4, 4},
        {"non-minimal amount", "0203002710" + cltv, true, 2, 0},
        {"amount wider than 8 bytes", "0209010000000000000000" + cltv, true, 2, 0},
        {"short channel id too short", amt + cltv + "0607000000000000", false, 6, 8},
        {"payment_data too short", amt + cltv + "081f" + std::string(62, '1'), true, 8, 8},
        {"blinded route data", amt + cltv + "0a0101", true, 10, 8},
        {"non-minimal type", "fd0002022710", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = parse_hop_payload(unhex(c.stream), c.is_final);
        // The error is read below, which is allowed only when there is no value, so a payload that
        // parses must stop the test.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().failure.type_, c.type);
        EXPECT_EQ(read.error().failure.offset, c.offset);
        EXPECT_FALSE(read.error().reason.empty());
    }
}

}  // namespace
