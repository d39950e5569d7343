/*
 * Turns offer text into a prefix and bytes, and back. Decoding takes out the `+` joins first, then
 * folds the case, then splits at the first `1` and regroups the 5-bit characters into bytes, so
 * the later steps see one unbroken lower-case string. Encoding regroups the bytes and writes
 * prefix, `1` and characters.
 */
#include "offers/bolt12_string.hpp"

#include "encoding/bech32.hpp"

namespace ln::offers {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_alphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

//! The text with its `+` joins taken out; a join must sit between two alphabet characters.
Result<std::string> join_parts(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_space(c)) return fail("offer text: white space is allowed only after '+'");
        if (c != '+') {
            joined.push_back(c);
            continue;
        }
        std::size_t next = i + 1;
        while (next < text.size() && is_space(text[next])) ++next;
        // The emptiness test comes first because back() on an empty string is undefined. `ab+ cd`
        // gives `abcd`, while `ab++cd` fails: after the first `+`, text[next] is another `+`.
        if (joined.empty() || !is_alphanumeric(joined.back()) || next == text.size() ||
            !is_alphanumeric(text[next]))
            return fail("offer text: '+' must join two characters of the text");
        // The loop's own ++i then lands on text[next], which is copied as an ordinary character.
        i = next - 1;
    }
    return joined;
}

}  // namespace

Result<Bolt12Text> decode_bolt12_text(std::string_view text) {
    if (text.size() > MAX_BOLT12_TEXT)
        return fail("offer text is longer than " + std::to_string(MAX_BOLT12_TEXT) + " characters");
    auto joined = join_parts(text);
    if (!joined) return std::unexpected(joined.error());
    bool has_lower = false, has_upper = false;
    for (char& c : *joined) {
        if (c >= 'a' && c <= 'z') has_lower = true;
        if (c >= 'A' && c <= 'Z') {
            has_upper = true;
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (has_lower && has_upper) return fail("offer text mixes upper and lower case");
    // The first `1` is the separator: prefixes are letters only, and bech32's alphabet has no `1`.
    const auto separator = joined->find('1');
    if (separator == std::string::npos || separator == 0) return fail("offer text has no prefix");
    Bolt12Text out;
    out.prefix = joined->substr(0, separator);
    for (char c : out.prefix)
        if (c < 'a' || c > 'z') return fail("offer text has an invalid prefix");
    auto groups = bech32::decode_characters(std::string_view(*joined).substr(separator + 1));
    if (!groups) return fail("offer text: " + groups.error().message);
    // Regrouping adds no padding of its own: two characters carry 10 bits, giving one byte and two
    // spare bits.
    auto bytes = bech32::convert_bits(*groups, 5, 8, false);
    if (!bytes) return fail("offer text: " + bytes.error().message);
    out.bytes = std::move(*bytes);
    return out;
}

std::string encode_bolt12_text(std::string_view prefix, std::span<const std::uint8_t> bytes) {
    const auto groups = bech32::convert_bits(bytes, 8, 5, true).value();  // 8→5 cannot fail
    return std::string(prefix) + "1" + bech32::encode_characters(groups);
}

}  // namespace ln::offers
