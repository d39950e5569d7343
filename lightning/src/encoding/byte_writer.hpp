// Building binary protocol data (transactions, wire messages) into a growing byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ln {

class ByteWriter {
public:
    void write_u8(std::uint8_t value) { bytes_.push_back(value); }
    void write_u16_le(std::uint16_t value) { write_uint(value, 2, false); }
    void write_u32_le(std::uint32_t value) { write_uint(value, 4, false); }
    void write_u64_le(std::uint64_t value) { write_uint(value, 8, false); }
    void write_u16_be(std::uint16_t value) { write_uint(value, 2, true); }
    void write_u32_be(std::uint32_t value) { write_uint(value, 4, true); }
    void write_u64_be(std::uint64_t value) { write_uint(value, 8, true); }
    void write_bytes(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    //! Bitcoin's CompactSize, always in its shortest (canonical) form.
    void write_compact_size(std::uint64_t value);
    //! A CompactSize length followed by the bytes.
    void write_var_bytes(std::span<const std::uint8_t> bytes);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

private:
    void write_uint(std::uint64_t value, std::size_t width, bool big_endian);

    std::vector<std::uint8_t> bytes_;
};

//! How many bytes the CompactSize form of `value` takes (1, 3, 5 or 9).
std::size_t compact_size_length(std::uint64_t value);

}  // namespace ln
