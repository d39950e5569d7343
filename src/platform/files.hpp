// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvalt::platform {

//! Our own files (settings, sealed seed, window geometry) are a few kilobytes; the cap keeps a
//! damaged or planted file (gigabytes, a link to /dev/zero) from eating all memory.
inline constexpr std::size_t MAX_READ_FILE_BYTES = 1 << 20;

//! Reads the whole file, refusing one longer than `max_bytes`. The error is the system's
//! reason as text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = MAX_READ_FILE_BYTES);

enum class FileAccess { Shared, OwnerOnly };

//! Writes `bytes` to a new temporary file beside `target`, flushes it to disk and renames it
//! over `target`, so readers and crashes see either the old or the new content, never a part.
//! OwnerOnly files are created readable and writable by their owner alone (POSIX).
//! The error is the system's reason as text; the temporary file is removed on failure.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       FileAccess access);

}  // namespace korvalt::platform
