/*
 * Writes values with ByteWriter, compares the bytes as hex, and reads them back with ByteReader in
 * the order they were written, since the bytes carry no field marks. The failure cases feed the
 * reader short or badly formed input and check both the message and that the position has not
 * moved, so a caller can try another read from the same place.
 */
#include "encoding/byte_reader.hpp"
#include "encoding/byte_writer.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include "error_text.hpp"

namespace {

using ln::test::error_text;

using ln::ByteReader;
using ln::ByteWriter;

TEST(ByteIo, IntegersRoundTripInBothByteOrders) {
    ByteWriter w;
    w.write_u8(0xab);
    w.write_u16_le(0x0102);
    w.write_u32_le(0x03040506);
    w.write_u64_le(0x0708090a0b0c0d0e);
    w.write_u16_be(0x0102);
    w.write_u32_be(0x03040506);
    w.write_u64_be(0x0708090a0b0c0d0e);
    // The literal is split by field: one byte, three little-endian integers, then the same three
    // big-endian.
    EXPECT_EQ(ln::hex::encode(w.bytes()),
              "ab" "0201" "06050403" "0e0d0c0b0a090807" "0102" "03040506" "0708090a0b0c0d0e");

    ByteReader r(w.bytes());
    EXPECT_EQ(r.read_u8().value(), 0xab);
    EXPECT_EQ(r.read_u16_le().value(), 0x0102);
    EXPECT_EQ(r.read_u32_le().value(), 0x03040506u);
    EXPECT_EQ(r.read_u64_le().value(), 0x0708090a0b0c0d0eu);
    EXPECT_EQ(r.read_u16_be().value(), 0x0102);
    EXPECT_EQ(r.read_u32_be().value(), 0x03040506u);
    EXPECT_EQ(r.read_u64_be().value(), 0x0708090a0b0c0d0eu);
    EXPECT_TRUE(r.empty());
}

TEST(ByteIo, ShortInputFailsWithoutConsuming) {
    const std::vector<std::uint8_t> data{1, 2, 3};
    ByteReader r(data);
    EXPECT_EQ(error_text(r.read_u32_le()), "unexpected end of data");
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.read_bytes(4));
    EXPECT_FALSE(r.read_array<4>());
    // Succeeds only because the three failed reads before it consumed nothing; it then takes all
    // three bytes, so the next read has none left.
    EXPECT_EQ(r.read_array<3>().value(), (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_FALSE(r.read_u8());
}

TEST(ByteIo, CompactSizeBoundariesAndCanonicalForm) {
    struct Case {
        std::uint64_t value;
        const char* hex;
    };
    // Values on both sides of each change of length: one byte up to 0xfc, then a prefix of fd, fe
    // or ff followed by 2, 4 or 8 little-endian bytes.
    const Case cases[] = {{0, "00"},
                          {0xfc, "fc"},
                          {0xfd, "fdfd00"},
                          {0xffff, "fdffff"},
                          {0x10000, "fe00000100"},
                          {0xffffffff, "feffffffff"},
                          {0x100000000, "ff0000000001000000"},
                          {UINT64_MAX, "ffffffffffffffffff"}};
    for (const auto& c : cases) {
        ByteWriter w;
        w.write_compact_size(c.value);
        EXPECT_EQ(ln::hex::encode(w.bytes()), c.hex);
        EXPECT_EQ(ln::compact_size_length(c.value), w.size());
        ByteReader r(w.bytes());
        EXPECT_EQ(r.read_compact_size().value(), c.value);
        EXPECT_TRUE(r.empty());
    }
    // Each value would fit the next shorter form: 0xfc needs no prefix, 0xffff fits after fd, and
    // 0xffffffff fits after fe.
    for (const char* bad : {"fdfc00", "feffff0000", "ffffffffff00000000"}) {
        const auto bytes = ln::hex::decode(bad).value();
        ByteReader r(bytes);
        EXPECT_EQ(error_text(r.read_compact_size()), "non-canonical CompactSize") << bad;
        EXPECT_EQ(r.position(), 0u);
    }
    // Nothing at all, then each prefix with one byte too few behind it.
    for (const char* truncated : {"", "fd00", "fe000001", "ff00000000010000"}) {
        const auto bytes = ln::hex::decode(truncated).value();
        ByteReader r(bytes);
        EXPECT_EQ(error_text(r.read_compact_size()), "unexpected end of data") << truncated;
    }
}

TEST(ByteIo, VarBytesCheckLengthBeforeReading) {
    ByteWriter w;
    w.write_var_bytes(std::vector<std::uint8_t>{9, 8, 7});
    ByteReader r(w.bytes());
    const auto got = r.read_var_bytes().value();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), (std::vector<std::uint8_t>{9, 8, 7}));

    // A length far beyond the data must fail, not allocate.
    const auto huge = ln::hex::decode("ffffffffffffffff7f01").value();
    // The ff prefix announces 0x7fffffffffffffff bytes, but only the single byte 01 follows.
    ByteReader h(huge);
    EXPECT_EQ(error_text(h.read_var_bytes()), "unexpected end of data");
    // The length prefix was readable, yet it is not consumed either when the bytes it promises are
    // absent.
    EXPECT_EQ(h.position(), 0u);
}

}  // namespace
