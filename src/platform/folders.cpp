/*
 * Finds the per-user base folders for data and configuration without creating them. On Windows
 * both come from the same known folder. Elsewhere the path is built from the home folder, and
 * outside macOS an XDG variable is tried before that. An empty result means that no absolute
 * starting path was found.
 */
#include "platform/folders.hpp"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace korvalt::platform {

namespace {

#ifdef _WIN32
std::optional<std::filesystem::path> local_app_data() {
    PWSTR raw = nullptr;
    // The API asks the caller to free the buffer whether or not the call succeeded; freeing null
    // does nothing.
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw) != S_OK) {
        CoTaskMemFree(raw);
        return std::nullopt;
    }
    std::filesystem::path path(raw);
    CoTaskMemFree(raw);
    return path;
}
#else
// Takes HOME first and falls back to the user database entry for the current user id. Both count
// only when absolute, so the result does not depend on the working directory.
std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

//! An XDG base-directory variable: only an absolute path counts, as the XDG rules say.
std::optional<std::filesystem::path> xdg_folder(const char* variable) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
    return std::nullopt;
}
#endif

}  // namespace

std::optional<std::filesystem::path> user_data_folder() {
#if defined(_WIN32)
    return local_app_data();
#elif defined(__APPLE__)
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
#else
    // The variable's value is used as it is, with nothing appended. XDG_DATA_HOME=/srv/d gives
    // /srv/d; a relative value such as "d" is ignored, and HOME=/home/u then gives
    // /home/u/.local/share.
    if (auto xdg = xdg_folder("XDG_DATA_HOME")) return xdg;
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
#endif
}

std::optional<std::filesystem::path> user_config_folder() {
#if defined(_WIN32)
    return local_app_data();
#elif defined(__APPLE__)
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / "Library" / "Preferences";
#else
    if (auto xdg = xdg_folder("XDG_CONFIG_HOME")) return xdg;
    auto home = home_folder();
    if (!home) return std::nullopt;
    return *home / ".config";
#endif
}

}  // namespace korvalt::platform
