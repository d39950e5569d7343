/*
 * Seals a phrase under a password into seed.json and opens it again, then damages the file in many
 * ways and checks the error for each. The tests read the file into an EncryptedSeed, change its
 * hex fields and write it back, so that a single seal serves many cases. Sealing and opening share
 * only the folder and the password; the salt and nonce travel in the file.
 */
#include "storage/seed_vault.hpp"

#include "encoding/hex.hpp"

#include "../file_helpers.hpp"
#include "../temp_dir.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvalt {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// value() throws when the file does not parse, so a bad file fails the test at this point.
EncryptedSeed sealed_file(const TempDir& dir) {
    return EncryptedSeed::from_json_text(read_text(dir.path() / "seed.json")).value();
}

void write_seed(const TempDir& dir, const EncryptedSeed& seed) { write_text(dir.path() / "seed.json", seed.to_json_text()); }

TEST(SeedVault, RoundTripKeepsTheTextExactly) {
    TempDir dir;
    EXPECT_FALSE(SeedVault::exists(dir.path()));
    // The double space and the tab are deliberate: the text must come back as typed, with no
    // tidying of whitespace.
    const std::string typed = "legal  winner\tthank year wave sausage worth useful legal winner thank yellow";
    ASSERT_TRUE(SeedVault::seal(dir.path(), typed, "пароль"));
    EXPECT_TRUE(SeedVault::exists(dir.path()));
    EXPECT_EQ(SeedVault::open(dir.path(), "пароль").value().view(), typed);

    const auto file = sealed_file(dir);
    EXPECT_EQ(file.salt.size(), 64u);
    EXPECT_EQ(file.nonce.size(), 24u);
    // The salt is 32 bytes and the nonce 12, at two hex digits a byte. The ciphertext is as long
    // as the text plus a 16-byte tag: the 76 bytes here give 2 * 76 + 32 = 184 digits.
    EXPECT_EQ(file.ciphertext.size(), 2 * typed.size() + 32);
    EXPECT_EQ(read_text(dir.path() / "seed.json").back(), '}');
}

TEST(SeedVault, TwoSealsDiffer) {
    TempDir a, b;
    ASSERT_TRUE(SeedVault::seal(a.path(), PHRASE, "pw"));
    ASSERT_TRUE(SeedVault::seal(b.path(), PHRASE, "pw"));
    const auto fa = sealed_file(a), fb = sealed_file(b);
    // Phrase and password are the same, so the difference can only come from a new salt and nonce
    // for each seal.
    EXPECT_NE(fa.salt, fb.salt);
    EXPECT_NE(fa.nonce, fb.nonce);
    EXPECT_NE(fa.ciphertext, fb.ciphertext);
}

TEST(SeedVault, FileIsOwnerOnlyAndNoTemporaryIsLeft) {
    TempDir dir;
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw2"));  // replaces the first
#ifndef _WIN32  // on Windows the file has the access list of the user's own Local AppData
    struct stat st{};
    ASSERT_EQ(stat((dir.path() / "seed.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // After two seals the folder must hold one entry, the vault itself, and it opens with the
    // second password.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_TRUE(SeedVault::open(dir.path(), "pw2"));
}

TEST(SeedVault, EmptyPasswordWorksLikeAnyOther) {
    TempDir dir;
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, ""));
    EXPECT_EQ(SeedVault::open(dir.path(), "").value().view(), PHRASE);
    // A space is a password of its own and is not trimmed to the empty one.
    EXPECT_FALSE(SeedVault::open(dir.path(), " "));
}

TEST(SeedVault, OpenFailures) {
    TempDir dir;
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    const EncryptedSeed good = sealed_file(dir);
    auto flip_digit = [](std::string hex, std::size_t i) {
        // The result always differs from the input: '0' becomes '1' and any other digit becomes
        // '0'.
        hex[i] = hex[i] == '0' ? '1' : '0';
        return hex;
    };
    auto upper = [](std::string hex) {
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hex;
    };
    struct Case {
        const char* name;
        EncryptedSeed seed;
        std::string password;
        std::string headline;  // empty: opens
    };
    const std::string wrong = "Неверный пароль или повреждённый сид";
    // A wrong password and altered data give the same headline, since the failed check cannot tell
    // them apart. Malformed hex and a nonce of the wrong length get messages of their own. Thirty
    // digits of ciphertext are 15 bytes, one fewer than the tag alone needs.
    const Case cases[] = {
        {"good", good, "pw", ""},
        {"upper-case hex", {upper(good.salt), upper(good.nonce), upper(good.ciphertext)}, "pw", ""},
        {"wrong password", good, "pW", wrong},
        {"first digit flipped", {good.salt, good.nonce, flip_digit(good.ciphertext, 0)}, "pw", wrong},
        {"last digit flipped", {good.salt, good.nonce, flip_digit(good.ciphertext, good.ciphertext.size() - 1)}, "pw", wrong},
        {"salt digit flipped", {flip_digit(good.salt, 5), good.nonce, good.ciphertext}, "pw", wrong},
        {"short ciphertext", {good.salt, good.nonce, good.ciphertext.substr(0, 30)}, "pw", wrong},
        {"odd salt", {good.salt + "a", good.nonce, good.ciphertext}, "pw", "odd number of hex digits"},
        {"odd nonce", {good.salt, good.nonce.substr(1), good.ciphertext}, "pw", "odd number of hex digits"},
        {"bad hex", {good.salt, good.nonce, "zz" + good.ciphertext}, "pw", "invalid hex character 'z' at position 0"},
        {"nonce of 11 bytes", {good.salt, good.nonce.substr(2), good.ciphertext}, "pw",
         "Повреждённый файл сида: неверная длина nonce"},
        {"empty nonce", {good.salt, "", good.ciphertext}, "pw", "Повреждённый файл сида: неверная длина nonce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the file is rewritten; nothing is sealed again, so each case differs from the good
        // vault just by its own change.
        write_seed(dir, c.seed);
        auto opened = SeedVault::open(dir.path(), c.password);
        if (c.headline.empty()) {
            ASSERT_TRUE(opened) << opened.error().headline;
            EXPECT_EQ(opened->view(), PHRASE);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().headline, c.headline);
        }
    }
}

TEST(SeedVault, BrokenFiles) {
    TempDir dir;
    EXPECT_EQ(SeedVault::open(dir.path(), "pw").error().headline, "Файл сида не найден");
    // Each text is paired with the start of the expected headline. The long run of brackets must
    // end as a parse error however deep the nesting, and a file that is not UTF-8 is reported like
    // an absent one.
    const std::pair<std::string, std::string> cases[] = {
        {"", "[json.exception.parse_error.101]"},
        {R"({"salt": "00", "nonce": "00"})", "missing field `ciphertext`"},
        {R"({"salt": "00", "salt": "00", "nonce": "", "ciphertext": ""})", "duplicate field `salt`"},
        {R"({"salt": 1, "nonce": "", "ciphertext": ""})", "invalid type: number, expected a string for field `salt`"},
        {R"(["00", "000000000000000000000000"])", "invalid length 2, expected an array of 3 values"},
        {R"({"salt": "", "nonce": "", "ciphertext": ""} x)", "[json.exception.parse_error.101]"},
        {std::string(100000, '['), "[json.exception.parse_error.101]"},
        {"{\"salt\": \"\xff\"}", "Файл сида не найден"},  // not UTF-8
    };
    for (const auto& [text, headline_start] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        write_text(dir.path() / "seed.json", text);
        auto opened = SeedVault::open(dir.path(), "pw");
        ASSERT_FALSE(opened);
        // Only the start is compared, because the JSON library's messages go on with details of
        // the position.
        EXPECT_EQ(opened.error().headline.substr(0, headline_start.size()), headline_start);
    }
    // Anything at all named seed.json counts as an existing vault, even an empty file.
    write_text(dir.path() / "seed.json", "");
    EXPECT_TRUE(SeedVault::exists(dir.path()));
}

TEST(SeedVault, ArrayFormOpens) {
    TempDir dir;
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    const auto f = sealed_file(dir);
    // The array has no field names, so the order counts: salt, nonce, ciphertext.
    write_text(dir.path() / "seed.json", "[\"" + f.salt + "\",\"" + f.nonce + "\",\"" + f.ciphertext + "\"]");
    EXPECT_EQ(SeedVault::open(dir.path(), "pw").value().view(), PHRASE);
}

TEST(SeedVault, KeyDerivationMatchesPbkdf2Sha256) {
    // 100 000 rounds of PBKDF2-HMAC-SHA-256 over "password"/"salt", as Python's hashlib computes it.
    const std::string salt = "salt";
    // The file does not record the number of rounds or the hash, so changing either would leave
    // vaults already sealed impossible to open.
    const auto key = derive_seed_key("password", {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()});
    EXPECT_EQ(ln::hex::encode(key), "0394a2ede332c9a13eb82e9b24631604c31df978b4e2f0fbd2c549944f9d79a5");
}

}  // namespace
}  // namespace korvalt
