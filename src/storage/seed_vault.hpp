// The password-sealed seed phrase in "seed.json": PBKDF2-HMAC-SHA-256 (100 000 rounds) derives
// an AES-256-GCM key from the password; salt, nonce and ciphertext-with-tag are stored as hex.
#pragma once

#include "common/error.hpp"
#include "lightning/secure_memory.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace korvalt {

inline constexpr std::string_view SEED_FILE_NAME = "seed.json";
inline constexpr std::uint32_t SEED_KEY_ROUNDS = 100000;

//! The content of seed.json: three hex members in this order.
struct EncryptedSeed {
    std::string salt;
    std::string nonce;
    std::string ciphertext;

    std::string to_json_text() const;
    //! Same reading rules as the settings file; the error is the reader's own text.
    static std::expected<EncryptedSeed, std::string> from_json_text(std::string_view text);
};

//! PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes, 100 000 rounds, 32 bytes.
ln::SecureBytes derive_seed_key(std::string_view password, std::span<const std::uint8_t> salt);

struct SeedVault {
    //! Whether anything at all is named seed.json in the data directory.
    static bool exists(const std::filesystem::path& data_dir);

    //! Encrypts the phrase under the password and replaces seed.json atomically (owner-only).
    static Result<void> seal(const std::filesystem::path& data_dir, std::string_view phrase, std::string_view password);

    //! Decrypts seed.json. Headlines: "Файл сида не найден", the JSON or hex reader's text,
    //! "Повреждённый файл сида: неверная длина nonce", "Неверный пароль или повреждённый сид",
    //! "Неверная кодировка сида".
    static Result<ln::SecureString> open(const std::filesystem::path& data_dir, std::string_view password);
};

}  // namespace korvalt
