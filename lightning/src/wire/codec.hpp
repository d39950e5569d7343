// Reading and writing the fundamental types of Lightning messages: big-endian integers,
// BigSize, truncated integers, 32-byte hashes, points and signatures. Built on the library's
// byte reader and writer, with the Lightning types on top and a read style that suits
// generated decoders (one boolean per field, the reason kept in the reader).
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"
#include "lightning/result.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace ln::wire {

using crypto::Bytes32;
using crypto::ByteView;
using Signature64 = std::array<std::uint8_t, 64>;

//! One end of a channel: the channel and which of its two nodes (0 or 1, the order of their ids).
struct DirectedChannel {
    std::uint8_t direction = 0;
    std::uint64_t short_channel_id = 0;

    bool operator==(const DirectedChannel&) const = default;
};

//! `sciddir_or_pubkey`: a node named by one end of a channel (9 bytes) or by its key (33 bytes).
using SciddirOrPubkey = std::variant<DirectedChannel, crypto::PublicKey>;

//! Appends encoded values to a growing buffer.
class Writer {
public:
    void u8(std::uint8_t v) { out_.write_u8(v); }
    void u16(std::uint16_t v) { out_.write_u16_be(v); }
    void u32(std::uint32_t v) { out_.write_u32_be(v); }
    void u64(std::uint64_t v) { out_.write_u64_be(v); }
    void s8(std::int8_t v) { u8(static_cast<std::uint8_t>(v)); }
    void s16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void s32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void s64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    //! Truncated integer: big-endian without leading zero bytes (zero is written as nothing).
    void tu64(std::uint64_t v);
    void bigsize(std::uint64_t v);
    void bytes(ByteView data) { out_.write_bytes(data); }
    void point(const crypto::PublicKey& key) { bytes(key.bytes()); }
    //! Fails on a direction other than 0 or 1, which would read back as a different value.
    Result<void> sciddir_or_pubkey(const SciddirOrPubkey& node);

    const std::vector<std::uint8_t>& data() const { return out_.bytes(); }
    std::vector<std::uint8_t> take() { return out_.take(); }

private:
    ByteWriter out_;
};

//! Reads values from a byte span. Every read checks the remaining length; a failed read leaves
//! the reader failed and returns false, so decoders can test once per field.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data), in_(data) {}

    bool u8(std::uint8_t& v) { return take(in_.read_u8(), v); }
    bool u16(std::uint16_t& v) { return take(in_.read_u16_be(), v); }
    bool u32(std::uint32_t& v) { return take(in_.read_u32_be(), v); }
    bool u64(std::uint64_t& v) { return take(in_.read_u64_be(), v); }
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
    //! A `sciddir_or_pubkey`: its first byte tells which of the two it is.
    bool sciddir_or_pubkey(SciddirOrPubkey& node);
    template <std::size_t N>
    bool array(std::array<std::uint8_t, N>& out) {
        return bytes(std::span<std::uint8_t>(out));
    }

    std::size_t remaining() const { return in_.remaining(); }
    bool at_end() const { return in_.empty(); }
    ByteView rest() const { return data_.subspan(in_.position()); }
    void skip_rest() { (void)in_.read_bytes(in_.remaining()); }
    //! Why the last read failed: "truncated", "non-minimal bigsize", ...
    const char* error() const { return error_; }

private:
    template <class T>
    bool take(Result<T> read, T& v) {
        if (!read) return failed("truncated");
        v = *read;
        return true;
    }
    bool failed(const char* why) {
        error_ = why;
        return false;
    }

    ByteView data_;
    ByteReader in_;
    const char* error_ = "truncated";
};

//! The BigSize encoding of `v` on its own (1, 3, 5 or 9 bytes).
std::vector<std::uint8_t> encode_bigsize(std::uint64_t v);
//! Decodes one BigSize that must fill `bytes` exactly.
Result<std::uint64_t> decode_bigsize(ByteView bytes);

}  // namespace ln::wire
