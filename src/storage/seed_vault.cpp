/*
 * Keeps the recovery phrase in a file encrypted under a password. Sealing draws a random salt,
 * derives a key from it and the password, encrypts with a random nonce and writes all but the
 * password and key as hex in JSON. Opening runs the same path backwards, deriving the key again
 * from the stored salt. The phrase and the key are held in the library's secure types.
 */
#include "storage/seed_vault.hpp"

#include "common/utf8.hpp"
#include "crypto/aes_gcm.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "encoding/hex.hpp"
#include "platform/files.hpp"
#include "storage/json_record.hpp"

#include <array>
#include <system_error>

namespace korvalt {

namespace {

// This order is also the order of the array form and must match the targets in from_json_text.
constexpr std::array<std::string_view, 3> FIELD_NAMES = {"salt", "nonce", "ciphertext"};
// Applies to new files only; opening uses a salt of whatever length the file holds.
constexpr std::size_t SALT_SIZE = 32;

}  // namespace

std::string EncryptedSeed::to_json_text() const {
    using json_record::quote;
    return "{\n  \"salt\": " + quote(salt) + ",\n  \"nonce\": " + quote(nonce) + ",\n  \"ciphertext\": " +
           quote(ciphertext) + "\n}";
}

std::expected<EncryptedSeed, std::string> EncryptedSeed::from_json_text(std::string_view text) {
    auto value = json_record::parse_strict(text);
    if (!value) return std::unexpected(value.error());
    auto members = json_record::fields(*value, FIELD_NAMES);
    if (!members) return std::unexpected(members.error());
    EncryptedSeed seed;
    std::string* targets[] = {&seed.salt, &seed.nonce, &seed.ciphertext};
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        auto member = json_record::read_string((*members)[i], FIELD_NAMES[i]);
        if (!member) return std::unexpected(member.error());
        *targets[i] = std::move(*member);
    }
    return seed;
}

// Sealing and opening must derive the same key. The round count and the key length of 32 bytes, as
// AES-256 needs, are not stored in the file, so changing either makes existing files impossible to
// open.
ln::SecureBytes derive_seed_key(std::string_view password, std::span<const std::uint8_t> salt) {
    return ln::crypto::pbkdf2_sha256(ln::crypto::as_bytes(password), salt, SEED_KEY_ROUNDS, 32);
}

bool SeedVault::exists(const std::filesystem::path& data_dir) {
    std::error_code ec;
    // Looks at the name itself without following a link, so a link whose target is gone still
    // counts as an existing seed.
    return std::filesystem::exists(std::filesystem::symlink_status(data_dir / SEED_FILE_NAME, ec));
}

Result<void> SeedVault::seal(const std::filesystem::path& data_dir, std::string_view phrase, std::string_view password) {
    std::array<std::uint8_t, SALT_SIZE> salt{};
    ln::crypto::secure_random_bytes(salt);
    const ln::SecureBytes key = derive_seed_key(password, salt);
    std::array<std::uint8_t, ln::crypto::AES_GCM_NONCE_SIZE> nonce{};
    // GCM must not use a nonce twice with one key, so each sealing draws a new one, along with a
    // new salt.
    ln::crypto::secure_random_bytes(nonce);

    auto sealed = ln::crypto::aes256_gcm_encrypt(key, nonce, ln::crypto::as_bytes(phrase));
    if (!sealed) return failure("Ошибка шифрования: " + sealed.error().message);

    const EncryptedSeed file{ln::hex::encode(salt), ln::hex::encode(nonce), ln::hex::encode(*sealed)};
    // Reached only after encryption succeeded, and the replacement is atomic, so a failure before
    // the rename leaves an earlier seed file as it was.
    auto written = platform::write_file_atomically(data_dir / SEED_FILE_NAME, file.to_json_text(),
                                                   platform::FileAccess::OwnerOnly);
    if (!written) return failure(written.error());
    return {};
}

Result<ln::SecureString> SeedVault::open(const std::filesystem::path& data_dir, std::string_view password) {
    auto text = platform::read_file(data_dir / SEED_FILE_NAME);
    // A file that cannot be read, exceeds the read cap or is not UTF-8 gets the same answer as a
    // missing one.
    if (!text || !utf8::is_valid(*text)) return failure("Файл сида не найден");
    auto file = EncryptedSeed::from_json_text(*text);
    if (!file) return failure(file.error());

    auto salt = ln::hex::decode(file->salt);
    if (!salt) return failure(salt.error().message);
    auto nonce = ln::hex::decode(file->nonce);
    if (!nonce) return failure(nonce.error().message);
    auto ciphertext = ln::hex::decode(file->ciphertext);
    if (!ciphertext) return failure(ciphertext.error().message);

    // A bad nonce cannot decrypt anything: refuse before paying for the key derivation.
    if (nonce->size() != ln::crypto::AES_GCM_NONCE_SIZE) return failure("Повреждённый файл сида: неверная длина nonce");
    const ln::SecureBytes key = derive_seed_key(password, *salt);

    // GCM checks a tag over the data while decrypting. A wrong key and altered data fail that
    // check alike, so the message has to name both causes.
    auto plain = ln::crypto::aes256_gcm_decrypt(key, *nonce, *ciphertext);
    if (!plain) return failure("Неверный пароль или повреждённый сид");
    ln::SecureString phrase(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!utf8::is_valid(phrase.view())) return failure("Неверная кодировка сида");
    return phrase;
}

}  // namespace korvalt
