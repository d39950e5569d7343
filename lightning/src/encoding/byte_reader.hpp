// Reading binary protocol data (transactions, wire messages) from a byte buffer. Every read
// checks the remaining length first, so short or truncated input is an error, never a crash.
#pragma once

#include "lightning/result.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ln {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }
    bool empty() const { return remaining() == 0; }

    //! Each read returns the value and advances, or fails with "unexpected end of data"
    //! (reading nothing) when fewer bytes remain than the value needs.
    Result<std::uint8_t> read_u8();
    Result<std::uint16_t> read_u16_le();
    Result<std::uint32_t> read_u32_le();
    Result<std::uint64_t> read_u64_le();
    Result<std::uint16_t> read_u16_be();
    Result<std::uint32_t> read_u32_be();
    Result<std::uint64_t> read_u64_be();

    //! A view of the next `count` bytes (valid as long as the underlying buffer is).
    Result<std::span<const std::uint8_t>> read_bytes(std::size_t count);

    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> read_array() {
        auto bytes = read_bytes(N);
        if (!bytes) return std::unexpected(bytes.error());
        std::array<std::uint8_t, N> out{};
        std::copy(bytes->begin(), bytes->end(), out.begin());
        return out;
    }

    //! Bitcoin's CompactSize length prefix. Fails on short input and on non-canonical
    //! encodings ("non-canonical CompactSize"), which consensus code rejects as well.
    Result<std::uint64_t> read_compact_size();

    //! A CompactSize length followed by that many bytes. The length is checked against the
    //! remaining input before anything is allocated.
    Result<std::span<const std::uint8_t>> read_var_bytes();

private:
    Result<std::uint64_t> read_uint(std::size_t width, bool big_endian);

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

}  // namespace ln
