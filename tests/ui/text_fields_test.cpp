// Text fields, radio buttons and check boxes on headless frames: long texts wrapped inside
// multi-line fields while the bound text stays as typed, and the outlines and fills of each state.
#include "ui/headless.hpp"
#include "ui/theme/widgets.hpp"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvalt::testing {
namespace {

using ui::Colour;

// 23 × "abandon" and "art": a valid 24-word phrase.
std::string phrase_24() {
    std::string phrase;
    for (int i = 0; i < 23; ++i) phrase += "abandon ";
    return phrase + "art";
}

// A Lightning invoice is one token of about 400 characters.
std::string long_invoice() {
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    std::string invoice = "lnbc2500u1pj";
    while (invoice.size() < 400) invoice += charset;
    return invoice;
}

std::size_t ink_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c != ' ' && c != '\n';
    return n;
}

// The glyphs one multi-line field drew this frame (the editor draws into a child window of its own).
struct Glyphs {
    int count = 0;
    float min_x = 1e9f, max_x = -1e9f;
    int rows = 0;
    bool found = false;
};

// Glyphs are textured quads; the white pixel and the baked line strips (the cursor) are not text.
bool is_glyph_uv(ImVec2 uv) {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (uv.x == atlas.TexUvWhitePixel.x && uv.y == atlas.TexUvWhitePixel.y) return false;
    for (const ImVec4& line : atlas.TexUvLines)
        if (uv.x >= line.x && uv.x <= line.z && uv.y >= line.y && uv.y <= line.w) return false;
    return true;
}

Glyphs glyphs_of(std::string_view field_id) {
    Glyphs glyphs;
    const std::string owner = "/##" + std::string(field_id) + "_";
    const ImDrawData* data = ImGui::GetDrawData();
    std::vector<float> tops;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        if (list->_OwnerName == nullptr ||
            std::string_view(list->_OwnerName).find(owner) == std::string_view::npos)
            continue;
        glyphs.found = true;
        int in_glyph = 0;
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (!is_glyph_uv(v.uv)) continue;
            if (in_glyph++ % 4 == 0) tops.push_back(v.pos.y);
            glyphs.min_x = std::min(glyphs.min_x, v.pos.x);
            glyphs.max_x = std::max(glyphs.max_x, v.pos.x);
        }
    }
    glyphs.count = static_cast<int>(tops.size());
    // Glyph tops differ within a line by a few points; lines are a whole line height apart.
    std::ranges::sort(tops);
    for (std::size_t i = 0; i < tops.size(); ++i)
        glyphs.rows += i == 0 || tops[i] - tops[i - 1] > ImGui::GetFontSize() / 2;
    return glyphs;
}

bool board_has_colour(Colour colour) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        if (list->_OwnerName == nullptr || std::string_view(list->_OwnerName) != "board") continue;
        for (const ImDrawVert& v : list->VtxBuffer)
            if (v.col == colour.to_u32()) return true;
    }
    return false;
}

// The scroll bar of the last field is drawn and no field fill is painted over it afterwards.
bool scroll_grab_on_top(ImVec4 grab_colour) {
    const ImU32 grab = ImGui::ColorConvertFloat4ToU32(grab_colour);
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        int last_grab = -1, last_fill = -1;
        for (int i = 0; i < list->VtxBuffer.Size; ++i) {
            if (list->VtxBuffer[i].col == grab) last_grab = i;
            if (list->VtxBuffer[i].col == ui::BACKDROP.to_u32()) last_fill = i;
        }
        if (last_grab >= 0) return last_grab > last_fill;
    }
    return false;
}

// A plain window holding the widgets under test.
class Board {
public:
    explicit Board(std::function<void()> content) : content_(std::move(content)) { frame(); }

    std::function<void()> draw() {
        return [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 500));
            ImGui::Begin("board", nullptr, ImGuiWindowFlags_NoDecoration);
            content_();
            ImGui::End();
        };
    }
    void frame() { ui.frame(draw()); }
    void hover(std::string_view label) {
        ImGui::GetIO().MousePos = item(label).centre();
        frame();
        frame();
    }
    void move_away() {
        ImGui::GetIO().MousePos = ImVec2(590, 490);
        frame();
    }
    const ui::ProbeItem& item(std::string_view label) {
        const ui::ProbeItem* found = ui.probe().find(label);
        if (found == nullptr) {
            ADD_FAILURE() << "no item " << label;
            static const ui::ProbeItem none{};
            return none;
        }
        return *found;
    }
    ui::ProbePaint paint(std::string_view label) { return item(label).paint.value_or(ui::ProbePaint{}); }

    HeadlessUi ui;
    float width = 600;

private:
    std::function<void()> content_;
};

TEST(MultiLineField, APhraseAndAnInvoiceAreWrappedInsideTheFieldAndKeptAsTyped) {
    ln::SecureString phrase(phrase_24());
    std::string invoice = long_invoice();
    Board board([&] {
        ui::text_field("phrase", phrase, "слово1 слово2 …", ui::FieldKind::MultiLine, 4);
        ui::text_field("invoice", invoice, "lnbc…", ui::FieldKind::MultiLine, 4);
    });
    board.frame();

    const ui::ProbeItem phrase_field = board.item("phrase");
    const Glyphs phrase_glyphs = glyphs_of("phrase");
    ASSERT_TRUE(phrase_glyphs.found);
    EXPECT_EQ(phrase_glyphs.count, static_cast<int>(ink_count(phrase_24())));  // every word visible
    EXPECT_GT(phrase_glyphs.rows, 1);
    EXPECT_LE(phrase_glyphs.rows, 4);
    EXPECT_GE(phrase_glyphs.min_x, phrase_field.min.x);
    EXPECT_LE(phrase_glyphs.max_x, phrase_field.max.x);

    const ui::ProbeItem invoice_field = board.item("invoice");
    const Glyphs invoice_glyphs = glyphs_of("invoice");
    ASSERT_TRUE(invoice_glyphs.found);
    EXPECT_GE(invoice_glyphs.rows, 4);  // longer than the rows: the rest scrolls into view
    EXPECT_GE(invoice_glyphs.min_x, invoice_field.min.x);
    EXPECT_LE(invoice_glyphs.max_x, invoice_field.max.x);

    EXPECT_TRUE(scroll_grab_on_top(ImGui::GetStyle().Colors[ImGuiCol_ScrollbarGrab]));

    EXPECT_EQ(phrase.view(), phrase_24());
    EXPECT_EQ(invoice, long_invoice());
}

TEST(MultiLineField, TypingPastingAndDeletingAcrossSoftBreaksEditTheTextAsTyped) {
    std::string text;
    Board board([&] { ui::text_field("memo", text, "", ui::FieldKind::MultiLine, 4); });
    const std::string typed = phrase_24();
    ASSERT_TRUE(board.ui.type_into("memo", typed, board.draw()));
    EXPECT_EQ(text, typed);
    EXPECT_EQ(glyphs_of("memo").count, static_cast<int>(ink_count(typed)));

    board.ui.press_key(ImGuiKey_Backspace, board.draw());
    EXPECT_EQ(text, typed.substr(0, typed.size() - 1));

    ImGui::SetClipboardText("zoo\nwrong");
    board.ui.press_key(ImGuiKey_V, board.draw(), true);
    const std::string pasted = typed.substr(0, typed.size() - 1) + "zoo\nwrong";
    EXPECT_EQ(text, pasted);

    // Select all and copy: the clipboard gets the text without the soft breaks.
    board.ui.press_key(ImGuiKey_A, board.draw(), true);
    board.ui.press_key(ImGuiKey_C, board.draw(), true);
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), pasted);

    // From the end up to the start of the last wrapped line of the phrase, then Backspace: the
    // space that ends the line above goes, as the user sees no break between them.
    board.ui.press_key(ImGuiKey_RightArrow, board.draw());
    board.ui.press_key(ImGuiKey_UpArrow, board.draw());  // at the very end, Up first goes to the line's start
    board.ui.press_key(ImGuiKey_UpArrow, board.draw());
    board.ui.press_key(ImGuiKey_Home, board.draw());
    board.ui.press_key(ImGuiKey_Backspace, board.draw());
    ASSERT_EQ(text.size(), pasted.size() - 1);
    const std::size_t cut = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), pasted.begin()).first - text.begin());
    EXPECT_EQ(pasted[cut], ' ');
    EXPECT_EQ(text, pasted.substr(0, cut) + pasted.substr(cut + 1));
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // The editor's copies (soft breaks and all) are wiped and not written back.
    const std::string kept = text;
    ui::wipe_edit_buffers();
    board.frame();
    const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
    EXPECT_EQ(ImGui::GetActiveID(), 0u);
    EXPECT_EQ(state.TextW.Size + state.TextA.Size + state.InitialTextA.Size, 0);
    EXPECT_EQ(text, kept);
}

TEST(MultiLineField, ANarrowerFieldWrapsAgainWhileBeingEdited) {
    ln::SecureString text;
    Board board([&] { ui::text_field("memo", text, "", ui::FieldKind::MultiLine, 6); });
    const std::string typed = phrase_24();
    ASSERT_TRUE(board.ui.type_into("memo", typed, board.draw()));
    const int wide_rows = glyphs_of("memo").rows;

    board.width = 380;
    board.frame();
    board.frame();
    const Glyphs narrow = glyphs_of("memo");
    EXPECT_GT(narrow.rows, wide_rows);
    EXPECT_EQ(narrow.count, static_cast<int>(ink_count(typed)));
    EXPECT_LE(narrow.max_x, board.item("memo").max.x);
    EXPECT_EQ(text.view(), typed);

    // The cursor stayed at the end of the text.
    ImGui::GetIO().AddInputCharactersUTF8("X");
    board.frame();
    EXPECT_EQ(text.view(), typed + "X");
}

TEST(TextFieldStates, OutlinedByHoverAndFocus) {
    std::string name, memo;
    Board board([&] {
        ui::text_field("name", name, "имя");
        ui::text_field("memo", memo, "заметка", ui::FieldKind::MultiLine, 3);
    });
    board.move_away();
    for (const char* field : {"name", "memo"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(board.paint(field).fill, ui::BACKDROP);
        EXPECT_EQ(board.paint(field).stroke, ui::BORDER);
        EXPECT_EQ(board.paint(field).stroke_width, 1);

        board.hover(field);
        EXPECT_EQ(board.paint(field).fill, ui::BACKDROP);
        EXPECT_EQ(board.paint(field).stroke, ui::HOVER_STROKE);
        EXPECT_EQ(board.paint(field).stroke_width, 1);
        EXPECT_TRUE(board_has_colour(ui::HOVER_STROKE));

        ASSERT_TRUE(board.ui.click(field, board.draw()));
        board.move_away();
        EXPECT_EQ(board.paint(field).stroke, ui::ACCENT);
        EXPECT_EQ(board.paint(field).stroke_width, 2);
        EXPECT_TRUE(board_has_colour(ui::ACCENT));
    }
    EXPECT_EQ(board.paint("name").stroke, ui::BORDER);  // focus moved on to the memo
}

TEST(MarkBoxStates, CheckBoxAndRadioButtonsFollowTheWidgetStates) {
    bool ticked = false, locked = true;
    int choice = 0;
    Board board([&] {
        ui::check_box("Показывать эквивалент в USD", ticked, 12.5f, ui::TEXT_SECONDARY);
        if (ui::radio_button("12 слов", choice == 0)) choice = 0;
        if (ui::radio_button("24 слова", choice == 1)) choice = 1;
        ImGui::BeginDisabled();
        ui::check_box("Заблокировано", locked, 12.5f, ui::TEXT_SECONDARY);
        ImGui::EndDisabled();
    });
    board.move_away();
    for (const char* item : {"Показывать эквивалент в USD", "12 слов", "24 слова"}) {
        SCOPED_TRACE(item);
        const ui::ProbePaint idle = board.paint(item);
        EXPECT_EQ(idle.fill, ui::SURFACE);
        EXPECT_EQ(idle.stroke, ui::BORDER);
        EXPECT_EQ(idle.mark, ui::TEXT_PRIMARY);

        board.hover(item);
        const ui::ProbePaint hovered = board.paint(item);
        EXPECT_EQ(hovered.fill, ui::HOVER_FILL);
        EXPECT_EQ(hovered.stroke, ui::HOVER_STROKE);
        EXPECT_EQ(hovered.mark, ui::HOVER_MARK);
        EXPECT_TRUE(board_has_colour(ui::HOVER_FILL));

        ImGui::GetIO().MouseDown[0] = true;
        board.frame();
        const ui::ProbePaint pressed = board.paint(item);
        EXPECT_EQ(pressed.fill, ui::BORDER_STRONG);
        EXPECT_EQ(pressed.stroke, ui::ACCENT);
        EXPECT_EQ(pressed.stroke_width, 2);
        EXPECT_EQ(pressed.mark, ui::ACCENT);
        ImGui::GetIO().MouseDown[0] = false;
        board.frame();
        board.frame();
        board.move_away();
    }
    EXPECT_TRUE(ticked);
    EXPECT_EQ(choice, 1);
    EXPECT_EQ(board.item("Показывать эквивалент в USD").colour,
              ui::TEXT_SECONDARY);  // the label keeps its colour

    // A ticked box draws its tick in the state's mark colour.
    board.hover("Показывать эквивалент в USD");
    EXPECT_TRUE(board_has_colour(ui::HOVER_MARK));

    const ui::ProbePaint disabled = board.paint("Заблокировано");
    EXPECT_EQ(disabled.fill, ui::CONTENT_FILL);
    EXPECT_EQ(disabled.mark, ui::TEXT_SECONDARY);
    EXPECT_FALSE(board.item("Заблокировано").enabled);
    EXPECT_FALSE(board.ui.click("Заблокировано", board.draw()));
    EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace korvalt::testing
