// The node's diagnostic log: one line per event, with the UTC time, appended to node.log in
// the store's folder and started afresh (the old one kept as node.log.1) when it grows past a
// few megabytes. Thread-safe. Callers never pass secrets; peer texts arrive already made
// printable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>

namespace ln {

class NodeLog {
public:
    explicit NodeLog(std::filesystem::path file, std::uintmax_t max_bytes = 4 << 20);
    void write(std::string_view line);

private:
    void open();

    std::filesystem::path file_;
    std::uintmax_t max_bytes_;
    std::mutex mutex_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
};

}  // namespace ln
