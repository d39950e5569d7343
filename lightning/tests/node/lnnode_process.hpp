// lnnode as a child process with its standard input and output on pipes, for the tests that
// drive whole nodes (and kill them).
#pragma once

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ln::test {

class LnNodeProcess {
public:
    explicit LnNodeProcess(std::vector<std::string> args) {
        // Writing to a process that died (the crash tests kill it) must fail the write, not end
        // the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            args.insert(args.begin(), LNNODE_PATH);
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(LNNODE_PATH, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~LnNodeProcess() {
        if (to_ != nullptr) std::fclose(to_);
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0 && exit_code_ < 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    using Json = nlohmann::json;

    Json read() {
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
        return Json::parse(line);  // a line that is not one JSON object fails the test
    }
    Json ask(const std::string& command) {
        std::fputs((command + "\n").c_str(), to_);
        std::fflush(to_);
        return read();
    }
    //! The answer, or nothing when the process ended instead of answering.
    std::optional<Json> ask_unless_gone(const std::string& command) {
        std::fputs((command + "\n").c_str(), to_);
        std::fflush(to_);
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
        if (line.empty()) return std::nullopt;
        return Json::parse(line);
    }
    //! Freezes the process (SIGSTOP) or lets it go on (SIGCONT): its connections stay open, it
    //! just answers nothing meanwhile.
    void freeze(bool frozen) { ::kill(pid_, frozen ? SIGSTOP : SIGCONT); }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return exit_code_;
    }

private:
    pid_t pid_ = -1;
    int exit_code_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

}  // namespace ln::test
