// Removing the wallet from the data directory: the sealed seed "seed.json", the settings
// "config.json" and the node's store "node", all or none.
#pragma once

#include "common/error.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvalt::ui {

inline constexpr std::array<std::string_view, 3> WALLET_DATA_ENTRIES = {"seed.json", "config.json", "node"};

//! Moves the three entries aside first and restores them if any move fails, so a failure
//! leaves the wallet as it was; only then deletes them. Missing entries are skipped. Nothing
//! else in the data directory is touched. Error: "Не удалось удалить данные кошелька".
Result<void> wipe_wallet_data(const std::filesystem::path& data_dir);

//! The same with the move step given, so tests can make a move fail part-way.
using MoveEntry = void (*)(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
Result<void> wipe_wallet_data(const std::filesystem::path& data_dir, MoveEntry move);

}  // namespace korvalt::ui
