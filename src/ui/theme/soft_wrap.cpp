// Soft breaks inserted into and taken out of a multi-line field's display copy. Every copy of the
// text lives in wiping memory: the field may hold a recovery phrase.
#include "ui/theme/soft_wrap.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace korvalt::ui {

namespace {

constexpr std::string_view SOFT_BREAK = "\r\n";

// Byte `i` of a display copy belongs to a soft break: a carriage return, or the line feed after one.
bool is_soft(std::string_view display, std::size_t i) {
    return display[i] == '\r' || (display[i] == '\n' && i > 0 && display[i - 1] == '\r');
}

// The code point at `at` and its length in bytes (a broken sequence counts as one replacement char).
std::pair<unsigned int, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    unsigned int c = 0;
    const int length = ImTextCharFromUtf8(&c, text.data() + at, text.data() + text.size());
    return {c, static_cast<std::size_t>(std::max(length, 1))};
}

// The start of the UTF-8 character that ends at byte `end`.
std::size_t previous_char_start(std::string_view text, std::size_t end) {
    std::size_t at = end - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80 && end - at < 4) --at;
    return at;
}

}  // namespace

bool can_soft_wrap(std::string_view text) { return text.find('\r') == std::string_view::npos; }

ln::SecureString soft_wrapped(std::string_view text, float width, const GlyphAdvance& advance) {
    ln::SecureString out;
    out.reserve(text.size() + text.size() / 8 + 16);
    float line_width = 0;
    std::size_t break_at = ln::SecureString::npos;  // in `out`: just after the line's last space
    float width_at_break = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = code_point_at(text, i);
        const std::string_view ch = text.substr(i, length);
        i += length;
        if (c == '\n') {
            out.append(ch);
            line_width = 0;
            break_at = ln::SecureString::npos;
            continue;
        }
        const float w = advance(c);
        if (c != ' ' && line_width > 0 && line_width + w > width) {
            if (break_at != ln::SecureString::npos) {
                out.insert(break_at, SOFT_BREAK);
                line_width -= width_at_break;
            } else {
                out.append(SOFT_BREAK);
                line_width = 0;
            }
            break_at = ln::SecureString::npos;
        }
        out.append(ch);
        line_width += w;
        if (c == ' ') {
            break_at = out.size();
            width_at_break = line_width;
        }
    }
    return out;
}

ln::SecureString without_soft_breaks(std::string_view display) {
    ln::SecureString out;
    out.reserve(display.size());
    for (std::size_t i = 0; i < display.size(); ++i)
        if (!is_soft(display, i)) out.push_back(display[i]);
    return out;
}

std::size_t plain_offset(std::string_view display, std::size_t at) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < std::min(at, display.size()); ++i) plain += !is_soft(display, i);
    return plain;
}

std::size_t display_offset(std::string_view display, std::size_t plain) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < display.size(); ++i) {
        if (is_soft(display, i)) continue;
        if (seen == plain) break;
        ++seen;
    }
    return i;
}

PlainEdit carry_edit(std::string_view before, std::string_view after, std::size_t cursor, EditKey key) {
    // The edited stretch: what lies between the longest common start and end of both.
    std::size_t common_start = 0;
    const std::size_t shorter = std::min(before.size(), after.size());
    while (common_start < shorter && before[common_start] == after[common_start]) ++common_start;
    std::size_t common_end = 0;
    while (common_end < shorter - common_start &&
           before[before.size() - 1 - common_end] == after[after.size() - 1 - common_end])
        ++common_end;

    const ln::SecureString plain_before = without_soft_breaks(before);
    const std::size_t removed_from = plain_offset(before, common_start);
    const std::size_t removed_to = plain_offset(before, before.size() - common_end);
    // The inserted stretch can hold parts of soft breaks only when the edit cut one in two.
    const std::string_view inserted_display =
        after.substr(common_start, after.size() - common_end - common_start);
    ln::SecureString inserted;
    for (std::size_t i = 0; i < inserted_display.size(); ++i) {
        const char c = inserted_display[i];
        const bool after_cr =
            i > 0 ? inserted_display[i - 1] == '\r' : common_start > 0 && after[common_start - 1] == '\r';
        if (c != '\r' && !(c == '\n' && after_cr)) inserted.push_back(c);
    }

    PlainEdit edit;
    const bool only_a_soft_break_removed =
        before.size() > after.size() && removed_from == removed_to && inserted.empty();
    if (only_a_soft_break_removed) {
        edit.text = plain_before;
        edit.cursor = removed_from;
        if (key == EditKey::Backspace && removed_from > 0) {
            const std::size_t start = previous_char_start(plain_before, removed_from);
            edit.text.erase(start, removed_from - start);
            edit.cursor = start;
        } else if (key == EditKey::Delete && removed_from < plain_before.size()) {
            edit.text.erase(removed_from, code_point_at(plain_before, removed_from).second);
        }
        return edit;
    }

    edit.text.reserve(plain_before.size() + inserted.size());
    edit.text.append(plain_before, 0, removed_from);
    edit.text.append(inserted);
    edit.text.append(plain_before, removed_to);
    if (cursor <= common_start) {
        edit.cursor = plain_offset(before, cursor);
    } else if (cursor >= after.size() - common_end) {
        const std::size_t in_before = cursor - after.size() + before.size();
        edit.cursor = removed_from + inserted.size() + (plain_offset(before, in_before) - removed_to);
    } else {
        edit.cursor =
            removed_from + without_soft_breaks(inserted_display.substr(0, cursor - common_start)).size();
    }
    edit.cursor = std::min(edit.cursor, edit.text.size());
    return edit;
}

}  // namespace korvalt::ui
