// The shared widgets, drawn with the toolkit's item system so they take part in layout,
// hovering and clicking like its own widgets, but painted with the wallet's states.
#include "ui/theme/widgets.hpp"

#include "ui/theme/soft_wrap.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cfloat>

namespace korvalt::ui {

namespace {

// Does nothing unless a probe is attached. The probe gets the caller's own label, not the
// display_text() form that is drawn, so a lookup by label does not depend on how the text is
// prepared for display.
void record(ProbeKind kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled, Colour colour,
            const ImFont* drawn_with = nullptr) {
    if (WidgetProbe* probe = ui_context().probe)
        probe->record(ProbeItem{kind, std::string(label), min, max, enabled, colour, drawn_with});
}

// Reads the rectangle of the toolkit's last item, so it has to be called before another item is
// submitted. After a group has ended, that rectangle is the whole group's.
void record_last_item(ProbeKind kind, std::string_view label, bool enabled, Colour colour,
                      const ImFont* drawn_with = nullptr) {
    record(kind, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, colour, drawn_with);
}

// Measures at the font's own baked size with no wrapping, so a text with line breaks gives the
// width of its widest line and the height of all its lines. The end pointer is passed because the
// view need not be null-terminated.
ImVec2 text_size(ImFont* f, std::string_view shown) {
    return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
}

// The draw list takes packed colours as they are, so the disabled look has to be put into the
// alpha by hand. The product is truncated: alpha 255 with a DisabledAlpha of 0.5 becomes 127.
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
        // The new length excludes the terminator. Resizing may move the string, so the toolkit is
        // handed the buffer's address again afterwards; otherwise it would write the text through
        // the old pointer.
        text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

// Same as record(), with the colours and stroke of the chosen widget state added, for widgets
// whose look follows their state.
void record_painted(ProbeKind kind, std::string_view label, ImVec2 min, ImVec2 max, bool enabled,
                    Colour colour, const ProbePaint& paint, const ImFont* drawn_with = nullptr) {
    if (WidgetProbe* probe = ui_context().probe)
        probe->record(ProbeItem{kind, std::string(label), min, max, enabled, colour, drawn_with, paint});
}

// A field is hovered or focused as the toolkit tracks it; it sits on the extreme background in
// every state and only its outline follows the state.
const WidgetState& field_state(ImGuiID id) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // A field being edited is usually hovered as well, so the active state has to be tested first.
    if (g.ActiveId == id) return ACTIVE;
    if (g.HoveredId == id) return HOVERED;
    return INACTIVE;
}

// The fill is reported as BACKDROP whatever the state; the strokes are what tell the states apart.
ProbePaint field_paint(const WidgetState& state) {
    return ProbePaint{BACKDROP, state.bg_stroke_width, state.bg_stroke, state.fg_stroke};
}

// Takes the frame by value, so expanding it moves only the outline and neither the layout nor the
// rectangle that the caller records.
void outline_field(ImDrawList* draw, ImRect frame, const WidgetState& state) {
    frame.Expand(state.expansion);
    draw->AddRect(frame.Min, frame.Max, state.bg_stroke.to_u32(), state.rounding, 0, state.bg_stroke_width);
}

// What a multi-line field edits: a copy of its text with soft breaks at the field's width.
struct WrappedField {
    // The editor's item id, needed to find its undo state when the text is wrapped anew.
    ImGuiID id;
    bool wrapping;  // false for a text that cannot carry soft breaks: shown as it is
    float width;
    ImFont* font;
    // Size drawn over size baked: a font baked at 26 and drawn at 13 has a scale of 0.5, so an
    // advance of 14 counts as 7 against the width.
    float font_scale;
    // The buffer the editor is bound to. It is rebuilt from the bound text on each frame and may
    // contain soft breaks, which the bound text must never receive.
    ln::SecureString display;

    // The range check comes before the cast because ImWchar may be 16 bits wide: U+1F600 would be
    // cut to U+F600 and measured as another character. Code points beyond the range count with the
    // fallback glyph's advance.
    float advance(unsigned int c) const {
        const float a = c <= IM_UNICODE_CODEPOINT_MAX ? font->GetCharAdvance(static_cast<ImWchar>(c))
                                                      : font->FallbackAdvanceX;
        return a * font_scale;
    }
    ln::SecureString wrap(std::string_view text) const {
        return soft_wrapped(text, width, [this](unsigned int c) { return advance(c); });
    }
};

// Tells carry_edit() which key led to an edit, since the text before and after does not always
// show it: deleting one of two equal letters gives the same text with either key. Backspace wins
// if both went down in one frame; typing and pasting give Other.
EditKey pressed_edit_key() {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace))) return EditKey::Backspace;
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete))) return EditKey::Delete;
    return EditKey::Other;
}

// The editor's undo records point into the text as it was before the soft breaks moved.
void forget_undo(ImGuiID id) {
    ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    // The toolkit has one text editing state, and it is returned only while it belongs to this id.
    if (state == nullptr) return;
    auto& undo = state->Stb.undostate;
    // The undo records hold typed characters, so they are cleansed and not just marked unused.
    // This also means that undo cannot go back past a change of the soft breaks.
    OPENSSL_cleanse(&undo, sizeof undo);
    // An empty history has its undo points at 0, as the cleansing left them, and its redo points
    // at the end of their arrays. With zeros here the whole array would count as redo records.
    undo.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
    undo.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

// Runs inside the toolkit's editor: after every edit (and every frame, for a field that changed
// width) the buffer is wrapped anew and the cursor put back on the same character.
int wrapped_field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<WrappedField*>(data->UserData);
    // A resize request only moves the buffer. It returns before the wrapping below, which is meant
    // for the edit and per-frame events.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        field->display.resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->display.data();
        return 0;
    }
    if (!field->wrapping) return 0;
    const std::string_view now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    const bool edited = data->EventFlag == ImGuiInputTextFlags_CallbackEdit;
    // Before an edit is applied, the field's own copy still holds the text as this frame began.
    const PlainEdit edit = edited ? carry_edit(field->display, now, static_cast<std::size_t>(data->CursorPos),
                                               pressed_edit_key())
                                  : PlainEdit{without_soft_breaks(now),
                                              plain_offset(now, static_cast<std::size_t>(data->CursorPos))};
    // Wrapping starts from the text without soft breaks, so breaks of an earlier width never pile
    // up.
    const ln::SecureString wrapped = field->wrap(edit.text);
    // This runs on every frame while the field is active, so the usual case, breaks already in the
    // right place, must leave the buffer alone. Rewriting it each time would also throw the undo
    // history away each time.
    if (std::string_view(wrapped) == now) return 0;

    // Both ends are worked out now because `now` looks into the editor's buffer, which the delete
    // and insert below overwrite. They are kept as offsets in the plain text, the only ones that
    // stay valid when breaks move.
    const std::size_t selection_start = plain_offset(now, static_cast<std::size_t>(data->SelectionStart));
    const std::size_t selection_end = plain_offset(now, static_cast<std::size_t>(data->SelectionEnd));
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, wrapped.data(), wrapped.data() + wrapped.size());
    // Comes after the replacement, once no old record fits the buffer any more.
    forget_undo(field->id);
    // Turns the plain offset into one in the newly wrapped text. If one two-character break now
    // stands before it, plain offset 4 becomes 6. The insert has left the cursor elsewhere, so
    // this must follow it.
    data->CursorPos = static_cast<int>(display_offset(wrapped, edit.cursor));
    data->SelectionStart =
        edited ? data->CursorPos : static_cast<int>(display_offset(wrapped, selection_start));
    // After an edit both ends sit on the cursor, so nothing is selected. After a mere change of
    // width the same characters stay selected.
    data->SelectionEnd = edited ? data->CursorPos : static_cast<int>(display_offset(wrapped, selection_end));
    return 0;
}

// The editor copies its own buffer, soft breaks and all; the clipboard gets the text as typed.
void keep_soft_breaks_off_clipboard() {
    const ImGuiIO& io = ImGui::GetIO();
    const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); };
    // The main shortcut key is Super with macOS behaviour and Ctrl elsewhere, and the other of the
    // two must be up.
    const bool command = io.ConfigMacOSXBehaviors ? io.KeySuper && !io.KeyCtrl : io.KeyCtrl && !io.KeySuper;
    // Covers the editor's shortcuts for copy and cut: the command key with C or X, Ctrl+Insert and
    // Shift+Delete. On other frames the clipboard is not even read.
    const bool copy_or_cut =
        (command && !io.KeyAlt && !io.KeyShift && (pressed(ImGuiKey_C) || pressed(ImGuiKey_X))) ||
        (io.KeyCtrl && !io.KeyShift && !io.KeyAlt && pressed(ImGuiKey_Insert)) ||
        (io.KeyShift && !io.KeyCtrl && !io.KeyAlt && pressed(ImGuiKey_Delete));
    if (!copy_or_cut) return;
    const char* copied = ImGui::GetClipboardText();
    // '\r' marks a soft break. A copied text without one is already as typed, so the clipboard is
    // not written a second time.
    if (copied == nullptr || std::string_view(copied).find('\r') == std::string_view::npos) return;
    const ln::SecureString plain = without_soft_breaks(copied);
    ImGui::SetClipboardText(plain.c_str());
}

template <class S>
bool multi_line_field(const std::string& widget_id, ImGuiID id, S& text, int rows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // Room for the rows plus the padding above and below: 3 rows of 16 points with a padding of 4
    // give 56.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + style.FramePadding.y * 2;
    // The scroll bar's width is taken off whether or not the bar is showing, so its appearance
    // does not change the wrap width and move the breaks. With 400 points available, a padding of
    // 8 and a bar of 14, lines may be 400 - 16 - 14 - 1 = 369 wide.
    const float text_width =
        ImGui::GetContentRegionAvail().x - style.FramePadding.x * 2 - style.ScrollbarSize - 1;
    const std::string_view current(text.data(), text.size());
    WrappedField field{id,
                       can_soft_wrap(current),
                       text_width,
                       ImGui::GetFont(),
                       ImGui::GetFontSize() / ImGui::GetFont()->FontSize,
                       {}};
    // The bound text stays the master copy and has no soft breaks of ours in it. While the field
    // is active the editor works on its own buffer, and the callback keeps that one wrapped.
    field.display = field.wrapping ? field.wrap(current) : ln::SecureString(current);

    // The editor's frame is a child window whose background would cover the outline drawn after
    // it, so the field paints the fill first and the editor's background is left clear.
    const ImVec2 frame_min = ImGui::GetCursorScreenPos();
    // Must match the frame the editor will take: the whole available width, as -FLT_MIN asks for
    // below, and the same height.
    const ImVec2 frame_max(frame_min.x + ImGui::GetContentRegionAvail().x, frame_min.y + height);
    ImGui::GetWindowDrawList()->AddRectFilled(frame_min, frame_max, BACKDROP.to_u32(), INACTIVE.rounding);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, TRANSPARENT.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, TRANSPARENT.to_vec4());
    // Resize lets the buffer grow, Edit reports a changed text, and Always gives the callback a
    // turn on frames without an edit, when only the field's width may have changed.
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit |
                                      ImGuiInputTextFlags_CallbackAlways;
    const bool changed =
        ImGui::InputTextMultiline(widget_id.c_str(), field.display.data(), field.display.capacity() + 1,
                                  ImVec2(-FLT_MIN, height), flags, &wrapped_field_callback, &field);
    ImGui::PopStyleColor(2);
    // Only an edit is written back. Soft breaks are taken out first, so the caller's text does not
    // depend on the width of the field.
    if (changed) {
        const ln::SecureString typed = field.wrapping ? without_soft_breaks(field.display) : field.display;
        text.assign(typed.data(), typed.size());
    }
    // Must run after the editor, which fills the clipboard during its own call. The active check
    // keeps a copy made in another widget out of this.
    if (field.wrapping && ImGui::GetActiveID() == id) keep_soft_breaks_off_clipboard();
    return changed;
}

template <class S>
bool text_field_impl(std::string_view id, S& text, std::string_view hint, FieldKind kind, int rows) {
    // The toolkit shows nothing of a label after "##" but still uses it for the id, so the field
    // gets an identity without a visible caption.
    const std::string widget_id = "##" + std::string(id);
    const std::string shown_hint = display_text(hint);
    // Taken in the same id scope as the field itself, so it equals the id the toolkit will give
    // the item; the state lookup and the multi-line editor depend on that.
    const ImGuiID item_id = ImGui::GetID(widget_id.c_str());
    // The toolkit draws hints in its disabled text colour, so that colour is replaced for the
    // length of the call.
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, TEXT_MUTED.to_vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);  // the outline is drawn below, by state
    ImGui::SetNextItemWidth(-FLT_MIN);
    bool changed = false;
    if (kind == FieldKind::MultiLine) {
        changed = multi_line_field(widget_id, item_id, text, rows);
    } else {
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
        if (kind == FieldKind::Password) flags |= ImGuiInputTextFlags_Password;
        // A single-line field edits the caller's string in place, so nothing is copied back. The
        // size passed counts the terminator, which capacity() leaves out.
        changed = ImGui::InputTextWithHint(widget_id.c_str(), shown_hint.c_str(), text.data(),
                                           text.capacity() + 1, flags, &resize_callback<S>, &text);
    }
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();

    const ImRect frame(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Looked up after the field has run, so a click that focused it on this frame already shows in
    // the outline.
    const WidgetState& state = field_state(item_id);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    outline_field(draw, frame, state);
    // Multi-line fields have no hint of their own in this toolkit version.
    if (kind == FieldKind::MultiLine && text.empty() && ImGui::GetActiveID() != item_id)
        draw->AddText(frame.Min + ImGui::GetStyle().FramePadding, TEXT_MUTED.to_u32(), shown_hint.c_str());
    // A field is recorded under its id, as it has no visible label, and with the same state that
    // its outline was drawn in.
    record_painted(ProbeKind::TextField, id, frame.Min, frame.Max, true, TEXT_PRIMARY, field_paint(state));
    return changed;
}

// Radio buttons and check boxes: a 14-point mark box, then the label 4 points after it.
constexpr float MARK_BOX = 14;
// The width of the tick. The dot takes a third of it as its radius, 8 / 3 or about 2.7 points.
constexpr float MARK_INNER = 8;
constexpr float MARK_SPACING = 4;

enum class MarkShape { Dot, Tick };

// Paints only; layout and clicks belong to mark_box_item(). The state's expansion widens the box
// around its centre but not the mark: an expansion of 1 gives a half-width of 14 / 2 + 1 = 8,
// while the tick keeps its size.
void paint_mark_box(ImDrawList* draw, ImVec2 centre, MarkShape shape, bool marked, const WidgetState& state,
                    bool enabled) {
    const Colour fill = faded(state.fill, enabled);
    const Colour stroke = faded(state.bg_stroke, enabled);
    const Colour mark = faded(state.fg_stroke, enabled);
    const float half = MARK_BOX / 2 + state.expansion;
    const float inner = MARK_INNER / 2;
    if (shape == MarkShape::Dot) {
        draw->AddCircleFilled(centre, half, fill.to_u32());
        draw->AddCircle(centre, half, stroke.to_u32(), 0, state.bg_stroke_width);
        if (marked) draw->AddCircleFilled(centre, MARK_INNER / 3, mark.to_u32());
        return;
    }
    const ImVec2 min(centre.x - half, centre.y - half), max(centre.x + half, centre.y + half);
    // The state's radius of 6 would make a box this small look round, like a radio button.
    constexpr float box_rounding = 3;
    draw->AddRectFilled(min, max, fill.to_u32(), box_rounding);
    draw->AddRect(min, max, stroke.to_u32(), box_rounding, 0, state.bg_stroke_width);
    if (marked) {
        // Left, bottom and right end of the tick, with y growing downwards. Around a centre of
        // (10, 10) the points are (6, 10), (10, 14) and (14, 6).
        const ImVec2 tick[] = {ImVec2(centre.x - inner, centre.y), ImVec2(centre.x, centre.y + inner),
                               ImVec2(centre.x + inner, centre.y - inner)};
        draw->AddPolyline(tick, 3, mark.to_u32(), ImDrawFlags_None, state.fg_stroke_width);
    }
}

// A radio button or check box painted in the widget states; returns true when clicked.
bool mark_box_item(std::string_view label_text, bool marked, MarkShape shape, float size, Colour colour) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const std::string shown = display_text(label_text);
    ImFont* f = font(size, Face::Regular, shown);
    const ImVec2 text = text_size(f, shown);
    // Box, gap and label side by side, but no smaller than the interaction size: a label 60 points
    // wide gives 14 + 4 + 60 = 78.
    const ImVec2 item_size(std::max(MARK_BOX + MARK_SPACING + text.x, INTERACT_SIZE.x),
                           std::max({text.y, MARK_BOX, INTERACT_SIZE.y}));
    // Moves the cursor, so it has to come before the position is read below.
    place_item(item_size.x);
    // The id comes from the label as passed in, so two such items with equal labels need different
    // id scopes around them.
    const ImGuiID id = window->GetID(label_text.data(), label_text.data() + label_text.size());
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, pos + item_size);
    ImGui::ItemSize(item_size);
    // Follows a disabled block opened by the caller, as these items have no `enabled` parameter of
    // their own.
    const bool enabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
    // False when the item is clipped. It then skips input and painting, but it has already taken
    // its space in the layout and is still recorded for the probe.
    const bool visible = ImGui::ItemAdd(bb, id);
    bool hovered = false, held = false, clicked = false;
    if (visible) clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
    // The order matters: disabled overrides everything, and a held item is normally hovered too,
    // so held is tested before hovered.
    const WidgetState& state = !enabled ? NON_INTERACTIVE : held ? ACTIVE : hovered ? HOVERED : INACTIVE;
    if (visible) {
        const float centre_y = (bb.Min.y + bb.Max.y) / 2;
        paint_mark_box(window->DrawList, ImVec2(bb.Min.x + MARK_BOX / 2, centre_y), shape, marked, state,
                       enabled);
        window->DrawList->AddText(f, f->FontSize,
                                  ImVec2(bb.Min.x + MARK_BOX + MARK_SPACING, centre_y - text.y / 2),
                                  faded(colour, enabled).to_u32(), shown.data(), shown.data() + shown.size());
    }
    record_painted(shape == MarkShape::Dot ? ProbeKind::RadioButton : ProbeKind::Checkbox, label_text, bb.Min,
                   bb.Max, enabled, colour,
                   ProbePaint{state.fill, state.bg_stroke_width, state.bg_stroke, state.fg_stroke}, f);
    return clicked;
}

}  // namespace

// Shifts the cursor by half of the spare width: an item of 100 in 400 available points starts 150
// further right. An item wider than the space stays at the left edge. Call it just before the item
// is placed.
void place_item(float width) {
    if (!ui_context().centre_items) return;
    const float avail = ImGui::GetContentRegionAvail().x;
    if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
}

// Moves the cursor without submitting an item, so the last item, and with it what
// record_last_item() reads, stays the same.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

namespace {

// Draws `shown` in the font and colour already pushed: each line centred on its own in a centred
// layout, else as one text.
void draw_lines(ImFont* f, std::string_view shown) {
    // The toolkit breaks the lines itself here. place_item() does nothing in a left-aligned
    // layout, so one path serves both cases.
    if (!ui_context().centre_items || shown.find('\n') == std::string::npos) {
        place_item(text_size(f, shown).x);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        return;
    }
    // The group turns the separate lines into one item, so the caller records one rectangle around
    // the whole text.
    ImGui::BeginGroup();
    std::string_view rest = shown;
    while (true) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        place_item(text_size(f, line).x);
        ImGui::TextUnformatted(line.data(), line.data() + line.size());
        // Tested after drawing, so the last line is drawn too, even an empty one: "a\n" gives two
        // lines.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    ImGui::EndGroup();
}

// `shown` broken into lines no wider than `width` by the fields' soft wrap (at the last space that
// fits, inside a word wider than the width), each break a plain line break with the blanks
// before it dropped, so a centred line is measured by its ink.
std::string wrap_lines(ImFont* f, std::string_view shown, float width) {
    // The advances are used without a scale because the width is compared at the font's baked
    // size, the same size text_size() measures at.
    const ln::SecureString wrapped = soft_wrapped(shown, width, [f](unsigned int c) {
        return c <= IM_UNICODE_CODEPOINT_MAX ? f->GetCharAdvance(static_cast<ImWchar>(c)) : f->FallbackAdvanceX;
    });
    std::string out;
    for (char c : wrapped.view()) {
        // The '\r' of a soft break is dropped along with the blanks before it, and the line feed
        // stays: "ab \r\ncd" becomes "ab\ncd". Blanks left in place would count towards the line's
        // width and push it off centre.
        if (c == '\r') {
            while (!out.empty() && out.back() == ' ') out.pop_back();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// The font is chosen for the prepared text, since that is what gets drawn; the probe is given the
// original. Font and colour are pushed here because draw_lines() relies on finding them set.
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
    // A text whose widest line fits needs no wrapping, so label() draws and records it, in either
    // layout.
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
    // 0 wraps at the right edge of the window's work area. begin_frame() narrows that area, so
    // inside a card the text breaks at the card's inner edge.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_last_item(ProbeKind::Label, text, true, colour, f);
}

// Lays the item out, lets the toolkit handle the input, then paints over the same rectangle. The
// response and the probe entry are filled in even when the button is clipped and nothing is
// painted.
Response button(std::string_view label_text, const ButtonLook& look, bool enabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const std::string shown = display_text(label_text);
    ImFont* f = font(look.text_size, look.face, shown);
    const ImVec2 text = text_size(f, shown);
    // The text plus padding on both sides, raised to the minimum size: a text 60 wide with a
    // padding of 8 needs 76, so a minimum of 100 would win.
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
    // The disabled block must enclose both the adding of the item and its behaviour, so that the
    // toolkit gives it no hover or click. It ends before the painting, which applies its own fade.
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
        // Only the painted shape grows. The clickable rectangle stays `bb`, so neighbours do not
        // move when the state changes.
        shape.Expand(state.expansion);
        // A look that sets its own fill or stroke keeps it in every state; only the values left
        // empty follow hovering and pressing.
        const Colour fill = faded(look.fill.value_or(state.fill), enabled);
        const float stroke_width = look.stroke_width.value_or(state.bg_stroke_width);
        const Colour stroke = faded(look.stroke.value_or(state.bg_stroke), enabled);
        ImDrawList* draw = window->DrawList;
        if (fill.a > 0) draw->AddRectFilled(shape.Min, shape.Max, fill.to_u32(), look.rounding);
        if (stroke_width > 0 && stroke.a > 0)
            draw->AddRect(shape.Min, shape.Max, stroke.to_u32(), look.rounding, 0, stroke_width);
        // Centred in the layout rectangle and not in the expanded shape, so the text stands still
        // from state to state.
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
    // As wide as the space allows, up to 400: 300 available points give 300, and 600 give 400. It
    // is a minimum, so a longer label still widens the button.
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
    // Drops the usual minimum height, so the button is just its text and padding: a text of 40 by
    // 12 gives 56 by 18.
    look.min_size = ImVec2(0, 0);
    return button(label_text, look);
}

void status_badge(std::string_view text, Colour colour) {
    const std::string shown = display_text(text);
    ImFont* f = font(11, Face::Regular, shown);
    const ImVec2 text_dim = text_size(f, shown);
    // 9 points on either side of the text. The corner radius of 10 used below is half the height
    // of 20, which makes the ends round.
    const ImVec2 size(text_dim.x + 18, 20);
    place_item(size.x);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // One colour serves for all three parts: faint at alpha 30 of 255 for the fill, in full for
    // the outline and the text.
    draw->AddRectFilled(pos, pos + size, colour.with_alpha(30).to_u32(), 10);
    draw->AddRect(pos, pos + size, colour.to_u32(), 10, 0, 1);
    draw->AddText(f, f->FontSize,
                  ImVec2(pos.x + (size.x - text_dim.x) / 2, pos.y + (size.y - text_dim.y) / 2),
                  colour.to_u32(), shown.data(), shown.data() + shown.size());
    record(ProbeKind::Label, text, pos, pos + size, true, colour, f);
}

// Reserves its one-point row with a dummy item, so the line takes part in the layout although it
// is painted directly.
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
    // Copy buttons share one label and so would share one id; the text to copy tells them apart as
    // long as the texts differ.
    ImGui::PushID(text_to_copy.data(), text_to_copy.data() + text_to_copy.size());
    const Response response = button("⧉", look);
    ImGui::PopID();
    if (response.hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted("Копировать");
        ImGui::EndTooltip();
    }
    // The clipboard call needs a null-terminated text, which a view does not promise, hence the
    // copy.
    if (response.clicked) ImGui::SetClipboardText(std::string(text_to_copy).c_str());
}

void progress_bar(float fraction) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, 8));
    // The space is already reserved, so a bar that is scrolled out of view can skip the painting
    // without changing the layout.
    if (!ImGui::IsItemVisible()) return;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 8), HOVER_FILL.to_u32(), 4);
    // Values outside 0 to 1 are held at the ends: on a bar 200 wide, 0.25 fills 50 points and 1.5
    // fills 200.
    const float filled = std::clamp(fraction, 0.0f, 1.0f) * width;
    if (filled > 0) draw->AddRectFilled(pos, ImVec2(pos.x + filled, pos.y + 8), GOLD.to_u32(), 4);
}

// Keeps no selection of its own; the caller has to change `selected` when this returns true.
bool radio_button(std::string_view label_text, bool selected) {
    return mark_box_item(label_text, selected, MarkShape::Dot, BODY_SIZE, TEXT_PRIMARY);
}

bool check_box(std::string_view label_text, bool& value, float size, Colour colour) {
    const bool clicked = mark_box_item(label_text, value, MarkShape::Tick, size, colour);
    // The box was painted with the old value just before, so the new mark appears on the next
    // frame.
    if (clicked) value = !value;
    return clicked;
}

bool text_field(std::string_view id, std::string& text, std::string_view hint, FieldKind kind, int rows) {
    return text_field_impl(id, text, hint, kind, rows);
}

bool text_field(std::string_view id, ln::SecureString& text, std::string_view hint, FieldKind kind,
                int rows) {
    return text_field_impl(id, text, hint, kind, rows);
}

// Opens a frame whose height is not known yet. Each call needs its end_frame() with the same look,
// and nested frames must end in reverse order, as each puts back the edges it found.
FrameScope begin_frame(const FrameLook& look, float content_width) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    FrameScope scope;
    const float avail = ImGui::GetContentRegionAvail().x;
    // Without a given width the margins come off the available space: 400 points less 14 on each
    // side leave 372. The floor of 1 keeps the width positive when the margins use up all the
    // space.
    scope.content_width =
        content_width > 0 ? content_width : std::max(avail - look.margin_left - look.margin_right, 1.0f);
    place_item(scope.content_width + look.margin_left + look.margin_right);
    scope.origin = ImGui::GetCursorScreenPos();
    // Read before the group begins, because the group starts a line of its own; end_frame() needs
    // the value for frames side by side.
    scope.line_height = window->DC.CurrLineSize.y;
    // The background can be sized only after the content, yet must lie under it. So the content
    // goes to channel 1, and end_frame() paints channel 0, which comes first once the two are
    // merged.
    scope.splitter.Split(window->DrawList, 2);
    scope.splitter.SetCurrentChannel(window->DrawList, 1);

    // The content sees the card's inner width as its available width.
    scope.saved_work_max_x = window->WorkRect.Max.x;
    scope.saved_content_max_x = window->ContentRegionRect.Max.x;
    const float inner_right = scope.origin.x + look.margin_left + scope.content_width;
    // Both edges are moved because the toolkit uses both: the work area for wrapping text, the
    // content region for the available width.
    window->WorkRect.Max.x = inner_right;
    window->ContentRegionRect.Max.x = inner_right;

    ImGui::SetCursorScreenPos(ImVec2(scope.origin.x + look.margin_left, scope.origin.y + look.margin_top));
    ImGui::BeginGroup();
    // Has no height, but makes the group at least as wide as the content area.
    ImGui::Dummy(ImVec2(scope.content_width, 0));
    return scope;
}

void end_frame(FrameScope& scope, const FrameLook& look) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The group must end before its rectangle is read, since only then is the last item the whole
    // content.
    ImGui::EndGroup();
    const ImVec2 content_max = ImGui::GetItemRectMax();
    window->WorkRect.Max.x = scope.saved_work_max_x;
    window->ContentRegionRect.Max.x = scope.saved_content_max_x;

    // The height follows the content, but the width is the one fixed at the start, so wider
    // content does not stretch the frame.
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
    // With a card 120 high already on the line and this one 80 high, the line keeps 120.
    window->DC.CurrLineSize.y = std::max(window->DC.CurrLineSize.y, scope.line_height);
    // Makes the whole frame one item, which also lets a caller place another frame beside it on
    // the same line.
    ImGui::Dummy(frame_max - scope.origin);
}

void wipe_edit_buffers() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Leave the field first, so it does not write its copy back on the next frame.
    if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
    ImGuiInputTextState& state = g.InputTextState;
    // Cleanses the full capacity and not just the used size, because characters of an earlier,
    // longer text may remain past the end.
    const auto wipe = [](auto& vec) {
        if (vec.Data != nullptr)
            OPENSSL_cleanse(vec.Data, static_cast<std::size_t>(vec.Capacity) * sizeof(vec.Data[0]));
    };
    wipe(state.TextW);
    wipe(state.TextA);
    wipe(state.InitialTextA);
    OPENSSL_cleanse(&state.Stb, sizeof state.Stb);  // the undo records hold typed characters
    // Frees the buffers, so it must come after the wipes: once released, the memory can no longer
    // be reached to cleanse it.
    state.ClearFreeMemory();
    state.CurLenA = state.CurLenW = 0;
    // With no id the state belongs to no field, so the next field to be activated loads its own
    // text instead of picking up the emptied state.
    state.ID = 0;
}

}  // namespace korvalt::ui
