/*
 * Converts a PaymentFailure to a compact little-endian record and back. The reader takes fields in
 * exactly the order the encoder writes them, so both must change together. The refusal and its
 * node id are optional, each announced by a flag byte, and a record that breaks a rule decodes to
 * nothing rather than to a partial failure.
 */
#include "store/payment_failure_codec.hpp"

#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"

namespace ln::store {
namespace {

constexpr std::uint8_t VERSION = 1;

std::optional<PaymentFailure> read(ByteReader& in) {
    PaymentFailure failure;
    const auto version = in.read_u8();
    const auto kind = in.read_u8();
    const auto amount = in.read_u64_le();
    const auto needed = in.read_u64_le();
    const auto attempts = in.read_u32_le();
    const auto last = in.read_u8();
    const auto has_refusal = in.read_u8();
    if (!version || *version != VERSION || !kind || !amount || !needed || !attempts || !last || !has_refusal)
        return std::nullopt;
    const auto known_kind = payment_failure_kind(*kind);
    if (!known_kind) return std::nullopt;
    failure.kind = *known_kind;
    failure.amount_msat = *amount;
    failure.needed_msat = *needed;
    failure.attempts = *attempts;
    // Zero stands for no last failure, so a kind that is to be stored here cannot have the code 0.
    if (*last != 0) {
        failure.last = payment_failure_kind(*last);
        if (!failure.last) return std::nullopt;
    }
    if (*has_refusal > 1) return std::nullopt;
    if (*has_refusal == 1) {
        PaymentRefusal refusal;
        const auto hop = in.read_u32_le();
        const auto length = in.read_u32_le();
        const auto has_node = in.read_u8();
        if (!hop || !length || !has_node || *has_node > 1) return std::nullopt;
        refusal.hop = *hop;
        refusal.route_length = *length;
        if (*has_node == 1) {
            auto node = in.read_array<33>();
            if (!node) return std::nullopt;
            refusal.node_id = *node;
        }
        const auto code = in.read_u16_le();
        if (!code) return std::nullopt;
        refusal.failure_code = *code;
        failure.refusal = refusal;
    }
    // Leftover bytes void the record, so a new field cannot simply be appended under the same
    // version.
    if (!in.empty()) return std::nullopt;
    return failure;
}

}  // namespace

// The fixed fields take 1+1+8+8+4+1+1 = 24 bytes. A refusal adds 4+4+1+2 = 11, making 35, and its
// node id another 33, making 68.
std::vector<std::uint8_t> encode_payment_failure(const PaymentFailure& failure) {
    ByteWriter out;
    out.write_u8(VERSION);
    out.write_u8(static_cast<std::uint8_t>(failure.kind));
    out.write_u64_le(failure.amount_msat);
    out.write_u64_le(failure.needed_msat);
    out.write_u32_le(failure.attempts);
    out.write_u8(failure.last ? static_cast<std::uint8_t>(*failure.last) : 0);
    out.write_u8(failure.refusal ? 1 : 0);
    if (const auto& refusal = failure.refusal) {
        out.write_u32_le(refusal->hop);
        out.write_u32_le(refusal->route_length);
        out.write_u8(refusal->node_id ? 1 : 0);
        if (refusal->node_id) out.write_bytes(*refusal->node_id);
        out.write_u16_le(refusal->failure_code);
    }
    return out.take();
}

std::optional<PaymentFailure> decode_payment_failure(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    ByteReader in(bytes);
    return read(in);
}

}  // namespace ln::store
