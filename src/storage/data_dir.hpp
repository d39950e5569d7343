// The per-user folder that holds config.json, seed.json and the node's store.
#pragma once

#include "common/error.hpp"

#include <filesystem>

namespace korvalt {

inline constexpr const char* DATA_DIR_NAME = "KorvaltWallet";

//! The user's data folder + "KorvaltWallet", created with any missing parents.
//! Errors: "Не найдена директория данных", "Не удалось создать директорию кошелька" (cause chained).
Result<std::filesystem::path> resolve_data_dir();

//! The same for a given base folder (the part that does not ask the system).
Result<std::filesystem::path> create_data_dir_in(const std::filesystem::path& base);

}  // namespace korvalt
