/*
 * Converts the list of HTLC attempts of a payment to and from the bytes kept in its record. The
 * encoder and decoder walk the same fields in the same order with no field tags, so a change to
 * one needs the same change in the other and a new format byte. Decoding is strict: any byte
 * sequence that breaks a check gives an error and no partial list.
 */
#include "payment/payment_attempts.hpp"

#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"

namespace ln::payment {
namespace {

// Earlier records start with a compressed public key (0x02 or 0x03); these never do.
constexpr std::uint8_t ATTEMPTS_FORMAT = 0xa1;
// A route longer than an onion can address is never sent.
constexpr std::size_t MAX_HOPS = 27;

}  // namespace

// Looks at the first byte alone, so a true result does not promise that decode_attempts accepts
// the rest.
bool holds_attempts(std::span<const std::uint8_t> stored) {
    return !stored.empty() && stored[0] == ATTEMPTS_FORMAT;
}

// The header takes 3 bytes, each attempt 26 and each hop 61, all integers big-endian. One attempt
// over two hops is 3 + 26 + 122 = 151 bytes.
std::vector<std::uint8_t> encode_attempts(const std::vector<Attempt>& attempts) {
    ByteWriter out;
    out.write_u8(ATTEMPTS_FORMAT);
    out.write_u16_be(static_cast<std::uint16_t>(attempts.size()));
    for (const auto& attempt : attempts) {
        out.write_bytes(attempt.channel);
        out.write_u64_be(attempt.htlc_id);
        out.write_u8(static_cast<std::uint8_t>(attempt.status));
        out.write_u8(static_cast<std::uint8_t>(attempt.route.hops.size()));
        for (const auto& hop : attempt.route.hops) {
            out.write_bytes(hop.node_id);
            out.write_u64_be(hop.short_channel_id);
            out.write_u64_be(hop.amount_msat);
            out.write_u32_be(hop.cltv_expiry);
            out.write_u64_be(hop.fee_msat);
        }
    }
    return out.take();
}

Result<std::vector<Attempt>> decode_attempts(std::span<const std::uint8_t> stored) {
    const auto damaged = [](const std::string& what) { return fail("damaged payment attempts: " + what); };
    ByteReader in(stored);
    auto format = in.read_u8();
    if (!format || *format != ATTEMPTS_FORMAT) return damaged("unknown format");
    auto count = in.read_u16_be();
    if (!count) return damaged("truncated");
    std::vector<Attempt> attempts;
    for (std::uint16_t i = 0; i < *count; ++i) {
        Attempt attempt;
        auto channel = in.read_array<16>();
        auto htlc_id = in.read_u64_be();
        auto status = in.read_u8();
        auto hops = in.read_u8();
        if (!channel || !htlc_id || !status || !hops) return damaged("truncated");
        // The byte is checked before the cast, so no value outside the enum gets in. The bound
        // relies on Succeeded being the highest status: one added above it must move this check.
        if (*status > static_cast<std::uint8_t>(AttemptStatus::Succeeded)) return damaged("unknown status");
        // An attempt without hops is refused as well, so a decoded route has a payee at its end.
        if (*hops == 0 || *hops > MAX_HOPS) return damaged("a route of " + std::to_string(*hops) + " hops");
        attempt.channel = *channel;
        attempt.htlc_id = *htlc_id;
        attempt.status = static_cast<AttemptStatus>(*status);
        for (std::uint8_t h = 0; h < *hops; ++h) {
            auto node = in.read_array<33>();
            auto scid = in.read_u64_be();
            auto amount = in.read_u64_be();
            auto cltv = in.read_u32_be();
            auto fee = in.read_u64_be();
            // One check after all five reads is enough, because nothing is used before it.
            if (!node || !scid || !amount || !cltv || !fee) return damaged("truncated");
            attempt.route.hops.push_back(routing::RouteHop{*node, *scid, *amount, *cltv, *fee});
        }
        // Amounts only shrink along a route: what the payee gets is at most what was sent.
        for (std::size_t h = 1; h < attempt.route.hops.size(); ++h)
            if (attempt.route.hops[h].amount_msat > attempt.route.hops[h - 1].amount_msat)
                return damaged("amounts grow along a route");
        attempts.push_back(std::move(attempt));
    }
    // Bytes left over mean that the counts do not match the content, so the whole record is
    // refused.
    if (!in.empty()) return damaged("trailing bytes");
    return attempts;
}

}  // namespace ln::payment
