/*
 * Appends integers and byte runs to one growing vector, with write_uint laying out every
 * multi-byte integer. The CompactSize thresholds appear twice, in the writer and in
 * compact_size_length, and must stay equal.
 */
#include "encoding/byte_writer.hpp"

namespace ln {

void ByteWriter::write_uint(std::uint64_t value, std::size_t width, bool big_endian) {
    for (std::size_t i = 0; i < width; ++i) {
        // For width 4, big-endian shifts run 24, 16, 8, 0 and little-endian ones the reverse.
        const std::size_t shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void ByteWriter::write_compact_size(std::uint64_t value) {
    if (value < 0xfd) {
        write_u8(static_cast<std::uint8_t>(value));
    } else if (value <= 0xffff) {
        // The value 253 is written as fd fd 00.
        write_u8(0xfd);
        write_u16_le(static_cast<std::uint16_t>(value));
    } else if (value <= 0xffffffff) {
        write_u8(0xfe);
        write_u32_le(static_cast<std::uint32_t>(value));
    } else {
        write_u8(0xff);
        write_u64_le(value);
    }
}

void ByteWriter::write_var_bytes(std::span<const std::uint8_t> bytes) {
    write_compact_size(bytes.size());
    write_bytes(bytes);
}

std::size_t compact_size_length(std::uint64_t value) {
    if (value < 0xfd) return 1;
    if (value <= 0xffff) return 3;
    if (value <= 0xffffffff) return 5;
    return 9;
}

}  // namespace ln
