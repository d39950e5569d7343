// The checks of the backup and import steps.
#include "app/onboarding_state.hpp"

#include "encoding/unicode_space.hpp"
#include "storage/phrase_tools.hpp"

namespace korvalt::app {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded, so the result does not depend on the locale and bytes of other
    // alphabets must match exactly.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool backup_filled(const std::array<ln::SecureString, 3>& inputs) {
    // An answer of spaces alone counts as empty, by the same trimming that backup_correct applies.
    for (const auto& input : inputs)
        if (ln::trim_unicode_space(input.view()).empty()) return false;
    return true;
}

bool backup_correct(std::string_view phrase, const std::array<std::size_t, 3>& positions,
                    const std::array<ln::SecureString, 3>& inputs) {
    const auto words = ln::bip39::split_words(phrase);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        // Must come before the lookup below, which would otherwise read past the end of the word
        // list.
        if (positions[i] >= words.size()) return false;
        if (!equal_ignoring_ascii_case(ln::trim_unicode_space(inputs[i].view()), words[positions[i]])) return false;
    }
    return true;
}

// Uses the same splitter as backup_correct, so both agree on what a word is.
std::size_t count_words(std::string_view text) { return ln::bip39::split_words(text).size(); }

}  // namespace korvalt::app
