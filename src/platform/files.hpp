// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalt::platform {

//! Reads the whole file. The error is the system's reason as text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

enum class FileAccess { Shared, OwnerOnly };

//! Writes `bytes` to a new temporary file beside `target`, flushes it to disk and renames it
//! over `target`, so readers and crashes see either the old or the new content, never a part.
//! OwnerOnly files are created readable and writable by their owner alone (POSIX).
//! The error is the system's reason as text; the temporary file is removed on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       FileAccess access);

}  // namespace korvalt::platform
