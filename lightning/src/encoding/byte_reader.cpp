/*
 * Takes integers, byte runs and length-prefixed fields off a buffer through one shared cursor,
 * position_. The fixed-width readers go through read_uint, which moves the cursor only after its
 * length check, and narrow cuts the 64-bit result to size. The CompactSize readers combine several
 * reads, so they save the cursor first and put it back when a later step fails.
 */
#include "encoding/byte_reader.hpp"

namespace ln {
namespace {

template <class T>
Result<T> narrow(Result<std::uint64_t> value) {
    if (!value) return std::unexpected(value.error());
    return static_cast<T>(*value);
}

}  // namespace

// Width must be at most 8 for the value to fit. The bytes 01 02 give 0x0102 in big-endian order
// and 0x0201 in little-endian order.
Result<std::uint64_t> ByteReader::read_uint(std::size_t width, bool big_endian) {
    if (remaining() < width) return fail("unexpected end of data");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Widened before the shift below, which reaches 56 bits and would overflow an int.
        const std::uint64_t byte = data_[position_ + i];
        if (big_endian) {
            value = (value << 8) | byte;
        } else {
            value |= byte << (8 * i);
        }
    }
    position_ += width;
    return value;
}

Result<std::uint8_t> ByteReader::read_u8() {
    return narrow<std::uint8_t>(read_uint(1, false));
}
Result<std::uint16_t> ByteReader::read_u16_le() {
    return narrow<std::uint16_t>(read_uint(2, false));
}
Result<std::uint32_t> ByteReader::read_u32_le() {
    return narrow<std::uint32_t>(read_uint(4, false));
}
Result<std::uint64_t> ByteReader::read_u64_le() { return read_uint(8, false); }
Result<std::uint16_t> ByteReader::read_u16_be() {
    return narrow<std::uint16_t>(read_uint(2, true));
}
Result<std::uint32_t> ByteReader::read_u32_be() {
    return narrow<std::uint32_t>(read_uint(4, true));
}
Result<std::uint64_t> ByteReader::read_u64_be() { return read_uint(8, true); }

Result<std::span<const std::uint8_t>> ByteReader::read_bytes(std::size_t count) {
    if (remaining() < count) return fail("unexpected end of data");
    auto out = data_.subspan(position_, count);
    position_ += count;
    return out;
}

Result<std::uint64_t> ByteReader::read_compact_size() {
    const std::size_t start = position_;
    auto first = read_u8();
    if (!first) return std::unexpected(first.error());
    Result<std::uint64_t> value = *first;
    // The smallest value that needs the chosen prefix. The bytes fd 10 00 read as 16, which one
    // byte could hold, so they are refused.
    std::uint64_t minimum = 0;
    switch (*first) {
        case 0xfd: value = read_u16_le(); minimum = 0xfd; break;
        case 0xfe: value = read_u32_le(); minimum = 0x10000; break;
        case 0xff: value = read_u64_le(); minimum = 0x100000000; break;
        default: return value;
    }
    if (!value) {
        position_ = start;
        return value;
    }
    if (*value < minimum) {
        position_ = start;
        return fail("non-canonical CompactSize");
    }
    return value;
}

Result<std::span<const std::uint8_t>> ByteReader::read_var_bytes() {
    const std::size_t start = position_;
    auto length = read_compact_size();
    if (!length) return std::unexpected(length.error());
    // Compared in 64 bits, so the cast below cannot cut a huge length down to a small one.
    if (*length > remaining()) {
        position_ = start;
        return fail("unexpected end of data");
    }
    return read_bytes(static_cast<std::size_t>(*length));
}

}  // namespace ln
