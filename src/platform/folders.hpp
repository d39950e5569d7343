// The operating system's per-user folders.
#pragma once

#include <filesystem>
#include <optional>

namespace korvalt::platform {

//! The per-user folder for application data: Local AppData on Windows, $XDG_DATA_HOME or
//! ~/.local/share on Linux, ~/Library/Application Support on macOS. Empty when the system
//! cannot name one.
std::optional<std::filesystem::path> user_data_folder();

//! The per-user folder for small configuration files (window geometry): Local AppData on
//! Windows, $XDG_CONFIG_HOME or ~/.config on Linux, ~/Library/Preferences on macOS.
std::optional<std::filesystem::path> user_config_folder();

}  // namespace korvalt::platform
