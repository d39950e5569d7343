// The text form: every example of the format vectors, and our writer's output read back.
#include "offers/bolt12_string.hpp"

#include "offers_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::offers;
using namespace ln::offers::test;

// The first vector has to be valid, as it serves as the reference: the valid strings are different
// spellings of one offer and must all decode to its bytes.
TEST(Bolt12Text, FormatVectors) {
    const auto vectors = load("bolt12-format-string-test.json");
    const auto reference = decode_bolt12_text(vectors[0]["string"].get<std::string>());
    ASSERT_TRUE(reference.has_value());
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector["comment"].get<std::string>());
        const auto decoded = decode_bolt12_text(vector["string"].get<std::string>());
        if (!vector["valid"].get<bool>()) {
            EXPECT_FALSE(decoded.has_value());
            continue;
        }
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->prefix, "lno");
        EXPECT_EQ(decoded->bytes, reference->bytes);
    }
}

TEST(Bolt12Text, WriterOutputReadsBack) {
    // Lengths that don't divide into 5-bit characters need padding: 301 bytes are 2408 bits, so
    // 482 characters with 2 bits left over. The empty value has no data characters at all.
    for (const Bytes& bytes : {Bytes{}, Bytes{0}, Bytes{0xff, 0x01, 0x80}, Bytes(301, 0xa5)}) {
        const auto text = encode_bolt12_text("lnr", bytes);
        const auto decoded = decode_bolt12_text(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(decoded->prefix, "lnr");
        EXPECT_EQ(decoded->bytes, bytes);
    }
}

// In order: a bare space, an empty prefix, no separator, a letter outside the bech32 alphabet, a
// '+' with nothing after it, a non-ASCII byte, a digit in the prefix, and one character over the
// limit.
TEST(Bolt12Text, RefusesWhatIsNotTheForm) {
    for (const std::string& text : std::vector<std::string>{"lno1qqqq qq", "1qqqq", "lno", "lno1b", "lno1qq+", "lno1\xff", "ln0o1qq",
                                   std::string(MAX_BOLT12_TEXT + 1, 'q')}) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(decode_bolt12_text(text).has_value());
    }
}

}  // namespace
