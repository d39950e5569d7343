/*
 * Reads whole files under a size cap and replaces whole files through a temporary one. A write
 * puts the bytes in the temporary file, flushes them, closes it and renames it over the target, in
 * that order, so the target's name does not point at half-written content. There is one writer for
 * Windows and one for POSIX; both turn system error codes into text and remove the temporary file
 * when a step fails.
 */
#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvalt::platform {

namespace {
std::string errno_text(int code) { return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")"; }
}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::error_code ec;
    // On POSIX systems a stream may open a directory without complaint and fail only on reading,
    // so this case is answered before opening.
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(errno_text(EISDIR));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno != 0 ? errno : ENOENT));
    // Read in chunks rather than by the reported size: devices and pipes report none.
    std::string out;
    char chunk[16384];
    // The last, partly filled read sets the end and fail flags but still reports its count, so its
    // bytes are appended before the loop ends.
    while (in) {
        in.read(chunk, sizeof chunk);
        const auto got = static_cast<std::size_t>(in.gcount());
        // The output never exceeds the cap, so the subtraction cannot wrap. With a cap of 20000,
        // the first 16384 bytes leave room for 3616, and a second chunk of 3617 is refused.
        if (got > max_bytes - out.size())
            return std::unexpected("file too large (more than " + std::to_string(max_bytes) + " bytes)");
        out.append(chunk, got);
    }
    // Reaching the end also sets the fail flag; only the bad flag tells a real read error.
    if (in.bad()) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
    return out;
}

#ifdef _WIN32

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       FileAccess) {
    std::filesystem::path temp = target;
    temp += L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(std::system_category().message(GetLastError()));
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    // Saved before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    // The handle must be closed by now: it was opened without sharing, so the move would otherwise
    // be refused.
    if (!ok || !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ok ? GetLastError() : error;
        DeleteFileW(temp.c_str());
        return std::unexpected(std::system_category().message(code));
    }
    return {};
}

#else

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       FileAccess access) {
    std::string temp = target.string() + ".tmp-XXXXXX";
    // Replaces the X's inside the string itself, so the later unlink and rename calls use the real
    // name. Lying beside the target keeps the rename within one folder.
    const int fd = mkstemp(temp.data());  // created with mode 0600
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto give_up = [&](int code) -> std::expected<void, std::string> {
        close(fd);
        unlink(temp.c_str());
        return std::unexpected(errno_text(code));
    };
    if (access == FileAccess::Shared && fchmod(fd, 0644) != 0) return give_up(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only a part: if 4 of 10 bytes go out, the next round offers the
        // remaining 6 from offset 4. An interrupted call is simply repeated.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return give_up(errno);
    // Does not go through give_up, which would close the descriptor a second time. The code is
    // saved first because unlink may change errno.
    if (close(fd) != 0) {
        const int code = errno;
        unlink(temp.c_str());
        return std::unexpected(errno_text(code));
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const int code = errno;
        unlink(temp.c_str());
        return std::unexpected(errno_text(code));
    }
    // Make the rename itself durable.
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    // The new content is in place by now, so a folder that cannot be opened or synced does not
    // make the write fail.
    if (const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY); dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
    }
    return {};
}

#endif

}  // namespace korvalt::platform
