/*
 * Writes and reads the payload that tells a hop what to do with an HTLC. Encoding fills a
 * wire::Payload with the fields that are present and serialises it. Parsing takes two passes:
 * check_records walks the raw records to tie an error to a type and offset, then the whole stream
 * is decoded and the fields are checked against the hop's role. The offsets from the first pass
 * let the second name the record it refuses.
 */
#include "onion/hop_payload.hpp"

#include "wire/codec.hpp"

namespace ln::onion {

namespace {

constexpr std::uint64_t AMT_TO_FORWARD = 2;
constexpr std::uint64_t OUTGOING_CLTV_VALUE = 4;
constexpr std::uint64_t SHORT_CHANNEL_ID = 6;
constexpr std::uint64_t PAYMENT_DATA = 8;
constexpr std::uint64_t ENCRYPTED_RECIPIENT_DATA = 10;
constexpr std::uint64_t CURRENT_PATH_KEY = 12;

// Decides two things in check_records: an even type outside this list is refused, and a type
// inside it has its value decoded on its own.
bool is_known_type(std::uint64_t type) {
    return type == 2 || type == 4 || type == 6 || type == 8 || type == 10 || type == 12 || type == 16 ||
           type == 18;
}

// The wire failure carries only type and offset, the offset in 16 bits; the reason text stays
// beside it in PayloadError.
PayloadError refuse(std::uint64_t type, std::size_t offset, std::string reason) {
    wire::failure::InvalidOnionPayload failure;
    failure.type_ = type;
    failure.offset = static_cast<std::uint16_t>(offset);
    return PayloadError{std::move(failure), "hop payload: " + std::move(reason)};
}

std::vector<std::uint8_t> encode(const wire::Payload& payload) {
    wire::Writer w;
    // Only fields this module fills are set, and all of them encode.
    (void)payload.encode(w);
    return w.take();
}

//! Walks the records one by one so a broken one can be named by type and offset, and checks
//! each known record's value on its own. Returns the offset of every record by type.
std::expected<std::vector<std::pair<std::uint64_t, std::size_t>>, PayloadError> check_records(
    crypto::ByteView stream) {
    std::vector<std::pair<std::uint64_t, std::size_t>> offsets;
    wire::Reader r(stream);
    while (!r.at_end()) {
        // Taken before the type is read, so it points at the record's first byte: with 50 bytes in
        // the stream and 38 remaining, the record starts at 12.
        const std::size_t offset = stream.size() - r.remaining();
        std::uint64_t type = 0;
        std::uint64_t length = 0;
        if (!r.bigsize(type))
            return std::unexpected(refuse(0, offset, std::string("record type: ") + r.error()));
        if (!r.bigsize(length))
            return std::unexpected(refuse(type, offset, std::string("record length: ") + r.error()));
        // The length is a 64-bit number chosen by the sender. Checking it here keeps the cast
        // below from cutting it and lets the result of r.bytes go unread.
        if (length > r.remaining())
            return std::unexpected(
                refuse(type, offset, "record of type " + std::to_string(type) + " is truncated"));
        // Strict order also rules out duplicates: a second record of type 2 right after the first
        // fails here.
        if (!offsets.empty() && type <= offsets.back().first)
            return std::unexpected(refuse(type, offset, "record types must strictly increase"));
        // An unknown odd type may be skipped by a reader, as is the rule for TLV streams; its
        // offset is still recorded, so it counts for the order of the next record.
        if (!is_known_type(type) && type % 2 == 0)
            return std::unexpected(refuse(type, offset, "unknown even type " + std::to_string(type)));
        std::vector<std::uint8_t> value;
        r.bytes(value, static_cast<std::size_t>(length));
        if (is_known_type(type)) {
            // The slice spans type, length and value, which makes it a complete one-record stream.
            // A record at offset 3 whose value ends at byte 8 gives bytes 3 to 7, and a decoding
            // error can then only be about this record.
            const auto record = stream.subspan(offset, stream.size() - r.remaining() - offset);
            if (auto alone = wire::Payload::decode(record); !alone)
                return std::unexpected(refuse(type, offset, alone.error().message));
        }
        offsets.emplace_back(type, offset);
    }
    return offsets;
}

}  // namespace

std::vector<std::uint8_t> encode_hop_payload(const ForwardPayload& payload) {
    wire::Payload stream;
    stream.amt_to_forward = wire::Payload::AmtToForward{payload.amt_to_forward};
    stream.outgoing_cltv_value = wire::Payload::OutgoingCltvValue{payload.outgoing_cltv_value};
    stream.short_channel_id = wire::Payload::ShortChannelId{payload.short_channel_id};
    return encode(stream);
}

// The optional records are left out of the stream when unset, not written empty, so the reader can
// tell absent from zero.
std::vector<std::uint8_t> encode_hop_payload(const FinalPayload& payload) {
    wire::Payload stream;
    stream.amt_to_forward = wire::Payload::AmtToForward{payload.amt_to_forward};
    stream.outgoing_cltv_value = wire::Payload::OutgoingCltvValue{payload.outgoing_cltv_value};
    if (payload.payment_data)
        stream.payment_data = wire::Payload::PaymentData{payload.payment_data->payment_secret,
                                                         payload.payment_data->total_msat};
    if (payload.payment_metadata)
        stream.payment_metadata = wire::Payload::PaymentMetadata{*payload.payment_metadata};
    return encode(stream);
}

std::expected<HopPayload, PayloadError> parse_hop_payload(crypto::ByteView stream, bool is_final) {
    auto offsets = check_records(stream);
    if (!offsets) return std::unexpected(offsets.error());
    auto decoded = wire::Payload::decode(stream);
    // The records passed one by one, so an error here belongs to no single one and is reported as
    // type 0 at offset 0.
    if (!decoded) return std::unexpected(refuse(0, 0, decoded.error().message));
    // Gives 0 for a type that is not in the stream, the same offset used for a missing record.
    const auto offset_of = [&](std::uint64_t type) {
        for (const auto& [t, o] : *offsets)
            if (t == type) return o;
        return std::size_t{0};
    };
    const auto& p = *decoded;

    // Blinded fields are tested before the required ones, so a payload that has one and lacks an
    // amount is refused for the blinded field, not for the missing amount.
    if (p.encrypted_recipient_data)
        return std::unexpected(refuse(ENCRYPTED_RECIPIENT_DATA, offset_of(ENCRYPTED_RECIPIENT_DATA),
                                      "blinded routes are not supported"));
    if (p.current_path_key)
        return std::unexpected(refuse(CURRENT_PATH_KEY, offset_of(CURRENT_PATH_KEY),
                                      "current_path_key outside a blinded route"));
    if (!p.amt_to_forward) return std::unexpected(refuse(AMT_TO_FORWARD, 0, "amt_to_forward is missing"));
    if (!p.outgoing_cltv_value)
        return std::unexpected(refuse(OUTGOING_CLTV_VALUE, 0, "outgoing_cltv_value is missing"));

    // short_channel_id separates the two roles: a forwarding hop must have it and the final hop
    // must not, so a payload meant for one role is refused in the other.
    if (!is_final) {
        if (!p.short_channel_id)
            return std::unexpected(refuse(SHORT_CHANNEL_ID, 0, "a forwarding hop needs short_channel_id"));
        if (p.payment_data)
            return std::unexpected(
                refuse(PAYMENT_DATA, offset_of(PAYMENT_DATA), "payment_data is only for the final hop"));
        return ForwardPayload{p.amt_to_forward->amt_to_forward, p.outgoing_cltv_value->outgoing_cltv_value,
                              p.short_channel_id->short_channel_id};
    }
    if (p.short_channel_id)
        return std::unexpected(refuse(SHORT_CHANNEL_ID, offset_of(SHORT_CHANNEL_ID),
                                      "the final hop has no channel to forward over"));
    FinalPayload final_payload;
    final_payload.amt_to_forward = p.amt_to_forward->amt_to_forward;
    final_payload.outgoing_cltv_value = p.outgoing_cltv_value->outgoing_cltv_value;
    // Missing payment data or metadata is no error here; the optionals stay empty, and
    // total_msat() then falls back to this HTLC's own amount.
    if (p.payment_data)
        final_payload.payment_data = PaymentData{p.payment_data->payment_secret, p.payment_data->total_msat};
    if (p.payment_metadata) final_payload.payment_metadata = p.payment_metadata->payment_metadata;
    return final_payload;
}

}  // namespace ln::onion
