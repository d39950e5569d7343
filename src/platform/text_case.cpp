/*
 * Lower-cases UTF-8 text with the same language-neutral rules on every system. On Windows the text
 * is widened to UTF-16, mapped by the system, corrected for the Greek final sigma and narrowed
 * again. Elsewhere ICU does the whole job, including the sigma. Ill-formed input is replaced
 * during the conversion to UTF-16, so it does not stop the mapping.
 */
#include "platform/text_case.hpp"

#include <climits>

#ifdef _WIN32
#include <windows.h>

#include <optional>
#include <vector>
#else
#include <unicode/locid.h>
#include <unicode/unistr.h>
#endif

namespace korvalt::platform {

#ifdef _WIN32

namespace {

// Each of the three is a single UTF-16 unit, so one can replace another in place without moving
// the rest.
constexpr wchar_t CAPITAL_SIGMA = L'\u03A3';
constexpr wchar_t SMALL_SIGMA = L'\u03C3';
constexpr wchar_t FINAL_SIGMA = L'\u03C2';

// Calls the converter twice, first for the length and then for the text. The explicit size means
// that no terminator is counted or needed, and flags of 0 turn ill-formed bytes into U+FFFD
// instead of failing. Empty input, or input too long for an int, gives an empty string.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    const int size = static_cast<int>(utf8.size());
    std::wstring wide(
        static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), static_cast<int>(wide.size()));
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    std::string utf8(static_cast<std::size_t>(
                         WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr)),
                     '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                        nullptr);
    return utf8;
}

// Asks for the needed length first, since a mapping need not keep it. Text must not be empty: a
// size of 0 is an error for the system call and ends as nullopt.
std::optional<std::wstring> map_case(std::wstring_view text, DWORD flags) {
    const int size = static_cast<int>(text.size());
    const int needed =
        LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), size, nullptr, 0, nullptr, nullptr, 0);
    if (needed <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(needed), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, flags, text.data(), size, out.data(), needed, nullptr, nullptr, 0);
    return out;
}

// Per character types of the whole text: one call, not one per character.
struct CharacterTypes {
    std::vector<WORD> ctype1, ctype3;
    explicit CharacterTypes(std::wstring_view text) : ctype1(text.size()), ctype3(text.size()) {
        const int size = static_cast<int>(text.size());
        GetStringTypeW(CT_CTYPE1, text.data(), size, ctype1.data());
        GetStringTypeW(CT_CTYPE3, text.data(), size, ctype3.data());
    }
    bool cased(std::size_t i) const { return (ctype1[i] & (C1_UPPER | C1_LOWER)) != 0; }
    // Marks and the apostrophe-like signs the Unicode rules skip when looking for a word's edge.
    bool case_ignorable(std::wstring_view text, std::size_t i) const {
        const wchar_t c = text[i];
        return (ctype3[i] & (C3_NONSPACING | C3_DIACRITIC)) != 0 || c == L'\'' || c == L'\u00B7' ||
               c == L'\u2019' || c == L'\u00AD' || c == L'.' || c == L':';
    }
};

// LCMapStringEx maps characters one by one; Unicode's one context rule for lower-casing is the
// Greek capital sigma at the end of a word (cased letter before it, none after it), which
// becomes the final form.
void apply_final_sigma(std::wstring_view original, std::wstring& lowered) {
    if (lowered.size() != original.size()) return;  // the mapping is one to one for these scripts
    // Taken from the original text, because the lowered copy changes while the loop runs.
    const CharacterTypes types(original);
    for (std::size_t i = 0; i < original.size(); ++i) {
        if (original[i] != CAPITAL_SIGMA || lowered[i] != SMALL_SIGMA) continue;
        // In "ΟΔΟΣ" the sigma at 3 has a cased letter before it and the end of the text after it,
        // so it becomes "ς". In "ΣΑΣ" the first sigma has nothing before it and stays "σ", while
        // the last one changes. Ignorable characters are stepped over on both sides, so "ΟΔΟΣ."
        // still ends in "ς".
        std::size_t before = i;
        while (before > 0 && types.case_ignorable(original, before - 1)) --before;
        const bool cased_before = before > 0 && types.cased(before - 1);
        std::size_t after = i + 1;
        while (after < original.size() && types.case_ignorable(original, after)) ++after;
        const bool cased_after = after < original.size() && types.cased(after);
        if (cased_before && !cased_after) lowered[i] = FINAL_SIGMA;
    }
}

}  // namespace

std::string lower_case(std::string_view utf8) {
    const std::wstring wide = widen(utf8);
    if (wide.empty()) return {};
    auto lowered = map_case(wide, LCMAP_LOWERCASE);
    // When the system cannot map the text, the caller gets its own bytes back unchanged.
    if (!lowered) return std::string(utf8);
    apply_final_sigma(wide, *lowered);
    return narrow(*lowered);
}

#else

std::string lower_case(std::string_view utf8) {
    if (utf8.size() > INT32_MAX) return {};
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // The root locale keeps the result independent of the user's language: under Turkish rules "I"
    // would become a dotless "ı".
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

#endif

}  // namespace korvalt::platform
