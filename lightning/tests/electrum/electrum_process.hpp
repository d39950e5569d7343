// Debian's Electrum daemon as a child process of the test: started in the foreground (so the test
// holds its pid and never leaves it behind), its output kept in a file for failure messages.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ln::test {

inline constexpr const char* ELECTRUM_INTERPRETER = "/usr/bin/python3";
inline constexpr const char* ELECTRUM_PROGRAM = "/usr/lib/python3/dist-packages/electrum/electrum";

class ElectrumProcess {
public:
    //! Runs `electrum --regtest -D folder daemon` with standard output and error into `output`.
    ElectrumProcess(const std::filesystem::path& folder, const std::filesystem::path& output) {
        std::vector<std::string> args = {ELECTRUM_INTERPRETER, "-P",    ELECTRUM_PROGRAM, "--regtest", "-D",
                                         folder.string(),      "daemon"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string output_path = output.string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot fork for the Electrum daemon");
        if (pid_ == 0) {
            // A test killed by its time limit takes the daemon with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(126);
            const int null_in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null_in < 0 || out < 0) ::_exit(126);
            ::dup2(null_in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execv(ELECTRUM_INTERPRETER, argv.data());
            ::_exit(127);
        }
    }
    ~ElectrumProcess() { kill(); }
    ElectrumProcess(const ElectrumProcess&) = delete;
    ElectrumProcess& operator=(const ElectrumProcess&) = delete;

    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

    //! Waits up to `limit` for the daemon to end by itself (after its `stop` command); true if it did.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        for (auto until = std::chrono::steady_clock::now() + limit;
             std::chrono::steady_clock::now() < until;) {
            if (!running()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !running();
    }

    void kill() {
        if (!running()) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace ln::test
