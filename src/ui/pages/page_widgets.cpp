/*
 * Draws the pages' texts, badges, tabs and fields with ImGui and does the cursor arithmetic that
 * places them. Text passes through draw_text, which picks the font with sized_font and reports the
 * result to the widget probe if one is set. text_width makes the same font choice without drawing,
 * so callers can measure first and place afterwards. The placing helpers work on ImGui's current
 * cursor or last item, so their order among the drawing calls matters.
 */
#include "ui/pages/page_widgets.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

namespace korvalt::ui {

namespace {

void record(ProbeKind kind, std::string_view label, bool enabled, Colour colour, const ImFont* drawn_with = nullptr) {
    // Reads the rectangle of ImGui's last item, so it has to be called right after the item it
    // describes and before anything else is drawn.
    if (WidgetProbe* probe = ui_context().probe)
        probe->record(ProbeItem{kind, std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled,
                                colour, drawn_with});
}

// The font for a size, and the scale for sizes far from every baked one (the large signs of the
// empty states); near sizes keep the crisp unscaled glyphs of the nearest font.
std::pair<ImFont*, float> sized_font(float size, Face face, std::string_view shown = {}) {
    ImFont* f = font(size, face, shown);
    const float scale = f->FontSize > 0 ? size / f->FontSize : 1.0f;
    // Differences under 15 percent are ignored: 13 on a font of 12 is a factor of 1.08 and becomes
    // 1, while 40 on a font of 20 keeps its factor of 2.
    return {f, std::fabs(scale - 1.0f) < 0.15f ? 1.0f : scale};
}

void draw_text(std::string_view content, float size, Colour colour, Face face, bool wrap) {
    const std::string shown = display_text(content);
    const auto [f, scale] = sized_font(size, face, shown);
    ImGui::PushFont(f);
    // The scale belongs to the window, not to the pushed font. Without the reset to 1 further
    // down, everything drawn later in this window would be scaled too.
    if (scale != 1.0f) ImGui::SetWindowFontScale(scale);
    ImGui::PushStyleColor(ImGuiCol_Text, colour.to_vec4());
    // A position of 0 wraps at the right edge of the window's content region.
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (wrap) ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    if (scale != 1.0f) ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    // The probe gets the text as the caller passed it, not the form display_text made of it.
    record(ProbeKind::Label, content, true, colour, f);
}

}  // namespace

Colour tone_colour(Tone tone) {
    // Without a default branch, compilers can warn when a new tone has no colour here.
    switch (tone) {
        case Tone::TextPrimary: return TEXT_PRIMARY;
        case Tone::TextSecondary: return TEXT_SECONDARY;
        case Tone::TextMuted: return TEXT_MUTED;
        case Tone::Accent: return ACCENT;
        case Tone::Gold: return GOLD;
        case Tone::Blue: return BLUE;
        case Tone::Green: return GREEN;
        case Tone::Red: return RED;
    }
    return TEXT_PRIMARY;
}

void text(std::string_view content, float size, Colour colour, Face face) {
    draw_text(content, size, colour, face, false);
}

void wrapped_text(std::string_view content, float size, Colour colour, Face face) {
    draw_text(content, size, colour, face, true);
}

// Sets pieces of different sizes on a common baseline. The largest ascent is found first, then
// each piece is lowered by its difference: beside an ascent of 20, a piece with 11 starts 9 lower.
void text_run(const std::vector<TextPiece>& pieces, float spacing) {
    const auto ascent = [](const TextPiece& piece) {
        const auto [f, scale] = sized_font(piece.size, piece.face, display_text(piece.content));
        return f->Ascent * scale;
    };
    float line_ascent = 0;
    for (const TextPiece& piece : pieces) line_ascent = std::max(line_ascent, ascent(piece));
    const float line_top = ImGui::GetCursorScreenPos().y;
    bool first = true;
    for (const TextPiece& piece : pieces) {
        if (!first) same_line(spacing);
        first = false;
        // The height is worked out from line_top for each piece, so the offset of one piece does
        // not carry over to the next.
        ImGui::SetCursorScreenPos(
            ImVec2(ImGui::GetCursorScreenPos().x, line_top + line_ascent - ascent(piece)));
        text(piece.content, piece.size, piece.colour, piece.face);
    }
}

float text_width(std::string_view content, float size, Face face) {
    const std::string shown = display_text(content);
    const auto [f, scale] = sized_font(size, face, shown);
    // Measured at the font's own size and then scaled, as draw_text draws it. A size of 13 served
    // unscaled by a font of 12 therefore has the width of 12.
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size()).x * scale;
}

void centred_text(std::string_view content, float size, Colour colour, Face face) {
    const float avail = ImGui::GetContentRegionAvail().x;
    const float width = text_width(content, size, face);
    // Text wider than the space starts at the cursor instead of being pushed out to the left.
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
    text(content, size, colour, face);
}

void same_line(float spacing) { ImGui::SameLine(0.0f, spacing); }

// Continues on the last item's line and moves the cursor so that something of the given width ends
// at the right edge: with 300 free and a width of 80 it moves by 220. If the room is too small, it
// stays next to the last item.
void align_right(float width) {
    ImGui::SameLine();
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

// Changes only the vertical position. For a last item from 100 to 114 and a height of 20 the new
// top is (214 - 20) / 2 = 97, so a taller item starts above the one it is centred on.
void centre_on_last_item(float height) {
    const float top = ImGui::GetItemRectMin().y;
    const float bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, (top + bottom - height) / 2));
}

float button_width(std::string_view label, const ButtonLook& look) {
    const float text = text_width(label, look.text_size, look.face);
    // Lets a caller reserve room before the button is drawn, as value_row does for its copy
    // button; the minimum applies to text and padding together.
    return std::max(text + look.padding.x * 2, look.min_size.x);
}

// The selection only decides the colours; the caller keeps it and changes it when this returns
// true.
bool tab_button(std::string_view label, bool selected, ImVec2 min_size) {
    ButtonLook look;
    look.text_size = 13;
    look.text = selected ? ACCENT : TEXT_SECONDARY;
    look.fill = selected ? BORDER_STRONG : SURFACE;
    look.min_size = min_size;
    return button(label, look).clicked;
}

// The extra 20 ends up as 10 on each side, since count_badge centres the text: for text 30 wide
// the badge is 50 and the text starts at 10.
float count_badge_width(std::string_view content) { return text_width(content, 11.5f) + 20; }

void count_badge(std::string_view content, Colour colour) {
    const ImVec2 size(count_badge_width(content), 22);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Draw list calls take no space in the layout, so the dummy reserves it and gives record a
    // rectangle to read. The position has to be taken before it, because it moves the cursor.
    ImGui::Dummy(size);
    const std::string shown = display_text(content);
    const auto [f, scale] = sized_font(11.5f, Face::Regular, shown);
    const float text_w = text_width(content, 11.5f);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, pos + size, colour.with_alpha(20).to_u32(), 11);
    draw->AddText(f, 11.5f, ImVec2(pos.x + (size.x - text_w) / 2, pos.y + (size.y - 11.5f) / 2), colour.to_u32(),
                  shown.data(), shown.data() + shown.size());
    record(ProbeKind::Label, content, true, colour, f);
}

void labelled_field(std::string_view label, std::string_view id, std::string& content, std::string_view hint,
                    float space_after) {
    text(label, 11.5f, TEXT_SECONDARY);
    text_field(id, content, hint);
    if (space_after > 0) space(space_after);
}

bool text_field_width(float width, std::string_view id, std::string& content, std::string_view hint) {
    bool changed = false;
    // The lambda cannot return the field's result through with_width, so it leaves it in the
    // captured variable.
    with_width(width, [&] { changed = text_field(id, content, hint); });
    return changed;
}

}  // namespace korvalt::ui
