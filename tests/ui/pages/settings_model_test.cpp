// The settings form: loading, network choice, the saved record, and removing the wallet's data.
#include "ui/settings/settings_model.hpp"
#include "ui/settings/wallet_wipe.hpp"

#include "file_helpers.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace korvalt::ui {
namespace {

namespace fs = std::filesystem;

TEST(SettingsModel, PortTable) {
    // Text that is not a whole number within 16 bits falls back to 9735. So 65536 does not wrap
    // round to 0, and "12ab" is not read as 12. A typed "0" is a valid number and is saved as 0,
    // and a plus sign needs digits after it.
    const struct {
        const char* text;
        std::uint16_t saved;
    } cases[] = {{"65535", 65535}, {"65536", 9735}, {"-1", 9735}, {" 9735", 9735}, {"12ab", 9735},
                 {"", 9735},       {"+8080", 8080}, {"0", 0},     {"+", 9735}};
    for (const auto& c : cases) {
        SettingsForm form;
        form.port_text = c.text;
        EXPECT_EQ(settings_record(form).listening_port, c.saved) << '"' << c.text << '"';
    }
}

TEST(SettingsModel, RecordFromForm) {
    SettingsForm form;
    form.network = Network::Regtest;
    form.esplora_text = "  http://127.0.0.1:3002 \n";
    form.rgs_text = "   ";
    form.port_text = "9736";
    // Only the outer blanks are cut; the one between the two words belongs to the name.
    form.alias_text = " Мой узел ";
    form.show_usd = false;
    const WalletConfig c = settings_record(form);
    EXPECT_EQ(c.network, Network::Regtest);
    EXPECT_EQ(c.esplora_url, "http://127.0.0.1:3002");
    EXPECT_FALSE(c.rgs_url);  // blanks save null
    EXPECT_EQ(c.listening_port, 9736);
    EXPECT_EQ(c.alias, "Мой узел");
    // From here on some expected values have no text set above: the peer list, channel size and
    // fee rate are fixed by settings_record. The channel size is 2^24 - 1 sat.
    EXPECT_TRUE(c.auto_connect_peers.empty());
    EXPECT_EQ(c.max_channel_size_sats, 16777215u);
    EXPECT_EQ(c.fee_rate_sat_vb, 5u);
    EXPECT_FALSE(c.show_amounts_in_usd);
    EXPECT_TRUE(c.has_wallet);
}

TEST(SettingsModel, CustomCarriedFieldsAreWrittenBackFixed) {
    // The three fields changed here differ from what settings_record writes, so a value carried
    // over from the loaded record would show up below.
    WalletConfig custom = WalletConfig::defaults();
    custom.auto_connect_peers = {"02ab@host:9735"};
    custom.max_channel_size_sats = 5;
    custom.fee_rate_sat_vb = 50;
    SettingsForm form;
    fill_settings_form(form, custom);
    EXPECT_TRUE(form.loaded);
    // Saving a form that was filled and not edited replaces the peer list, the channel size (5
    // becomes 16777215) and the fee rate (50 becomes 5), while the URLs and the port come back as
    // loaded.
    const WalletConfig saved = settings_record(form);
    EXPECT_TRUE(saved.auto_connect_peers.empty());
    EXPECT_EQ(saved.max_channel_size_sats, 16777215u);
    EXPECT_EQ(saved.fee_rate_sat_vb, 5u);
    EXPECT_EQ(saved.esplora_url, custom.esplora_url);
    EXPECT_EQ(saved.rgs_url, custom.rgs_url);
    EXPECT_EQ(saved.listening_port, custom.listening_port);
}

TEST(SettingsModel, NetworkButtonsResetTheUrlsOnly) {
    SettingsForm form;
    form.alias_text = "a";
    form.port_text = "1";
    form.show_usd = true;
    // An edited URL must not survive a change of network, or the wallet would be saved with
    // another network's server. Signet's RGS field ends up empty, so this text has to disappear
    // and not merely be kept for lack of a default.
    form.rgs_text = "edited";
    choose_network(form, Network::Signet);
    EXPECT_EQ(form.esplora_text, default_endpoints(Network::Signet).esplora_url);
    EXPECT_EQ(form.rgs_text, "");
    EXPECT_FALSE(mainnet_warning_shown(form));
    choose_network(form, Network::Mainnet);
    EXPECT_EQ(form.esplora_text, default_endpoints(Network::Mainnet).esplora_url);
    EXPECT_EQ(form.rgs_text, *default_endpoints(Network::Mainnet).rgs_url);
    EXPECT_TRUE(mainnet_warning_shown(form));
    form.esplora_text = "mine";
    choose_network(form, Network::Mainnet);  // the selected one again also resets
    EXPECT_EQ(form.esplora_text, default_endpoints(Network::Mainnet).esplora_url);
    // Alias, port and the USD switch do not depend on the network, so they must outlast all three
    // calls.
    EXPECT_EQ(form.alias_text, "a");
    EXPECT_EQ(form.port_text, "1");
    EXPECT_TRUE(form.show_usd);
}

TEST(SettingsModel, ValuesTheNodeWouldRefuseAreNotSaved) {
    // The alias limit counts UTF-8 bytes after trimming, not characters: the first alias has 15
    // Cyrillic letters and 2 spaces, 32 bytes, and one more letter makes 34. The second row passes
    // because its outer blanks are cut before the checks. An empty RGS URL is accepted, an empty
    // Esplora URL is not, and a scheme without a host is refused.
    const struct {
        const char* alias;
        const char* esplora;
        const char* rgs;
        const char* refusal;  // nullptr: saved
    } cases[] = {
        {"Мой личный кошелё", "https://blockstream.info/api", "", nullptr},  // 32 bytes
        {" Мой личный кошелё\t", "http://127.0.0.1:3000/", " https://r.example/snapshot/0 ", nullptr},
        {"Мой личный кошелёк", "https://blockstream.info/api", "", "псевдоним узла длиннее 32 байт UTF-8 (сейчас 34)"},
        {"a", "", "", "укажите URL Esplora"},
        {"a", "blockstream.info/api", "", "URL Esplora должен начинаться с http:// или https:// и не содержать пробелов"},
        {"a", "https://", "", "URL Esplora должен начинаться с http:// или https:// и не содержать пробелов"},
        {"a", "http://host/a b", "", "URL Esplora должен начинаться с http:// или https:// и не содержать пробелов"},
        {"a", "http://host", "ftp://r", "URL RGS должен начинаться с http:// или https:// и не содержать пробелов"},
        {"a", "http://host", "rapidsync", "URL RGS должен начинаться с http:// или https:// и не содержать пробелов"},
    };
    for (const auto& c : cases) {
        SettingsForm form;
        form.alias_text = c.alias;
        form.esplora_text = c.esplora;
        form.rgs_text = c.rgs;
        const auto refusal = settings_refusal(form);
        // Both sides map "no refusal" to the same word, so one comparison covers accepted and
        // refused rows.
        EXPECT_EQ(refusal.value_or("saved"), c.refusal ? c.refusal : "saved") << c.alias << " " << c.esplora;
    }
}

TEST(SettingsModel, WipeIsOfferedOnlyWhileNoNodeIsHeld) {
    EXPECT_TRUE(wipe_allowed(NodeStatus::stopped()));
    EXPECT_TRUE(wipe_allowed(NodeStatus::error("x")));  // a failed start holds no node
    EXPECT_FALSE(wipe_allowed(NodeStatus::starting()));
    EXPECT_FALSE(wipe_allowed(NodeStatus::running()));
    // The word must match exactly: lower case, a trailing blank or the English word do not
    // confirm.
    for (const char* typed : {"", "удалить", "УДАЛИТЬ ", "DELETE"}) EXPECT_FALSE(wipe_confirmed_text({true, typed}));
    EXPECT_TRUE(wipe_confirmed_text({true, "УДАЛИТЬ"}));
}

// Lays out the three entries a wipe removes, seed.json, config.json and the node folder, beside a
// file and a folder that it must leave alone.
void make_wallet(const fs::path& dir) {
    korvalt::testing::write_text(dir / "seed.json", "{}");
    korvalt::testing::write_text(dir / "config.json", "{}");
    fs::create_directories(dir / "node" / "wallet");
    korvalt::testing::write_text(dir / "node" / "wallet" / "store.sqlite", "x");
    korvalt::testing::write_text(dir / "notes.txt", "keep");
    fs::create_directories(dir / "other");
}

TEST(WalletWipe, RemovesExactlyTheThreeEntries) {
    korvalt::testing::TempDir dir;
    make_wallet(dir.path());
    // A link inside the node folder must not take its target with it.
    korvalt::testing::TempDir outside;
    korvalt::testing::write_text(outside.path() / "precious", "p");
    // This overload throws when the link cannot be created, so the test fails instead of passing
    // without the case it is meant to cover.
    fs::create_directory_symlink(outside.path(), dir.path() / "node" / "link");

    ASSERT_TRUE(wipe_wallet_data(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "seed.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "config.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "node"));
    EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "other"));
    // No working folder may stay behind in the wallet's directory; the failure test below checks
    // the same.
    EXPECT_FALSE(fs::exists(dir.path() / ".korvalt-wipe"));
    EXPECT_TRUE(fs::exists(outside.path() / "precious"));
}

TEST(WalletWipe, MissingEntriesAreSkipped) {
    korvalt::testing::TempDir dir;
    // Only one of the three entries exists. The absent ones must not turn the wipe into an error,
    // so a partly set up wallet can still be removed.
    korvalt::testing::write_text(dir.path() / "seed.json", "{}");
    ASSERT_TRUE(wipe_wallet_data(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "seed.json"));
}

TEST(WalletWipe, AFailedMoveRestoresEverything) {
    korvalt::testing::TempDir dir;
    make_wallet(dir.path());
    // Moving "config.json" fails after "seed.json" has already been moved aside.
    const auto refuse_config = [](const fs::path& from, const fs::path& to, std::error_code& ec) {
        // The match is on the source's name, so moves of other entries go through to the real
        // rename and the failure strikes midway.
        if (from.filename() == "config.json") {
            // The error is reported through ec, as fs::rename does in its non-throwing form, and
            // the early return leaves the file where it is.
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return;
        }
        fs::rename(from, to, ec);
    };
    // The second argument replaces the step that moves an entry; the tests above leave it out.
    const auto result = wipe_wallet_data(dir.path(), refuse_config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().headline, "Не удалось удалить данные кошелька");
    // Contents are compared, not just existence, so an empty file put in place of the original
    // would be noticed.
    EXPECT_EQ(korvalt::testing::read_text(dir.path() / "seed.json"), "{}");
    EXPECT_EQ(korvalt::testing::read_text(dir.path() / "config.json"), "{}");
    EXPECT_TRUE(fs::exists(dir.path() / "node" / "wallet" / "store.sqlite"));
    EXPECT_FALSE(fs::exists(dir.path() / ".korvalt-wipe"));
}

}  // namespace
}  // namespace korvalt::ui
