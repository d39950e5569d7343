/*
 * Recognises a sentence by holding it against a table of patterns. read_closing_wait tries them
 * from top to bottom, match walks one pattern and the text side by side, and take_number reads the
 * figures. The first pattern that fits the whole text decides the kind; when none fits, the caller
 * gets a default ClosingWait.
 */
#include "node_manager/closing_wait.hpp"

#include <charconv>
#include <limits>
#include <optional>

namespace korvalt {
namespace {

using Kind = ClosingWait::Kind;

// The library's sentences; "{sats}" and "{blocks}" stand for a decimal number.
struct Shape {
    std::string_view pattern;
    Kind kind;
};

// The fixed words must equal the sentence letter for letter, as match neither ignores case nor
// trims spaces. It takes a placeholder with a name other than "sats" as a block count, so a new
// name needs its own branch there.
constexpr Shape SHAPES[] = {
    {"our commitment is broadcast; waiting for it to confirm", Kind::CommitmentUnconfirmed},
    {"waiting for the closing transaction to confirm", Kind::CloseUnconfirmed},
    {"the closing transaction waits in the mempool", Kind::CloseUnconfirmed},
    {"our transaction taking {sats} sat waits to confirm", Kind::ClaimConfirming},
    {"the HTLC of {sats} sat can be taken back in {blocks} blocks", Kind::HtlcExpiry},
    {"our {sats} sat can be taken in {blocks} blocks", Kind::TimeLock},
    {"the HTLC of {sats} sat waits for its preimage or its expiry", Kind::HtlcPreimage},
    {"waiting to take {sats} sat", Kind::ReadyToTake},
    {"waiting for {blocks} more confirmations", Kind::Confirmations},
    {"done", Kind::Done},
};

// Takes the leading decimal number off `text`.
std::optional<std::uint64_t> take_number(std::string_view& text) {
    std::uint64_t value = 0;
    // A sign, a leading space or a number past 64 bits is an error, and `text` then stays as it
    // was.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "our 1500 sat can be taken in 12 blocks" loses "our ", gives 1500 to amount_sats, loses " sat
// can be taken in ", gives 12 to blocks and ends with " blocks".
std::optional<ClosingWait> match(std::string_view text, const Shape& shape) {
    ClosingWait wait{.kind = shape.kind};
    std::string_view pattern = shape.pattern;
    while (!pattern.empty()) {
        if (pattern.front() == '{') {
            const std::size_t end = pattern.find('}');
            const std::string_view name = pattern.substr(1, end - 1);
            pattern.remove_prefix(end + 1);
            const auto number = take_number(text);
            if (!number) return std::nullopt;
            if (name == "sats") {
                wait.amount_sats = *number;
            } else {
                if (*number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
                wait.blocks = static_cast<std::uint32_t>(*number);
            }
            continue;
        }
        const std::string_view literal = pattern.substr(0, pattern.find('{'));
        if (!text.starts_with(literal)) return std::nullopt;
        text.remove_prefix(literal.size());
        pattern.remove_prefix(literal.size());
    }
    // Words left over after the pattern mean a different sentence, not a longer form of this one.
    if (!text.empty()) return std::nullopt;
    return wait;
}

}  // namespace

ClosingWait read_closing_wait(std::string_view library_text) {
    for (const Shape& shape : SHAPES) {
        if (auto wait = match(library_text, shape)) return *wait;
    }
    return ClosingWait{};
}

}  // namespace korvalt
