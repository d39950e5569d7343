// The state of the onboarding and unlock cards. The phrase, the backup answers and the
// passwords live in strings that wipe their memory.
#pragma once

#include "lightning/secure_memory.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvalt::app {

enum class OnboardingStep { Welcome, ShowPhrase, CheckBackup, ImportPhrase, SetPassword, Ready };

struct OnboardingState {
    ln::SecureString phrase;  // generated words joined by single spaces, or the trimmed import
    bool use_24_words = false;
    std::array<std::size_t, 3> check_positions{};
    std::array<ln::SecureString, 3> check_inputs;
    ln::SecureString import_text;
    ln::SecureString password;
    ln::SecureString password_repeat;
    std::optional<std::string> error;
    ln::SecureString unlock_password;
};

//! Every answer is non-empty after trimming whitespace.
bool backup_filled(const std::array<ln::SecureString, 3>& inputs);

//! Each trimmed answer equals the phrase's word at its position, ASCII letters compared without
//! regard to case; a position past the phrase's end is wrong.
bool backup_correct(std::string_view phrase, const std::array<std::size_t, 3>& positions,
                    const std::array<ln::SecureString, 3>& inputs);

//! Equal byte lengths and every byte equal after folding ASCII capitals.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

//! The whitespace-separated words of a text.
std::size_t count_words(std::string_view text);

}  // namespace korvalt::app
