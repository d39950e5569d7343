// Drawing pieces the six pages share on top of the theme's widgets: palette colours for the
// pages' tones, texts at any size, right-aligned and fixed-width items, the tab button and the
// count badge.
#pragma once

#include "ui/pages/tone.hpp"
#include "ui/theme/widgets.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace korvalt::ui {

Colour tone_colour(Tone tone);

//! A text at exactly `size` points: the baked font of that size, or the nearest one scaled.
void text(std::string_view content, float size, Colour colour, Face face = Face::Regular);
//! The same text wrapped at the edge of the available width.
void wrapped_text(std::string_view content, float size, Colour colour, Face face = Face::Regular);
//! The width `content` takes at `size` points.
float text_width(std::string_view content, float size, Face face = Face::Regular);
//! A text centred in the available width.
void centred_text(std::string_view content, float size, Colour colour, Face face = Face::Regular);

//! One text of a run drawn on a shared baseline.
struct TextPiece {
    std::string_view content;
    float size;
    Colour colour;
    Face face = Face::Regular;
};

//! Texts of different sizes side by side on one baseline (the toolkit lines items up by their
//! tops, which lifts a smaller text and drops a larger sign); `spacing` between pieces.
void text_run(const std::vector<TextPiece>& pieces, float spacing = -1);

//! Continues the current line after `spacing` points.
void same_line(float spacing = -1);
//! Continues the current line so that an item of `width` ends at the right edge.
void align_right(float width);
//! After same_line or align_right: moves the cursor up or down so that the next item, `height`
//! tall, is centred on the item before it (a badge or a button beside a smaller text).
void centre_on_last_item(float height);

//! The width of a button with this label and look (for right-aligned rows).
float button_width(std::string_view label, const ButtonLook& look);

//! The page tab: label 13, ACCENT on BORDER_STRONG when selected, else TEXT_SECONDARY on SURFACE.
bool tab_button(std::string_view label, bool selected, ImVec2 min_size);

//! A pill of (text width + 20) × 22, rounding 11, the colour at alpha 20, the text 11.5 in it.
void count_badge(std::string_view content, Colour colour);
float count_badge_width(std::string_view content);

//! A form row: its label (11.5, TEXT_SECONDARY), the text field under it, then `space_after`.
void labelled_field(std::string_view label, std::string_view id, std::string& content, std::string_view hint,
                    float space_after);

//! A text field `width` wide (the theme's fields fill the available width).
bool text_field_width(float width, std::string_view id, std::string& content, std::string_view hint);

//! Runs `draw` with the available width cut to `width` from the cursor.
template <class F>
void with_width(float width, F&& draw) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float saved_work = window->WorkRect.Max.x;
    const float saved_content = window->ContentRegionRect.Max.x;
    const float right = window->DC.CursorPos.x + width;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::BeginGroup();
    draw();
    ImGui::EndGroup();
    window->WorkRect.Max.x = saved_work;
    window->ContentRegionRect.Max.x = saved_content;
}

//! A scroll area no taller than `max_height` and as tall as its content otherwise (measured on
//! the previous frame and kept in the toolkit's per-window storage).
template <class F>
void bounded_scroll_area(const char* id, float max_height, F&& content) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    const float measured = storage->GetFloat(key, max_height);
    ImGui::BeginChild(id, ImVec2(0, std::min(measured, max_height)), false);
    content();
    const float height = ImGui::GetCursorPosY();
    ImGui::EndChild();
    storage->SetFloat(key, height);
}

}  // namespace korvalt::ui
