/*
 * Pins down how wallet settings travel between a WalletConfig and the config.json in its folder.
 * DEFAULTS_TEXT serves both ways: as the exact bytes a save must produce and as the valid input
 * that with_member and the DEFAULTS_TEXT + 1 splices turn into variants. The tests that touch the
 * disk work in a TempDir of their own, so no file carries over between them. Failures are told
 * apart by headline: one for text that cannot be read, one for text that cannot be parsed, one for
 * a failed save. The last test checks the fixed per-network values.
 */
#include "storage/wallet_config.hpp"

#include "../file_helpers.hpp"
#include "../temp_dir.hpp"

#include <gtest/gtest.h>

namespace korvalt {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Compared byte for byte, so indentation, member order and the lack of a newline after the closing
// brace all count. with_member also relies on each member having a line of its own.
const char* const DEFAULTS_TEXT = R"({
  "network": "Mainnet",
  "esplora_url": "https://blockstream.info/api",
  "rgs_url": "https://rapidsync.lightningdevkit.org/snapshot/0",
  "listening_port": 9735,
  "alias": "KorvaltWallet",
  "auto_connect_peers": [],
  "max_channel_size_sats": 16777215,
  "fee_rate_sat_vb": 5,
  "show_amounts_in_usd": true,
  "has_wallet": false
})";

// A valid file with one member replaced by `value` (or removed when value is empty).
std::string with_member(const std::string& key, const std::string& value) {
    // The key must be one of the members above, since a failed search is not handled. The replaced
    // span runs from the key's opening quote up to the newline, so the comma is put back only if
    // the line had one: listening_port with 65536 gives "listening_port": 65536, while has_wallet,
    // the last member, gets none. Removal takes the comma too and leaves a blank line, which JSON
    // allows.
    std::string text = DEFAULTS_TEXT;
    const auto start = text.find("\"" + key + "\"");
    const auto end = text.find('\n', start);
    std::string line = value.empty() ? "" : "\"" + key + "\": " + value + (text[end - 1] == ',' ? "," : "");
    text.replace(start, end - start, line);
    return text;
}

// A missing file is a normal first state, not an error, and loading must not create it.
TEST(WalletConfig, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    auto config = WalletConfig::load(dir.path());
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, WalletConfig::defaults());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
}

TEST(WalletConfig, DefaultsAreWrittenByteForByte) {
    TempDir dir;
    ASSERT_TRUE(WalletConfig::save(dir.path(), WalletConfig::defaults()));
    EXPECT_EQ(read_text(dir.path() / "config.json"), DEFAULTS_TEXT);
    EXPECT_EQ(WalletConfig::load(dir.path()).value(), WalletConfig::defaults());
    // Only the file itself is left: the temporary file was renamed over it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WalletConfig, PeersAreWrittenOnePerLine) {
    WalletConfig config = WalletConfig::defaults();
    config.auto_connect_peers = {"a@h:1", "b"};
    // An absent rgs_url is written as null rather than left out, and reading that null back must
    // give an equal config.
    config.rgs_url.reset();
    const std::string text = config.to_json_text();
    EXPECT_NE(text.find("  \"rgs_url\": null,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"auto_connect_peers\": [\n    \"a@h:1\",\n    \"b\"\n  ],\n"), std::string::npos);
    EXPECT_EQ(WalletConfig::from_json_text(text).value(), config);
}

TEST(WalletConfig, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    // The ten values stand in the same order as the members of DEFAULTS_TEXT; with no names,
    // position alone decides their meaning, so nine values are refused.
    const std::string array_form =
        R"(["Regtest", "http://127.0.0.1:3000", null, 9735, "x", [], 1, 2, false, true])";
    // The number cases sit on both sides of each limit: 65535 fits a 16-bit port and 65536 does
    // not, and 18446744073709551615 is the largest 64-bit value. DEFAULTS_TEXT + 1 skips the
    // opening brace so that another member can be put in front. The NUL case passes its length,
    // because a plain C string would end at the first byte.
    const Case cases[] = {
        {"defaults", DEFAULTS_TEXT, true},
        {"rgs_url null", with_member("rgs_url", "null"), true},
        {"rgs_url missing", with_member("rgs_url", ""), true},
        {"extra key", std::string("{\"extra\": [1, {\"a\": 2}],") + (DEFAULTS_TEXT + 1), true},
        {"compact layout", R"({"network":"Signet","esplora_url":"u","listening_port":1,"alias":"",)"
                           R"("auto_connect_peers":["p"],"max_channel_size_sats":0,"fee_rate_sat_vb":0,)"
                           R"("show_amounts_in_usd":false,"has_wallet":true})", true},
        {"array form", array_form, true},
        {"array of nine", R"(["Regtest", "u", null, 9735, "x", [], 1, 2, false])", false},
        {"Testnet4", with_member("network", "\"Testnet4\""), false},
        {"lower-case name", with_member("network", "\"mainnet\""), false},
        {"port 65535", with_member("listening_port", "65535"), true},
        {"port 65536", with_member("listening_port", "65536"), false},
        {"port -1", with_member("listening_port", "-1"), false},
        {"fraction in u64", with_member("max_channel_size_sats", "16777215.0"), false},
        {"exponent in u64", with_member("fee_rate_sat_vb", "5e0"), false},
        {"u64 max", with_member("fee_rate_sat_vb", "18446744073709551615"), true},
        {"past u64", with_member("fee_rate_sat_vb", "18446744073709551616"), false},
        {"missing alias", with_member("alias", ""), false},
        {"string as bool", with_member("has_wallet", "\"false\""), false},
        {"duplicate key", std::string("{\"alias\": \"a\",") + (DEFAULTS_TEXT + 1), false},
        {"empty file", "", false},
        {"second value", std::string(DEFAULTS_TEXT) + " {}", false},
        {"trailing comma text", std::string(DEFAULTS_TEXT) + ",", false},
        {"whitespace after", std::string(DEFAULTS_TEXT) + " \n\t", true},
        {"not an object", "42", false},
        {"a NUL byte", std::string("\x00{", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir.path() / "config.json", c.text);
        auto config = WalletConfig::load(dir.path());
        EXPECT_EQ(config.has_value(), c.loads) << (config ? "" : config.error().describe());
        // An input that loads against expectation has no error to look at, and the check above has
        // already reported it.
        if (!c.loads && !config) {
            EXPECT_EQ(config.error().headline, "Не удалось разобрать конфиг");
            EXPECT_FALSE(config.error().causes.empty());
        }
        EXPECT_EQ(read_text(dir.path() / "config.json"), c.text);  // reading never rewrites
    }
}

TEST(WalletConfig, ValuesSurviveTheArrayFormAndExtraKeysGoOnSave) {
    TempDir dir;
    write_text(dir.path() / "config.json",
               R"(["Regtest", "http://127.0.0.1:3000", null, 65535, "Кошелёк", ["x"], 1, 2, false, true])");
    auto config = WalletConfig::load(dir.path()).value();
    EXPECT_EQ(config.network, Network::Regtest);
    EXPECT_FALSE(config.rgs_url);
    EXPECT_EQ(config.listening_port, 65535);
    EXPECT_EQ(config.alias, "Кошелёк");
    EXPECT_TRUE(config.has_wallet);

    // Skips the opening brace to put an unknown member first. It is accepted on load but not kept,
    // so saving gives back exactly the default text.
    write_text(dir.path() / "config.json", std::string("{\"extra\": 1,") + (DEFAULTS_TEXT + 1));
    ASSERT_TRUE(WalletConfig::save(dir.path(), WalletConfig::load(dir.path()).value()));
    EXPECT_EQ(read_text(dir.path() / "config.json"), DEFAULTS_TEXT);
}

TEST(WalletConfig, UnreadableAndUnwritableFiles) {
    TempDir dir;
    // Text that is not UTF-8 cannot be read as the file's text at all, whatever JSON it holds.
    std::string cut_alias = DEFAULTS_TEXT;  // valid JSON whose alias ends in half a character
    // 0xD0 opens a two-byte UTF-8 character, but the closing quote follows it, so only the
    // encoding is broken and the JSON structure stays whole.
    cut_alias.replace(cut_alias.find("KorvaltWallet"), 13, "Korvalt\xd0");
    // The explicit length 4 keeps the bytes after the leading NUL. Unlike the lone NUL case in
    // ReadingRules, which is valid UTF-8 and fails in parsing, these fail earlier, as unreadable.
    for (const std::string& text : {std::string("\x00\xff\xfe{", 4), cut_alias}) {
        write_text(dir.path() / "config.json", text);
        EXPECT_EQ(WalletConfig::load(dir.path()).error().headline, "Не удалось прочитать конфиг");
        EXPECT_EQ(read_text(dir.path() / "config.json"), text);
    }
    // The file has to go first, since a directory cannot take its name while it exists. Something
    // present but unreadable must give an error, not the defaults of a missing file.
    std::filesystem::remove(dir.path() / "config.json");
    std::filesystem::create_directory(dir.path() / "config.json");
    EXPECT_EQ(WalletConfig::load(dir.path()).error().headline, "Не удалось прочитать конфиг");
    // Saving does not create the folder it is given.
    EXPECT_EQ(WalletConfig::save(dir.path() / "missing", WalletConfig::defaults()).error().headline,
              "Не удалось сохранить конфиг");
}

TEST(Network, LabelsAndAccents) {
    EXPECT_EQ(network_label(Network::Testnet), "Testnet");
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(network_accent(Network::Signet), (Rgb{130, 80, 200}));
    EXPECT_EQ(default_endpoints(Network::Regtest).esplora_url, "http://127.0.0.1:3000");
    EXPECT_FALSE(default_endpoints(Network::Signet).rgs_url);
}

}  // namespace
}  // namespace korvalt
