// The shared widgets of every screen (buttons, badge, divider, header, card, copy button,
// progress bar) and the small helpers under them. Every labelled item is recorded in the
// widget probe when a test attached one.
#pragma once

#include "ui/theme/fonts.hpp"
#include "ui/theme/palette.hpp"
#include "ui/theme/style.hpp"
#include "ui/theme/ui_context.hpp"

#include "lightning/secure_memory.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvalt::ui {

//! What a click on an item did this frame.
struct Response {
    bool clicked = false;
    bool hovered = false;
    bool pressed = false;  // held down
    ImVec2 min{}, max{};
};

//! How a button looks; fill and stroke fall back to the widget state's when absent.
struct ButtonLook {
    float text_size = BUTTON_SIZE;
    Face face = Face::Regular;
    Colour text = TEXT_PRIMARY;
    std::optional<Colour> fill;
    std::optional<float> stroke_width;
    std::optional<Colour> stroke;
    float rounding = 6;
    ImVec2 min_size{0, INTERACT_SIZE.y};
    ImVec2 padding = BUTTON_PADDING;
};

// ---- the shared widgets -----------------------------------------------------------------

Response primary_button(std::string_view label, bool enabled = true);
Response secondary_button(std::string_view label, bool enabled = true);
void status_badge(std::string_view text, Colour colour);
void divider();
void page_header(std::string_view title, std::optional<std::string_view> subtitle = std::nullopt);
void copy_button(std::string_view text_to_copy);
void progress_bar(float fraction);

//! The look of a framed box around content.
struct FrameLook {
    Colour fill = SURFACE;
    float stroke_width = 1;
    Colour stroke = BORDER;
    float rounding = 10;
    float margin_left = 14, margin_right = 14, margin_top = 14, margin_bottom = 14;
};
inline constexpr FrameLook CARD_LOOK{};
inline constexpr FrameLook LARGE_CARD_LOOK{SURFACE, 1, BORDER, 12, 28, 28, 28, 28};

// Frame internals; use card_frame / framed.
struct FrameScope {
    ImDrawListSplitter splitter;
    ImVec2 origin;
    float content_width;
    float saved_work_max_x;
    float saved_content_max_x;
    float line_height;  // of the cards already on this line (frames side by side)
};
FrameScope begin_frame(const FrameLook& look, float content_width);
void end_frame(FrameScope& scope, const FrameLook& look);

//! Draws `content` inside a frame of the given look. The content is `content_width` wide
//! (0: the whole available width less the margins). Returns what `content` returns.
template <class F>
decltype(auto) framed(const FrameLook& look, float content_width, F&& content) {
    FrameScope scope = begin_frame(look, content_width);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        content();
        end_frame(scope, look);
    } else {
        decltype(auto) result = content();
        end_frame(scope, look);
        return result;
    }
}

//! The standard card: fill SURFACE, 1-point BORDER stroke, radius 10, margin 14.
template <class F>
decltype(auto) card_frame(F&& content) {
    return framed(CARD_LOOK, 0, std::forward<F>(content));
}

// ---- helpers ----------------------------------------------------------------------------

//! Vertical space of `points` (item spacing still applies between items).
void space(float points);
//! A line of text in the given size, face and colour (multi-line texts keep their breaks).
void label(std::string_view text, float size, Colour colour, Face face = Face::Regular);
//! A text that may be longer than the available width: wrapped at its edge (left-aligned).
void wrapped_label(std::string_view text, float size, Colour colour, Face face = Face::Regular);
//! A button in any look.
Response button(std::string_view label, const ButtonLook& look, bool enabled = true);
//! A compact button in the standard look with the text at `text_size`.
Response small_button(std::string_view label, float text_size = 12);
//! A radio button; returns true when clicked.
bool radio_button(std::string_view label, bool selected);
//! A check box whose label has its own size and colour; returns true when toggled.
bool check_box(std::string_view label, bool& value, float size, Colour colour);

enum class FieldKind { SingleLine, Password, MultiLine };

//! A text field over the available width bound to `text`, with a hint shown while it is empty.
//! Returns true when the text changed. `rows` is the height of a multi-line field.
bool text_field(std::string_view id, std::string& text, std::string_view hint,
                FieldKind kind = FieldKind::SingleLine, int rows = 1);
bool text_field(std::string_view id, ln::SecureString& text, std::string_view hint,
                FieldKind kind = FieldKind::SingleLine, int rows = 1);

//! The horizontal start for an item of `width`, honouring centred layout.
void place_item(float width);

//! Wipes the toolkit's own copies of the text being edited (it keeps the active field's text
//! in buffers of its own), so a password or phrase does not outlive its field.
void wipe_edit_buffers();

}  // namespace korvalt::ui
