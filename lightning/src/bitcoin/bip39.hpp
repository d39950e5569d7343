// BIP-39 mnemonic phrases (English word list only): generation, validation, entropy and seed.
#pragma once

#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ln::bip39 {

//! Splits text at every run of whitespace (ASCII and Unicode White_Space), dropping empty pieces.
std::vector<std::string_view> split_words(std::string_view text);


//! Index of `word` in the English list, or -1. Matching is byte for byte (case-sensitive).
int word_index(std::string_view word);

//! The phrase (words joined by single spaces) for 16, 20, 24, 28 or 32 bytes of entropy.
Result<SecureString> mnemonic_from_entropy(std::span<const std::uint8_t> entropy);

//! Parses a phrase (words separated by any whitespace) back to its entropy. Errors:
//! "mnemonic has an invalid word count: N. Word count must be 12, 15, 18, 21, or 24",
//! "mnemonic contains an unknown word (word I)", "the mnemonic has an invalid checksum".
Result<SecureBytes> mnemonic_to_entropy(std::string_view phrase);

//! The 64-byte BIP-39 seed: PBKDF2-HMAC-SHA-512, 2048 rounds, salt "mnemonic" + passphrase.
//! The phrase is normalised to single spaces between words; both texts are taken as given
//! (English phrases and ASCII passphrases are already in NFKD form).
SecureBytes mnemonic_to_seed(std::string_view phrase, std::string_view passphrase);

//! A new phrase of 12 or 24 words with entropy straight from the operating system.
Result<SecureString> generate_mnemonic(std::size_t word_count);

//! Validates a typed phrase; the error is "Invalid mnemonic: " followed by the parse error.
Result<void> check_mnemonic(std::string_view typed);

//! Three distinct positions in [0, word_count), uniformly chosen by a Fisher–Yates shuffle
//! driven by the secure generator. `word_count` must be at least 3.
std::array<std::size_t, 3> pick_check_positions(std::size_t word_count);

}  // namespace ln::bip39
