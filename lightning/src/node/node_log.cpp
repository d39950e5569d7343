/*
 * Appends time-stamped lines to one file under a lock and flushes each, counting the bytes itself
 * so that a full file is noticed without asking the file system on every write.
 */
#include "node/node_log.hpp"

#include <chrono>
#include <ctime>

namespace ln {

NodeLog::NodeLog(std::filesystem::path file, std::uintmax_t max_bytes)
    : file_(std::move(file)), max_bytes_(max_bytes) {
    open();
}

void NodeLog::open() {
    std::error_code ignored;
    size_ = std::filesystem::exists(file_, ignored) ? std::filesystem::file_size(file_, ignored) : 0;
    out_.open(file_, std::ios::app);
}

void NodeLog::write(std::string_view line) {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);

    std::lock_guard lock(mutex_);
    // The check comes before the write, so a file can pass the limit by its last line. If the
    // rename fails, open() finds the same full file and the next write tries again.
    if (size_ >= max_bytes_) {
        out_.close();
        std::error_code ignored;
        std::filesystem::rename(file_, std::filesystem::path(file_) += ".1", ignored);
        open();
    }
    if (!out_) return;  // a log that cannot be written must not stop the node
    out_ << stamp << line << '\n';
    out_.flush();
    size_ += std::string_view(stamp).size() + line.size() + 1;
}

}  // namespace ln
