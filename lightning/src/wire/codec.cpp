/*
 * Encodes and decodes the variable-length integers, keys and channel references of Lightning
 * messages on top of the header's fixed-width reads and writes. Each failed read returns false
 * with its reason left in the reader, and the output argument is set only after the value has
 * passed its checks. Integer decoding accepts just the shortest form, so writing a decoded value
 * again gives the same bytes.
 */
#include "wire/codec.hpp"

#include <algorithm>

namespace ln::wire {

void Writer::tu64(std::uint64_t v) {
    // Counts the significant bytes: 256 gives width 2 and writes 01 00, while 0 gives width 0.
    // Testing width < 8 first matters because shifting a 64-bit value by 64 is undefined.
    int width = 0;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
    for (int i = width - 1; i >= 0; --i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::bigsize(std::uint64_t v) {
    // Takes the shortest form, as Reader::bigsize demands: 252 is the single byte fc, 253 becomes
    // fd 00 fd.
    if (v < 0xfd) {
        u8(static_cast<std::uint8_t>(v));
    } else if (v <= 0xffff) {
        u8(0xfd);
        u16(static_cast<std::uint16_t>(v));
    } else if (v <= 0xffffffff) {
        u8(0xfe);
        u32(static_cast<std::uint32_t>(v));
    } else {
        u8(0xff);
        u64(v);
    }
}

bool Reader::s8(std::int8_t& v) {
    std::uint8_t raw;
    if (!u8(raw)) return false;
    // The cast keeps the bit pattern, so ff reads as -1, undoing the cast in Writer::s8.
    v = static_cast<std::int8_t>(raw);
    return true;
}

bool Reader::s16(std::int16_t& v) {
    std::uint16_t raw;
    if (!u16(raw)) return false;
    v = static_cast<std::int16_t>(raw);
    return true;
}

bool Reader::s32(std::int32_t& v) {
    std::uint32_t raw;
    if (!u32(raw)) return false;
    v = static_cast<std::int32_t>(raw);
    return true;
}

bool Reader::s64(std::int64_t& v) {
    std::uint64_t raw;
    if (!u64(raw)) return false;
    v = static_cast<std::int64_t>(raw);
    return true;
}

bool Reader::tu64(std::uint64_t& v, std::size_t max_bytes) {
    // Asking for exactly what remains cannot run short, so the result is used unchecked. An empty
    // rest passes both tests and yields 0.
    auto raw = in_.read_bytes(remaining());
    if (raw->size() > max_bytes) return failed("truncated integer too long");
    if (!raw->empty() && raw->front() == 0) return failed("truncated integer not minimal");
    v = 0;
    // Bytes 01 00 give 1, then 256. More than 8 bytes would push the first ones out of v, so
    // max_bytes must not exceed 8.
    for (std::uint8_t b : *raw) v = (v << 8) | b;
    return true;
}

bool Reader::bigsize(std::uint64_t& v) {
    std::uint8_t first;
    if (!u8(first)) return false;
    if (first < 0xfd) {
        v = first;
        return true;
    }
    if (first == 0xfd) {
        std::uint16_t x;
        if (!u16(x)) return false;
        // fd 00 fc is refused because 252 fits in one byte.
        if (x < 0xfd) return failed("non-minimal bigsize");
        v = x;
    } else if (first == 0xfe) {
        std::uint32_t x;
        if (!u32(x)) return false;
        if (x <= 0xffff) return failed("non-minimal bigsize");
        v = x;
    } else {
        std::uint64_t x;
        if (!u64(x)) return false;
        if (x <= 0xffffffff) return failed("non-minimal bigsize");
        v = x;
    }
    return true;
}

bool Reader::bytes(std::span<std::uint8_t> out) {
    auto raw = in_.read_bytes(out.size());
    if (!raw) return failed("truncated");
    std::ranges::copy(*raw, out.begin());
    return true;
}

bool Reader::bytes(std::vector<std::uint8_t>& out, std::size_t count) {
    auto raw = in_.read_bytes(count);
    if (!raw) return failed("truncated");
    out.assign(raw->begin(), raw->end());
    return true;
}

bool Reader::point(crypto::PublicKey& key) {
    std::array<std::uint8_t, 33> raw;
    if (!array(raw)) return false;
    auto parsed = crypto::PublicKey::parse(raw);
    if (!parsed) return failed("invalid point");
    key = *parsed;
    return true;
}

bool Reader::sciddir_or_pubkey(SciddirOrPubkey& node) {
    std::uint8_t first = 0;
    if (!u8(first)) return false;
    if (first == 0 || first == 1) {
        DirectedChannel channel{.direction = first};
        if (!u64(channel.short_channel_id)) return false;
        node = channel;
        return true;
    }
    if (first != 2 && first != 3) return failed("invalid sciddir_or_pubkey");
    // The byte that selected this case is also the key's first byte, so it is put back in front
    // and only the other 32 are read.
    std::array<std::uint8_t, 33> raw{first};
    if (!bytes(std::span(raw).subspan(1))) return false;
    auto key = crypto::PublicKey::parse(raw);
    if (!key) return failed("invalid point");
    node = *key;
    return true;
}

Result<void> Writer::sciddir_or_pubkey(const SciddirOrPubkey& node) {
    if (const auto* key = std::get_if<crypto::PublicKey>(&node)) {
        point(*key);
        return {};
    }
    const auto& channel = std::get<DirectedChannel>(node);
    // Checked before any write, so a failure leaves the buffer untouched; 2 or 3 would read back
    // as a key's first byte.
    if (channel.direction > 1) return fail("sciddir_or_pubkey: direction must be 0 or 1");
    u8(channel.direction);
    u64(channel.short_channel_id);
    return {};
}

std::vector<std::uint8_t> encode_bigsize(std::uint64_t v) {
    Writer w;
    w.bigsize(v);
    return w.take();
}

Result<std::uint64_t> decode_bigsize(ByteView bytes) {
    Reader r(bytes);
    std::uint64_t v = 0;
    if (!r.bigsize(v)) return fail(std::string("bigsize: ") + r.error());
    // fc 00 decodes to 252, then fails here on the leftover byte.
    if (!r.at_end()) return fail("bigsize: trailing bytes");
    return v;
}

}  // namespace ln::wire
