// Runs one of the tests' Electrum scripts under Debian's Python (where python3-electrum lives) and
// reads back the "NAME VALUE" lines it prints; a "SKIP reason" line, or an interpreter this program
// cannot start, marks the run as skipped.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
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

//! Everything `command` prints, or nothing when the shell cannot start it.
inline std::optional<std::string> output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer{};
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) output += buffer.data();
    return output;
}

//! Why the interpreter cannot run here, or nothing when it answers. The test is whether it runs,
//! not whether its path exists: a Windows build under Wine sees /usr/bin/python3 through the Z:
//! drive, but its shell (cmd.exe) cannot start a Linux program.
inline std::string interpreter_unavailable() {
    const std::string probe = std::string(ELECTRUM_PYTHON) + " -c \"print('ready')\" 2>&1";
    auto answer = output_of(probe);
    if (!answer) return "cannot start " + probe;
    while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
    if (*answer == "ready") return "";
    return std::string(ELECTRUM_PYTHON) + " does not run here: " + *answer;
}

//! `script` is relative to the project folder; `arguments` go to the shell as they are, so the
//! caller passes only texts that need no quoting or quotes them itself.
inline ElectrumRun run_electrum_script(std::string_view script, const std::string& arguments) {
    ElectrumRun run;
    run.skip_reason = interpreter_unavailable();
    if (!run.skip_reason.empty()) return run;
    const std::string command = std::string(ELECTRUM_PYTHON) + " '" + LN_PROJECT_DIR + "/" + std::string(script) +
                                "' " + arguments + " 2>&1";
    const auto output = output_of(command);
    if (!output) {
        run.skip_reason = "cannot start " + command;
        return run;
    }
    run.output = *output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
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
