// Soft line breaks for multi-line text fields. The toolkit's multi-line editor starts a new line
// only at '\n', so a long phrase or invoice would run off the field's right edge. The field
// therefore edits a display copy with "\r\n" inserted wherever a line would grow wider than the
// field. The carriage return draws nothing and can be neither typed nor pasted (the toolkit
// drops it), which tells these breaks apart from the user's own line breaks; they never reach
// the text the field is bound to.
#pragma once

#include "lightning/secure_memory.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace korvalt::ui {

//! The advance of one code point in the field's font.
using GlyphAdvance = std::function<float(unsigned int code_point)>;

//! True when `text` can be shown with soft breaks: a text that already holds a carriage return
//! (never typed into a field, but settable from code) is shown as it is.
bool can_soft_wrap(std::string_view text);

//! `text` with soft breaks, so that no line is wider than `width`: a line breaks after its last
//! space that fits, and a word wider than the whole width breaks between characters. Spaces stay
//! at the end of their line.
ln::SecureString soft_wrapped(std::string_view text, float width, const GlyphAdvance& advance);

//! The text the user typed: `display` without its soft breaks.
ln::SecureString without_soft_breaks(std::string_view display);

//! How many bytes of the user's text lie before byte `at` of `display`.
std::size_t plain_offset(std::string_view display, std::size_t at);

//! The byte of `display` where byte `plain` of the user's text sits; at a soft break, the start of
//! the next line.
std::size_t display_offset(std::string_view display, std::size_t plain);

//! The key that made an edit, for deletions that hit only a soft break.
enum class EditKey { Other, Backspace, Delete };

struct PlainEdit {
    ln::SecureString text;  // the user's text after the edit
    std::size_t cursor;     // in `text`
};

//! Carries an edit of a display copy over to the user's text. `before` is the display copy as the
//! field got it (with well-formed soft breaks), `after` the editor's buffer after the edit with
//! its cursor at byte `cursor`. Whatever the editor did to a soft break is undone; a Backspace or
//! Delete that removed only a soft break removes the character next to it instead, as the user
//! sees no break there.
PlainEdit carry_edit(std::string_view before, std::string_view after, std::size_t cursor, EditKey key);

}  // namespace korvalt::ui
