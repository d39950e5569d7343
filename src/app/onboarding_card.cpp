// The onboarding card. Every step draws from the state in the App and changes it only on a
// click; sealing runs inside the frame of the click (the key derivation takes that long).
#include "app/onboarding_card.hpp"

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/secret_text.hpp"
#include "encoding/unicode_space.hpp"
#include "storage/phrase_tools.hpp"
#include "storage/seed_vault.hpp"
#include "storage/wallet_config.hpp"
#include "ui/theme/widgets.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace korvalt::app {

using namespace korvalt::ui;

namespace {

constexpr float CARD_WIDTH = 500;

void step_title(const char* title, float size) { label(title, size, TEXT_PRIMARY, Face::Bold); }
void step_description(const char* text) { label(text, 12, TEXT_SECONDARY); }

void go_to(App& app, OnboardingStep step) {
    app.phase = step;
    // Clearing the error keeps a message about one step from appearing under the next.
    app.onboarding.error.reset();
}

void welcome(App& app) {
    OnboardingState& s = app.onboarding;
    step_title("Добро пожаловать", 20);
    space(4);
    step_description("Ваши ключи — ваши монеты. Сервер не нужен.");
    space(20);

    // Two radio buttons side by side, centred as a row.
    const char* twelve = "12 слов (стандарт)";
    const char* twenty_four = "24 слова (максимальная защита)";
    const ImGuiStyle& style = ImGui::GetStyle();
    const auto radio_width = [&](const char* text) {
        // A radio button is a square as tall as a frame, then the inner spacing, then its text.
        // The width is needed before drawing, because the two buttons are centred as one row.
        return ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(text).x;
    };
    // The 12 here is the same gap that SameLine uses between the buttons below; if they differ,
    // the row is off centre.
    place_item(radio_width(twelve) + 12 + radio_width(twenty_four));
    {
        // Centring is switched off for the row, since place_item has already put its left edge in
        // place.
        CentredItems left_aligned(false);
        if (radio_button(twelve, !s.use_24_words)) s.use_24_words = false;
        ImGui::SameLine(0, 12);
        if (radio_button(twenty_four, s.use_24_words)) s.use_24_words = true;
    }
    space(20);

    if (primary_button("✨ Создать новый кошелёк").clicked) {
        const std::size_t words = s.use_24_words ? 24 : 12;
        auto phrase = generate_mnemonic(words);
        if (phrase) {
            // The positions are drawn for the chosen length, so they must be picked again with
            // each new phrase. They then stay fixed through the backup check.
            s.check_positions = pick_check_positions(words);
            wipe(s.phrase);
            s.phrase = std::move(*phrase);
            go_to(app, OnboardingStep::ShowPhrase);
        } else {
            // On failure the step does not change: the message appears under the buttons and the
            // user can press again.
            s.error = phrase.error().message;
        }
    }
    space(8);
    if (secondary_button("↩ Импортировать существующий кошелёк").clicked)
        go_to(app, OnboardingStep::ImportPhrase);
}

// The words in three columns, each preceded by its number: the numbers right-aligned in a column
// as wide as the widest ("24."), so every word of a column starts at the same place, and set on
// the words' baseline although their text is smaller.
void mnemonic_grid(std::string_view phrase) {
    const auto words = ln::bip39::split_words(phrase);
    ImFont* number_font = font(11);
    ImFont* word_font = font(13, Face::MonoBold);
    const auto width_of = [](ImFont* f, std::string_view text) {
        return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    };
    const auto number_text = [](std::size_t k) { return std::to_string(k + 1) + "."; };
    // Measures the last number, but never less than "10.": 24 words give "24.". The lower bound
    // also keeps an empty list from wrapping around when 1 is subtracted.
    const float number_column = width_of(number_font, number_text(std::max<std::size_t>(words.size(), 10) - 1));
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    float widest_word = 0;
    for (std::string_view word : words) widest_word = std::max(widest_word, width_of(word_font, word));
    // All cells share the width set by the longest word, so the columns line up. A number column
    // of 20, a gap of 8 and a word of 62 make a cell of 90 and a grid of 90 * 3 + 24 = 294.
    const float cell = number_column + gap + widest_word;
    constexpr float column_gap = 12, row_gap = 8;
    const float grid_width = cell * 3 + column_gap * 2;
    const float row_height = word_font->FontSize + row_gap;
    // Text is placed by its top edge. Lowering the smaller number by the difference in ascent
    // brings both baselines to the same height.
    const float baseline_drop = word_font->Ascent - number_font->Ascent;
    place_item(grid_width);
    // Read after place_item, which sets the left edge for the grid's width. Every cell is then
    // placed relative to this point.
    const ImVec2 origin = ImGui::GetCursorPos();

    CentredItems left_aligned(false);
    ImGui::PushID("mnemonic_grid");
    for (std::size_t k = 0; k < words.size(); ++k) {
        // The words run across the rows, not down the columns: the fifth word has k = 4, so it
        // stands in the second column of the second row.
        const float x = origin.x + static_cast<float>(k % 3) * (cell + column_gap);
        const float y = origin.y + static_cast<float>(k / 3) * row_height;
        const std::string number = number_text(k);
        // Subtracting the number's own width aligns it to the right edge of its column, so "9."
        // and "10." end at the same place.
        ImGui::SetCursorPos(ImVec2(x + number_column - width_of(number_font, number), y + baseline_drop));
        label(number, 11, TEXT_MUTED);
        ImGui::SetCursorPos(ImVec2(x + number_column + gap, y));
        label(words[k], 13, ACCENT, Face::MonoBold);
    }
    ImGui::PopID();
    // Rounds up so that a partly filled row counts: 12 words give 14 / 3 = 4 rows, and 13 would
    // give 5.
    const std::size_t rows = (words.size() + 2) / 3;
    // The last row has no gap beneath it, so one row_gap is taken off.
    ImGui::SetCursorPos(ImVec2(origin.x, origin.y + static_cast<float>(rows) * row_height - row_gap));
    // Moving the cursor does not by itself make the layout grow. This item of zero height closes
    // the grid at its full width, and what follows continues from here.
    ImGui::Dummy(ImVec2(grid_width, 0));
}

void show_phrase(App& app) {
    OnboardingState& s = app.onboarding;
    step_title("Сид-фраза", 18);
    space(4);
    step_description(
        "Запишите все слова по порядку и храните в надёжном месте.\nНикогда никому не сообщайте эту фразу!");
    space(16);
    mnemonic_grid(s.phrase.view());
    space(16);
    if (small_button("⧉ Копировать", 12).clicked) ImGui::SetClipboardText(s.phrase.c_str());
    space(16);
    if (primary_button("Я сохранил(а) →").clicked) {
        // Answers from an earlier pass are cleared, so someone who went back to see the phrase has
        // to type the words again.
        for (auto& input : s.check_inputs) wipe(input);
        go_to(app, OnboardingStep::CheckBackup);
    }
}

void check_backup(App& app) {
    OnboardingState& s = app.onboarding;
    step_title("Проверка резервной копии", 18);
    space(4);
    step_description("Введите указанные слова для подтверждения.");
    space(16);
    for (std::size_t i = 0; i < s.check_positions.size(); ++i) {
        // Positions count from zero and the captions from one, so position 0 is shown as word #1,
        // matching the numbers in the grid.
        const std::string caption = "Слово #" + std::to_string(s.check_positions[i] + 1);
        label(caption, 11.5f, TEXT_SECONDARY);
        text_field("check_word_" + std::to_string(i), s.check_inputs[i], "");
        space(6);
    }
    space(8);
    // The button is enabled as soon as all three answers contain something; whether they are right
    // is tested only on the click.
    const bool filled = backup_filled(s.check_inputs);
    if (primary_button("Проверить →", filled).clicked) {
        if (backup_correct(s.phrase.view(), s.check_positions, s.check_inputs)) {
            go_to(app, OnboardingStep::SetPassword);
        } else {
            // The message does not say which word is wrong, and the answers stay in their fields
            // for correction.
            s.error = "Одно или несколько слов неверны. Проверьте ещё раз.";
        }
    }
    space(8);
    if (small_button("← Назад", 12).clicked) go_to(app, OnboardingStep::ShowPhrase);
}

void import_phrase(App& app) {
    OnboardingState& s = app.onboarding;
    step_title("Импорт сид-фразы", 18);
    space(4);
    step_description("Введите вашу BIP-39 фразу из 12 или 24 слов.");
    space(12);
    text_field("import_phrase", s.import_text, "слово1 слово2 слово3 …", FieldKind::MultiLine, 4);
    const std::size_t count = count_words(s.import_text.view());
    // The count is only a hint and turns green at 12 or 24. The decision is left to check_mnemonic
    // when the button is pressed.
    label(std::to_string(count) + "/12 или 24 слов", 11, count == 12 || count == 24 ? GREEN : TEXT_MUTED);
    space(12);
    if (primary_button("Проверить и продолжить →").clicked) {
        if (auto checked = check_mnemonic(s.import_text.view()); !checked) {
            s.error = checked.error().message;
        } else {
            wipe(s.phrase);
            // Only the outer whitespace is removed; spacing between the words stays as typed. From
            // here the import joins the path of a generated phrase, without the backup check.
            s.phrase = ln::SecureString(ln::trim_unicode_space(s.import_text.view()));
            go_to(app, OnboardingStep::SetPassword);
        }
    }
    space(8);
    if (small_button("← Назад", 12).clicked) go_to(app, OnboardingStep::Welcome);
}

void seal_and_finish(App& app) {
    OnboardingState& s = app.onboarding;
    // The passwords are compared exactly, with no trimming. Two empty fields match, which is how
    // the choice of no password gets through.
    if (s.password.view() != s.password_repeat.view()) {
        s.error = "Пароли не совпадают.";
        return;
    }
    // Sealing comes before any state is cleared. If it fails, the phrase and passwords are still
    // there and the user can try again from the same step.
    if (auto sealed = SeedVault::seal(app.data_dir(), s.phrase.view(), s.password.view()); !sealed) {
        s.error = "Ошибка сохранения: " + sealed.error().headline;
        return;
    }
    // The seed is safe; a settings file that cannot be written must not stop the user here.
    (void)WalletConfig::save(app.data_dir(), WalletConfig::defaults());

    // The copy must be made before s.password is wiped: send_start() below uses it, as do later
    // starts from the main window.
    app.wallet_password = s.password;
    wipe(s.phrase);
    wipe(s.import_text);
    wipe(s.password);
    wipe(s.password_repeat);
    // The strings above belong to the onboarding state; the edit buffers of the interface are
    // cleared by this separate call.
    wipe_edit_buffers();
    s.error.reset();
    // With starting false and phase Ready, the next frame goes to the main window and skips the
    // start card, which serves a seed that existed at launch.
    app.starting = false;
    app.phase = OnboardingStep::Ready;
    app.send_start();
}

void set_password(App& app) {
    OnboardingState& s = app.onboarding;
    step_title("Шифрование кошелька", 18);
    space(4);
    step_description(
        "Задайте пароль для шифрования сид-фразы на диске.\nОставьте пустым чтобы не шифровать (не "
        "рекомендуется).");
    space(16);
    label("Пароль", 11.5f, TEXT_SECONDARY);
    text_field("password", s.password, "Введите пароль", FieldKind::Password);
    space(8);
    label("Подтверждение пароля", 11.5f, TEXT_SECONDARY);
    text_field("password_repeat", s.password_repeat, "Повторите пароль", FieldKind::Password);
    space(20);
    if (primary_button("Сохранить кошелёк ✔").clicked) seal_and_finish(app);
}

}  // namespace

void draw_onboarding_card(App& app) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    begin_panel("onboarding", ImVec2(0, 0), display, BACKDROP, ImVec2(0, 0));
    ImGui::BeginChild("onboarding_column", ImVec2(0, 0), false);
    CentredItems centred;
    space(50);
    label("⚡", 52, ACCENT);
    label("Korvalt Wallet", 26, TEXT_PRIMARY, Face::Bold);
    label("Некастодиальный · Bitcoin Lightning", 12, TEXT_MUTED);
    space(32);
    // The step is chosen by the phase at the start of the frame. A click inside it may change the
    // phase, and the new step is drawn on the next frame.
    framed(LARGE_CARD_LOOK, CARD_WIDTH, [&] {
        switch (app.phase) {
            case OnboardingStep::Welcome:
                welcome(app);
                break;
            case OnboardingStep::ShowPhrase:
                show_phrase(app);
                break;
            case OnboardingStep::CheckBackup:
                check_backup(app);
                break;
            case OnboardingStep::ImportPhrase:
                import_phrase(app);
                break;
            case OnboardingStep::SetPassword:
                set_password(app);
                break;
            // App::update() draws this card only while the phase is not Ready, so there is nothing
            // to draw here.
            case OnboardingStep::Ready:
                break;
        }
        // Checked after the step has run, so an error set by a click shows in the same frame. The
        // phase is tested again because sealing may just have finished the onboarding.
        if (app.onboarding.error && app.phase != OnboardingStep::Ready) {
            space(8);
            wrapped_label(*app.onboarding.error, 12, RED);
        }
    });
    space(24);
    ImGui::EndChild();
    end_panel();
}

}  // namespace korvalt::app
