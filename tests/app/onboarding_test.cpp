// First run through the real frames: create (12 and 24 words) or import a phrase, prove the
// backup, choose a password, seal, and land in the main window with `Start` sent.
#include "app_harness.hpp"

#include "app/onboarding_state.hpp"
#include "storage/phrase_tools.hpp"
#include "storage/seed_vault.hpp"
#include "ui/theme/palette.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace korvalt::testing {
namespace {

using app::OnboardingStep;

// Indexes 0 to 10 hold "abandon" and index 11 holds "about", so a test can name a position and
// know its word. The last word carries the checksum, which makes the phrase pass the mnemonic
// check.
constexpr const char* VALID_12 =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Copies each word into a string of its own, so the list doesn't depend on the phrase's storage.
std::vector<std::string> words_of(std::string_view phrase) {
    std::vector<std::string> out;
    for (auto w : ln::bip39::split_words(phrase)) out.emplace_back(w);
    return out;
}

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, so each character goes through unsigned char
    // first.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Null unless the batch is exactly one command and that command is Start, so a non-null result
// also proves that nothing else was sent. The pointer leads into `commands`: the caller must keep
// that vector alive while reading the password.
const ln::SecureString* start_password(const std::vector<NodeCommand>& commands) {
    if (commands.size() != 1) return nullptr;
    const auto* start = commands[0].get_if<NodeCommand::Start>();
    return start != nullptr ? &start->password : nullptr;
}

// The parameter is the number of words in the phrase to create.
class CreateWallet : public ::testing::TestWithParam<int> {};

TEST_P(CreateWallet, FromWelcomeToTheMainWindow) {
    const int word_count = GetParam();
    // The harness draws a frame in its constructor, so the welcome labels can be looked up at
    // once.
    AppHarness h;
    auto& state = h.app->onboarding;
    ASSERT_EQ(h.app->phase, OnboardingStep::Welcome);
    ASSERT_NE(h.find("Добро пожаловать"), nullptr);
    // The 12-word run clicks nothing here and so also checks that 12 is the default.
    if (word_count == 24) {
        ASSERT_TRUE(h.click("24 слова (максимальная защита)"));
    }
    EXPECT_EQ(state.use_24_words, word_count == 24);

    ASSERT_TRUE(h.click("✨ Создать новый кошелёк"));
    ASSERT_EQ(h.app->phase, OnboardingStep::ShowPhrase);
    const auto words = words_of(state.phrase.view());
    ASSERT_EQ(static_cast<int>(words.size()), word_count);
    EXPECT_TRUE(check_mnemonic(state.phrase.view()));
    // Positions are zero-based indexes into the phrase. The test uses them to index `words` below,
    // so an index past the end has to stop it here.
    for (std::size_t p : state.check_positions) EXPECT_LT(p, words.size());

    // The grid: every word in ACCENT, three to a row.
    h.frame();
    // Words in one row share a top edge, so the number of distinct values is the number of rows:
    // 12 words give 4, 24 give 8.
    std::set<float> rows;
    for (const auto& word : words) {
        const ui::ProbeItem* item = h.find(word);
        ASSERT_NE(item, nullptr) << word;
        EXPECT_EQ(item->colour, ui::ACCENT);
        rows.insert(item->min.y);
    }
    // The phrase is generated and may repeat a word. A lookup by label then returns the same item
    // for both copies, and the row count is no longer certain, so it is checked only when all
    // words differ.
    if (std::set<std::string>(words.begin(), words.end()).size() == words.size()) {
        EXPECT_EQ(static_cast<int>(rows.size()), word_count / 3);
    }

    ASSERT_TRUE(h.click("Я сохранил(а) →"));
    ASSERT_EQ(h.app->phase, OnboardingStep::CheckBackup);
    // A copy, to compare with the state's positions after going back and forward.
    const auto positions = state.check_positions;
    ASSERT_NE(h.find("Проверить →"), nullptr);
    EXPECT_FALSE(h.find("Проверить →")->enabled);

    // A word with an inner space is wrong even though its letters match.
    const std::string first = words[positions[0]];
    // "about" would be typed as "a bout". The other two fields get the right words, so the refusal
    // below can only come from this one.
    ASSERT_TRUE(h.type_into("check_word_0", first.substr(0, 1) + " " + first.substr(1)));
    ASSERT_TRUE(h.type_into("check_word_1", words[positions[1]]));
    ASSERT_TRUE(h.type_into("check_word_2", words[positions[2]]));
    // Filled fields are enough to enable the button; whether the words are right is decided on the
    // click.
    ASSERT_TRUE(h.find("Проверить →")->enabled);
    ASSERT_TRUE(h.click("Проверить →"));
    EXPECT_EQ(h.app->phase, OnboardingStep::CheckBackup);
    EXPECT_EQ(state.error, "Одно или несколько слов неверны. Проверьте ещё раз.");

    // Back and forward again: the same positions, empty fields.
    ASSERT_TRUE(h.click("← Назад"));
    ASSERT_EQ(h.app->phase, OnboardingStep::ShowPhrase);
    EXPECT_FALSE(state.error);
    ASSERT_TRUE(h.click("Я сохранил(а) →"));
    EXPECT_EQ(state.check_positions, positions);
    // Typing adds to what a field already holds, so leftover text here would spoil the words typed
    // next.
    for (const auto& input : state.check_inputs) EXPECT_TRUE(input.empty());

    // Capitals and surrounding spaces pass.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(h.type_into("check_word_" + std::to_string(i), " " + upper(words[positions[i]]) + " "));
    // "about" was entered as " ABOUT ": the ends are trimmed and the case ignored before
    // comparing.
    ASSERT_TRUE(h.click("Проверить →"));
    ASSERT_EQ(h.app->phase, OnboardingStep::SetPassword);

    ASSERT_TRUE(h.type_into("password", "correct horse"));
    ASSERT_TRUE(h.type_into("password_repeat", "correct hors"));
    ASSERT_TRUE(h.click("Сохранить кошелёк ✔"));
    EXPECT_EQ(h.app->phase, OnboardingStep::SetPassword);
    EXPECT_EQ(state.error, "Пароли не совпадают.");
    // The mismatch must stop the step before anything reaches the disk or the worker.
    EXPECT_FALSE(SeedVault::exists(h.dir.path()));
    // Reading the commands also empties the queue, so the batch read after sealing holds only what
    // came later.
    EXPECT_TRUE(h.sent().empty());

    // Appended to the text already there: "correct hors" becomes "correct horse".
    ASSERT_TRUE(h.type_into("password_repeat", "e"));
    // Copied before the click, because a successful seal wipes the phrase from the state.
    const std::string phrase(state.phrase.view());
    ASSERT_TRUE(h.click("Сохранить кошелёк ✔"));
    ASSERT_EQ(h.app->phase, OnboardingStep::Ready);
    EXPECT_FALSE(h.app->starting);
    // Kept in a local because `password` points into it.
    const auto commands = h.sent();
    const ln::SecureString* password = start_password(commands);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->view(), "correct horse");
    // The App keeps its own copy after the fields are wiped; a later start from the sidebar sends
    // this password.
    EXPECT_EQ(h.app->wallet_password.view(), "correct horse");
    EXPECT_TRUE(state.phrase.empty() && state.password.empty() && state.password_repeat.empty());

    // Opens the vault from disk with the typed password, which proves both the password and the
    // sealed text.
    auto opened = SeedVault::open(h.dir.path(), "correct horse");
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(opened->view(), phrase);
    EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "config.json"));

    h.frame();
    EXPECT_NE(h.find("Дашборд"), nullptr);  // the main window, no start card
    EXPECT_EQ(h.find("Введите пароль"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(WordCounts, CreateWallet, ::testing::Values(12, 24));

// Only the ends of an imported phrase are trimmed. The spacing between words is kept as typed, in
// the state and in the sealed vault alike.
TEST(ImportWallet, KeepsInnerSpacingDropsOuterAndSealsWithAnEmptyPassword) {
    AppHarness h;
    auto& state = h.app->onboarding;
    ASSERT_TRUE(h.click("↩ Импортировать существующий кошелёк"));
    ASSERT_EQ(h.app->phase, OnboardingStep::ImportPhrase);

    // Thirteen words: a muted counter, and the library's reason after the prefix.
    ASSERT_TRUE(h.type_into("import_phrase", std::string(VALID_12) + " zoo"));
    ASSERT_NE(h.find("13/12 или 24 слов"), nullptr);
    EXPECT_EQ(h.find("13/12 или 24 слов")->colour, ui::TEXT_MUTED);
    ASSERT_TRUE(h.click("Проверить и продолжить →"));
    EXPECT_EQ(h.app->phase, OnboardingStep::ImportPhrase);
    ASSERT_TRUE(state.error);
    EXPECT_TRUE(state.error->starts_with("Invalid mnemonic: ")) << *state.error;
    // The reason names the word count, 12 + 1 = 13.
    EXPECT_NE(state.error->find("13"), std::string::npos);

    const std::string typed =
        "  abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon   about  ";
    // Set directly, since typing would append to the thirteen words already in the field. The next
    // frame redraws the counter from it.
    state.import_text = ln::SecureString(typed);
    h.frame();
    // Runs of spaces separate words just as one space does, so the double and triple gaps still
    // give 12.
    ASSERT_NE(h.find("12/12 или 24 слов"), nullptr);
    EXPECT_EQ(h.find("12/12 или 24 слов")->colour, ui::GREEN);
    ASSERT_TRUE(h.click("Проверить и продолжить →"));
    ASSERT_EQ(h.app->phase, OnboardingStep::SetPassword);
    // The two spaces at each end are gone; the double space after the first word and the triple
    // one before the last remain.
    const std::string expected =
        "abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon "
        "abandon   about";
    EXPECT_EQ(state.phrase.view(), expected);

    // Both password fields are still empty. They match, and an empty password is accepted.
    ASSERT_TRUE(h.click("Сохранить кошелёк ✔"));
    ASSERT_EQ(h.app->phase, OnboardingStep::Ready);
    auto opened = SeedVault::open(h.dir.path(), "");
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(opened->view(), expected);
    const auto commands = h.sent();
    ASSERT_NE(start_password(commands), nullptr);
    // Start is sent even though its password is empty.
    EXPECT_TRUE(start_password(commands)->empty());
}

TEST(ImportWallet, BackReturnsToWelcomeKeepingTheText) {
    AppHarness h;
    ASSERT_TRUE(h.click("↩ Импортировать существующий кошелёк"));
    // The text and the error are put in directly, to show that going back clears one and keeps the
    // other.
    h.app->onboarding.import_text = ln::SecureString("some words");
    h.app->onboarding.error = "x";
    h.frame();
    ASSERT_TRUE(h.click("← Назад"));
    EXPECT_EQ(h.app->phase, OnboardingStep::Welcome);
    EXPECT_FALSE(h.app->onboarding.error);
    EXPECT_EQ(h.app->onboarding.import_text.view(), "some words");
}

TEST(BackupCheck, ComparesAsciiLettersWithoutCaseAndNothingElse) {
    EXPECT_TRUE(app::equal_ignoring_ascii_case("Abandon", "aBANDON"));
    EXPECT_FALSE(app::equal_ignoring_ascii_case("abandon", "abando"));
    // Inner spaces count as characters; trimming is not this function's work.
    EXPECT_FALSE(app::equal_ignoring_ascii_case("ab andon", "abandon"));
    // In UTF-8 these letters are C3 84 and C3 A4, which differ only in bit 0x20. A fold that set
    // that bit on every byte would wrongly make them equal.
    EXPECT_FALSE(app::equal_ignoring_ascii_case("ÄBC", "äbc"));  // only ASCII letters fold

    // Each input answers the position at the same index: 11 is "about", 0 and 5 are "abandon". The
    // order need not be ascending.
    const std::array<std::size_t, 3> positions{11, 0, 5};
    std::array<ln::SecureString, 3> inputs{ln::SecureString("ABOUT"), ln::SecureString(" abandon"),
                                           ln::SecureString("abandon\t")};
    EXPECT_TRUE(app::backup_filled(inputs));
    EXPECT_TRUE(app::backup_correct(VALID_12, positions, inputs));
    // Valid indexes are 0 to 11, so 12 must give false rather than a read beyond the words.
    EXPECT_FALSE(app::backup_correct(VALID_12, {12, 0, 5}, inputs));  // a position past the end
    // A field of spaces alone counts as empty, and one such field is enough to make the check
    // fail.
    inputs[2] = ln::SecureString("   ");
    EXPECT_FALSE(app::backup_filled(inputs));
}

TEST(SealFailure, KeepsTheStepAndShowsTheError) {
    AppHarness h;
    auto& state = h.app->onboarding;
    // Jumps straight to the password step; the phrase must be set because the seal needs it.
    state.phrase = ln::SecureString(VALID_12);
    h.app->phase = OnboardingStep::SetPassword;
    // The data directory is replaced by a file: the seal cannot write.
    const auto dir = h.dir.path();
    std::filesystem::remove_all(dir);
    { std::ofstream(dir.string()) << "x"; }
    h.frame();
    // The empty password fields match, so the click gets as far as writing the vault.
    ASSERT_TRUE(h.click("Сохранить кошелёк ✔"));
    EXPECT_EQ(h.app->phase, OnboardingStep::SetPassword);
    ASSERT_TRUE(state.error);
    EXPECT_TRUE(state.error->starts_with("Ошибка сохранения: ")) << *state.error;
    // Start may be sent only after the seal has succeeded.
    EXPECT_TRUE(h.sent().empty());
    // The harness still holds this path until the test ends, so the file is swapped back for a
    // directory.
    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir);
}

}  // namespace
}  // namespace korvalt::testing
