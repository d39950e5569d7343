// The shared widgets, drawn with the toolkit's item system so they take part in layout,
// hovering and clicking like its own widgets, but painted with the wallet's states.
#include "ui/theme/widgets.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cfloat>

namespace korvalt::ui {

namespace {

void record(ProbeKind kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled, Colour colour,
            const ImFont* drawn_with = nullptr) {
    if (WidgetProbe* probe = ui_context().probe)
        probe->record(ProbeItem{kind, std::string(label), min, max, enabled, colour, drawn_with});
}

void record_last_item(ProbeKind kind, std::string_view label, bool enabled, Colour colour,
                      const ImFont* drawn_with = nullptr) {
    record(kind, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, colour, drawn_with);
}

ImVec2 text_size(ImFont* f, std::string_view shown) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
}

Colour faded(Colour c, bool enabled) {
    if (enabled) return c;
    return c.with_alpha(static_cast<std::uint8_t>(c.a * ImGui::GetStyle().DisabledAlpha));
}

// Text fields grow their string through the toolkit's resize callback; SecureString wipes every
// buffer it gives up, std::string does not (used for texts that are not secret).
template <class S>
int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<S*>(data->UserData);
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

template <class S>
bool text_field_impl(std::string_view id, S& text, std::string_view hint, FieldKind kind, int rows) {
    const std::string widget_id = "##" + std::string(id);
    const std::string shown_hint = display_text(hint);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (kind == FieldKind::Password) flags |= ImGuiInputTextFlags_Password;
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, TEXT_MUTED.to_vec4());
    ImGui::SetNextItemWidth(-FLT_MIN);
    bool changed = false;
    if (kind == FieldKind::MultiLine) {
        const float height =
            ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
        changed = ImGui::InputTextMultiline(widget_id.c_str(), text.data(), text.capacity() + 1,
                                            ImVec2(-FLT_MIN, height), flags, &resize_callback<S>, &text);
        // Multi-line fields have no hint of their own in this toolkit version.
        if (text.empty() && !ImGui::IsItemActive()) {
            const ImVec2 at = ImGui::GetItemRectMin() + ImGui::GetStyle().FramePadding;
            ImGui::GetWindowDrawList()->AddText(at, TEXT_MUTED.to_u32(), shown_hint.c_str());
        }
    } else {
        changed = ImGui::InputTextWithHint(widget_id.c_str(), shown_hint.c_str(), text.data(),
                                           text.capacity() + 1, flags, &resize_callback<S>, &text);
    }
    ImGui::PopStyleColor();
    record_last_item(ProbeKind::TextField, id, true, TEXT_PRIMARY);
    return changed;
}

}  // namespace

void place_item(float width) {
    if (!ui_context().centre_items) return;
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

namespace {

// Draws `shown` in the font and colour already pushed: each line centred on its own in a centred
// layout, else as one text.
void draw_lines(ImFont* f, std::string_view shown) {
    if (!ui_context().centre_items || shown.find('\n') == std::string::npos) {
        place_item(text_size(f, shown).x);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        return;
    }
    ImGui::BeginGroup();
    std::string_view rest = shown;
    while (true) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        place_item(text_size(f, line).x);
        ImGui::TextUnformatted(line.data(), line.data() + line.size());
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    ImGui::EndGroup();
}

// `shown` broken into lines no wider than `width`, at spaces where it can (the toolkit's own
// word wrap), inside a word where one word is wider; the blanks at a break are dropped.
std::string wrap_lines(ImFont* f, std::string_view shown, float width) {
    std::string out;
    const char* at = shown.data();
    const char* end = shown.data() + shown.size();
    while (at < end) {
        const char* cut = f->CalcWordWrapPositionA(1.0f, at, end, width);
        if (cut == at) {  // not one character fits: take one whole character anyway
            unsigned int ignored = 0;
            cut = at + ImTextCharFromUtf8(&ignored, at, end);
        }
        std::string_view line(at, static_cast<std::size_t>(cut - at));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!out.empty()) out.push_back('\n');
        out.append(line);
        at = cut;
        while (at < end && *at == ' ') ++at;
        if (at < end && *at == '\n') ++at;
    }
    return out;
}

}  // namespace

void label(std::string_view text, float size, Colour colour, Face face) {
    const std::string shown = display_text(text);
    ImFont* f = font(size, face, shown);
    ImGui::PushFont(f);
    ImGui::PushStyleColor(ImGuiCol_Text, colour.to_vec4());
    draw_lines(f, shown);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_last_item(ProbeKind::Label, text, true, colour, f);
}

void wrapped_label(std::string_view text, float size, Colour colour, Face face) {
    const std::string shown = display_text(text);
    ImFont* f = font(size, face, shown);
    const float width = ImGui::GetContentRegionAvail().x;
    if (text_size(f, shown).x <= width) {
        label(text, size, colour, face);
        return;
    }
    if (ui_context().centre_items) {
        // In a centred card every wrapped line is centred, like the lines of a short text.
        ImGui::PushFont(f);
        ImGui::PushStyleColor(ImGuiCol_Text, colour.to_vec4());
        draw_lines(f, wrap_lines(f, shown, width));
        ImGui::PopStyleColor();
        ImGui::PopFont();
        record_last_item(ProbeKind::Label, text, true, colour, f);
        return;
    }
    ImGui::PushFont(f);
    ImGui::PushStyleColor(ImGuiCol_Text, colour.to_vec4());
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_last_item(ProbeKind::Label, text, true, colour, f);
}

Response button(std::string_view label_text, const ButtonLook& look, bool enabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const std::string shown = display_text(label_text);
    ImFont* f = font(look.text_size, look.face, shown);
    const ImVec2 text = text_size(f, shown);
    const ImVec2 size(std::max(text.x + look.padding.x * 2, look.min_size.x),
                      std::max(text.y + look.padding.y * 2, look.min_size.y));
    place_item(size.x);

    Response response;
    const ImGuiID id = window->GetID(label_text.data(), label_text.data() + label_text.size());
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, pos + size);
    response.min = bb.Min;
    response.max = bb.Max;
    ImGui::ItemSize(size);
    if (!enabled) ImGui::BeginDisabled();
    const bool visible = ImGui::ItemAdd(bb, id);
    bool hovered = false, held = false;
    if (visible) response.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    if (!enabled) ImGui::EndDisabled();
    response.hovered = hovered;
    response.pressed = held;

    if (visible) {
        const WidgetState& state = !enabled ? NON_INTERACTIVE : held ? ACTIVE : hovered ? HOVERED : INACTIVE;
        ImRect shape = bb;
        shape.Expand(state.expansion);
        const Colour fill = faded(look.fill.value_or(state.fill), enabled);
        const float stroke_width = look.stroke_width.value_or(state.bg_stroke_width);
        const Colour stroke = faded(look.stroke.value_or(state.bg_stroke), enabled);
        ImDrawList* draw = window->DrawList;
        if (fill.a > 0) draw->AddRectFilled(shape.Min, shape.Max, fill.to_u32(), look.rounding);
        if (stroke_width > 0 && stroke.a > 0)
            draw->AddRect(shape.Min, shape.Max, stroke.to_u32(), look.rounding, 0, stroke_width);
        const ImVec2 text_pos(bb.Min.x + (size.x - text.x) / 2, bb.Min.y + (size.y - text.y) / 2);
        draw->AddText(f, f->FontSize, text_pos, faded(look.text, enabled).to_u32(), shown.data(),
                      shown.data() + shown.size());
    }
    record(ProbeKind::Button, label_text, bb.Min, bb.Max, enabled, look.text, f);
    return response;
}

Response primary_button(std::string_view label_text, bool enabled) {
    ButtonLook look;
    look.text_size = 13.5f;
    look.face = Face::Bold;
    look.text = WHITE;
    look.fill = ACCENT;
    look.rounding = 8;
    look.min_size = ImVec2(std::min(ImGui::GetContentRegionAvail().x, 400.0f), 36);
    return button(label_text, look, enabled);
}

Response secondary_button(std::string_view label_text, bool enabled) {
    ButtonLook look;
    look.text_size = 13;
    look.text = TEXT_PRIMARY;
    look.fill = SURFACE;
    look.stroke_width = 1;
    look.stroke = BORDER;
    look.rounding = 8;
    look.min_size = ImVec2(std::min(ImGui::GetContentRegionAvail().x, 400.0f), 34);
    return button(label_text, look, enabled);
}

Response small_button(std::string_view label_text, float text_size_points) {
    ButtonLook look;
    look.text_size = text_size_points;
    look.padding = ImVec2(8, 3);
    look.min_size = ImVec2(0, 0);
    return button(label_text, look);
}

void status_badge(std::string_view text, Colour colour) {
    const std::string shown = display_text(text);
    ImFont* f = font(11, Face::Regular, shown);
    const ImVec2 text_dim = text_size(f, shown);
    const ImVec2 size(text_dim.x + 18, 20);
    place_item(size.x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, pos + size, colour.with_alpha(30).to_u32(), 10);
    draw->AddRect(pos, pos + size, colour.to_u32(), 10, 0, 1);
    draw->AddText(f, f->FontSize,
                  ImVec2(pos.x + (size.x - text_dim.x) / 2, pos.y + (size.y - text_dim.y) / 2),
                  colour.to_u32(), shown.data(), shown.data() + shown.size());
    record(ProbeKind::Label, text, pos, pos + size, true, colour, f);
}

void divider() {
    space(4);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, 1));
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 1), DIVIDER_LINE.to_u32());
    space(4);
}

void page_header(std::string_view title, std::optional<std::string_view> subtitle) {
    label(title, 18, TEXT_PRIMARY, Face::Bold);
    if (subtitle) label(*subtitle, 12, TEXT_SECONDARY);
    space(6);
}

void copy_button(std::string_view text_to_copy) {
    ButtonLook look;
    look.text_size = 12;
    look.text = TEXT_MUTED;
    look.fill = TRANSPARENT;
    look.stroke_width = 0;
    look.rounding = 4;
    look.padding = ImVec2(4, 2);
    look.min_size = ImVec2(0, 0);
    ImGui::PushID(text_to_copy.data(), text_to_copy.data() + text_to_copy.size());
    const Response response = button("⧉", look);
    ImGui::PopID();
    if (response.hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted("Копировать");
        ImGui::EndTooltip();
    }
    if (response.clicked) ImGui::SetClipboardText(std::string(text_to_copy).c_str());
}

void progress_bar(float fraction) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, 8));
    if (!ImGui::IsItemVisible()) return;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 8), HOVER_FILL.to_u32(), 4);
    const float filled = std::clamp(fraction, 0.0f, 1.0f) * width;
    if (filled > 0) draw->AddRectFilled(pos, ImVec2(pos.x + filled, pos.y + 8), GOLD.to_u32(), 4);
}

bool radio_button(std::string_view label_text, bool selected) {
    const std::string shown = display_text(label_text);
    const bool clicked = ImGui::RadioButton(shown.c_str(), selected);
    record_last_item(ProbeKind::RadioButton, label_text, true, TEXT_PRIMARY);
    return clicked;
}

bool text_field(std::string_view id, std::string& text, std::string_view hint, FieldKind kind, int rows) {
    return text_field_impl(id, text, hint, kind, rows);
}

bool text_field(std::string_view id, ln::SecureString& text, std::string_view hint, FieldKind kind,
                int rows) {
    return text_field_impl(id, text, hint, kind, rows);
}

FrameScope begin_frame(const FrameLook& look, float content_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    FrameScope scope;
    const float avail = ImGui::GetContentRegionAvail().x;
    scope.content_width =
        content_width > 0 ? content_width : std::max(avail - look.margin_left - look.margin_right, 1.0f);
    place_item(scope.content_width + look.margin_left + look.margin_right);
    scope.origin = ImGui::GetCursorScreenPos();
    scope.line_height = window->DC.CurrLineSize.y;
    scope.splitter.Split(window->DrawList, 2);
    scope.splitter.SetCurrentChannel(window->DrawList, 1);

    // The content sees the card's inner width as its available width.
    scope.saved_work_max_x = window->WorkRect.Max.x;
    scope.saved_content_max_x = window->ContentRegionRect.Max.x;
    const float inner_right = scope.origin.x + look.margin_left + scope.content_width;
    window->WorkRect.Max.x = inner_right;
    window->ContentRegionRect.Max.x = inner_right;

    ImGui::SetCursorScreenPos(ImVec2(scope.origin.x + look.margin_left, scope.origin.y + look.margin_top));
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(scope.content_width, 0));
    return scope;
}

void end_frame(FrameScope& scope, const FrameLook& look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    window->WorkRect.Max.x = scope.saved_work_max_x;
    window->ContentRegionRect.Max.x = scope.saved_content_max_x;

    const ImVec2 frame_max(scope.origin.x + look.margin_left + scope.content_width + look.margin_right,
                           content_max.y + look.margin_bottom);
    scope.splitter.SetCurrentChannel(window->DrawList, 0);
    window->DrawList->AddRectFilled(scope.origin, frame_max, look.fill.to_u32(), look.rounding);
    if (look.stroke_width > 0)
        window->DrawList->AddRect(scope.origin, frame_max, look.stroke.to_u32(), look.rounding, 0,
                                  look.stroke_width);
    scope.splitter.Merge(window->DrawList);

    // Leave the cursor below the frame at the left edge where it started. The content's group
    // ended the line, so the height of frames placed before this one on the same line is put
    // back: the line then ends below the tallest of them, not below the last.
    ImGui::SetCursorScreenPos(scope.origin);
    window->DC.CurrLineSize.y = std::max(window->DC.CurrLineSize.y, scope.line_height);
    ImGui::Dummy(frame_max - scope.origin);
}

void wipe_edit_buffers() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Leave the field first, so it does not write its copy back on the next frame.
    if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
    ImGuiInputTextState& state = g.InputTextState;
    const auto wipe = [](auto& vec) {
        if (vec.Data != nullptr)
            OPENSSL_cleanse(vec.Data, static_cast<std::size_t>(vec.Capacity) * sizeof(vec.Data[0]));
    };
    wipe(state.TextW);
    wipe(state.TextA);
    wipe(state.InitialTextA);
    OPENSSL_cleanse(&state.Stb, sizeof state.Stb);  // the undo records hold typed characters
    state.ClearFreeMemory();
    state.CurLenA = state.CurLenW = 0;
    state.ID = 0;
}

}  // namespace korvalt::ui
