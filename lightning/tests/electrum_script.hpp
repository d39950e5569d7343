// Runs one of the tests' Electrum scripts under Debian's Python (where python3-electrum lives) and
// reads back the "NAME VALUE" lines it prints; a "SKIP reason" line, or no such interpreter, marks
// the run as skipped.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ln::test {

inline constexpr const char* ELECTRUM_PYTHON = "/usr/bin/python3";

struct ElectrumRun {
    std::string skip_reason;  // set when Electrum is not available
    std::map<std::string, std::string> values;
    std::string output;  // everything printed, for failure messages
};

//! `script` is relative to the project folder; `arguments` go to the shell as they are, so the
//! caller passes only texts that need no quoting or quotes them itself.
inline ElectrumRun run_electrum_script(std::string_view script, const std::string& arguments) {
    ElectrumRun run;
    if (!std::filesystem::exists(ELECTRUM_PYTHON)) {
        run.skip_reason = std::string(ELECTRUM_PYTHON) + " does not exist";
        return run;
    }
    const std::string command = std::string(ELECTRUM_PYTHON) + " '" + LN_PROJECT_DIR + "/" + std::string(script) +
                                "' " + arguments + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        run.skip_reason = "cannot start " + command;
        return run;
    }
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        std::string line(buffer.data());
        run.output += line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.starts_with("SKIP ")) run.skip_reason = line.substr(5);
        const auto space = line.find(' ');
        if (space != std::string::npos) run.values[line.substr(0, space)] = line.substr(space + 1);
    }
    return run;
}

//! As above, each argument in single quotes (texts without quotes of their own).
inline ElectrumRun run_electrum_script(std::string_view script, const std::vector<std::string>& arguments) {
    std::string joined;
    for (const auto& argument : arguments) joined += " '" + argument + "'";
    return run_electrum_script(script, joined);
}

}  // namespace ln::test
