// Reading and writing the fundamental types of Lightning messages: big-endian integers,
// BigSize, truncated integers, 32-byte hashes, points and signatures.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ln::wire {

using crypto::Bytes32;
using crypto::ByteView;
using Signature64 = std::array<std::uint8_t, 64>;

//! Appends encoded values to a growing buffer.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { be(v, 2); }
    void u32(std::uint32_t v) { be(v, 4); }
    void u64(std::uint64_t v) { be(v, 8); }
    void s8(std::int8_t v) { be(static_cast<std::uint8_t>(v), 1); }
    void s16(std::int16_t v) { be(static_cast<std::uint16_t>(v), 2); }
    void s32(std::int32_t v) { be(static_cast<std::uint32_t>(v), 4); }
    void s64(std::int64_t v) { be(static_cast<std::uint64_t>(v), 8); }
    //! Truncated integer: big-endian without leading zero bytes (zero is written as nothing).
    void tu64(std::uint64_t v);
    void bigsize(std::uint64_t v);
    void bytes(ByteView data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void point(const crypto::PublicKey& key) { bytes(key.bytes()); }

    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    void be(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out_;
};

//! Reads values from a byte span. Every read checks the remaining length; a failed read leaves
//! the reader failed and returns false, so decoders can test once per field.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    bool u8(std::uint8_t& v);
    bool u16(std::uint16_t& v) { return be(v, 2); }
    bool u32(std::uint32_t& v) { return be(v, 4); }
    bool u64(std::uint64_t& v) { return be(v, 8); }
    bool s8(std::int8_t& v);
    bool s16(std::int16_t& v);
    bool s32(std::int32_t& v);
    bool s64(std::int64_t& v);
    //! A truncated integer filling the rest of the input: at most `max_bytes` bytes, no leading zero.
    //! Sets `error()` to say which rule was broken.
    bool tu64(std::uint64_t& v, std::size_t max_bytes);
    //! BigSize; refuses encodings that are not minimal.
    bool bigsize(std::uint64_t& v);
    bool bytes(std::span<std::uint8_t> out);
    bool bytes(std::vector<std::uint8_t>& out, std::size_t count);
    //! A 33-byte compressed point that must lie on the curve.
    bool point(crypto::PublicKey& key);
    template <std::size_t N>
    bool array(std::array<std::uint8_t, N>& out) {
        return bytes(std::span<std::uint8_t>(out));
    }

    std::size_t remaining() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }
    ByteView rest() const { return data_.subspan(pos_); }
    void skip_rest() { pos_ = data_.size(); }
    //! Why the last read failed: "truncated", "non-minimal bigsize", ...
    const char* error() const { return error_; }

private:
    template <class T>
    bool be(T& v, std::size_t width) {
        if (!need(width)) return false;
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < width; ++i) acc = (acc << 8) | data_[pos_ + i];
        pos_ += width;
        v = static_cast<T>(acc);
        return true;
    }
    bool need(std::size_t n);
    bool failed(const char* why) {
        error_ = why;
        return false;
    }

    ByteView data_;
    std::size_t pos_ = 0;
    const char* error_ = "truncated";
};

//! The BigSize encoding of `v` on its own (1, 3, 5 or 9 bytes).
std::vector<std::uint8_t> encode_bigsize(std::uint64_t v);
//! Decodes one BigSize that must fill `bytes` exactly.
Result<std::uint64_t> decode_bigsize(ByteView bytes);

}  // namespace ln::wire
