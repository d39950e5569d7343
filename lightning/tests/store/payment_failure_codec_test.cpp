// A failed payment's reason in the node store: what it reads back, and what it refuses to read
// (nothing is made up from a damaged or unknown record; the English words stay in their column).
#include "store/payment_failure_codec.hpp"

#include <gtest/gtest.h>

namespace ln::store {
namespace {

PaymentFailure sample() {
    std::array<std::uint8_t, 33> node{};
    node.fill(0x02);
    return PaymentFailure{.kind = PaymentFailureKind::AboveFeeLimit,
                          .amount_msat = 25'000,
                          .needed_msat = 4'294'967'295,
                          .attempts = 2,
                          .last = PaymentFailureKind::PayeeRefused,
                          .refusal = PaymentRefusal{3, 3, node, 0x400f}};
}

TEST(PaymentFailureCodec, ReadsBackWhatItWroteAndRefusesTheRest) {
    for (const auto& failure : {sample(), PaymentFailure{.kind = PaymentFailureKind::NodeStopped}})
        EXPECT_EQ(decode_payment_failure(encode_payment_failure(failure)), failure);

    const auto bytes = encode_payment_failure(sample());
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto changed = bytes;
        changed.at(at) = value;
        return changed;
    };
    auto longer = bytes;
    longer.push_back(0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } refused[] = {
        {"empty: stored before reasons were values", {}},
        {"a later version", with(0, 2)},
        {"an unknown kind", with(1, 0)},
        {"an unknown kind of the last attempt", with(22, 99)},
        {"a refusal flag that is not 0 or 1", with(23, 2)},
        {"trailing bytes", longer},
        {"truncated", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
        {"one byte", {1}},
    };
    for (const auto& r : refused) EXPECT_FALSE(decode_payment_failure(r.bytes)) << r.name;
}

}  // namespace
}  // namespace ln::store
