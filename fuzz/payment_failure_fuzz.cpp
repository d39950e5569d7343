// Any bytes as a failure message a node of the route sent back (its channel_update included),
// as a payment's stored attempts, or as its stored reason: a lesson or an error, never a crash.
// Attempts and reasons that read write back to the same bytes.
#include "payment/failure_lesson.hpp"
#include "payment/payment_attempts.hpp"
#include "store/payment_failure_codec.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace {

ln::routing::Route three_hops() {
    ln::routing::Route route;
    for (std::uint8_t i = 1; i <= 3; ++i) {
        ln::routing::NodeId id{};
        id[0] = 0x02;
        id[32] = i;
        route.hops.push_back({id, i * 0x10ull, 3'000u - i, 900u - i, i < 3 ? 1u : 0u});
    }
    return route;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    if ((data[0] & 3) == 3) {
        auto reason = ln::store::decode_payment_failure(input);
        if (!reason) return 0;
        const auto again = ln::store::encode_payment_failure(*reason);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) __builtin_trap();
        return 0;
    }
    if (data[0] & 1) {
        auto attempts = ln::payment::decode_attempts(input);
        if (!attempts) return 0;
        const auto again = ln::payment::encode_attempts(*attempts);
        if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) __builtin_trap();
        return 0;
    }
    auto failure = ln::wire::decode_failure_message(input);
    if (!failure) return 0;
    static const auto route = three_hops();
    const auto lesson =
        ln::payment::learn_from_failure(ln::onion::OnionFailure{static_cast<std::size_t>(data[0] >> 1) % 3, *failure}, route);
    if (lesson.failure.message.empty()) __builtin_trap();
    return 0;
}
