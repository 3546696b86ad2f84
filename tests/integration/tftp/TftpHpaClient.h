// The tftp-hpa client, run once against a server on loopback: what the benchmarks compare the
// kit's own TFTP client with.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace NyxTest {

inline constexpr const char* kTftpHpa = "/usr/bin/tftp";

/// Runs `tftp 127.0.0.1 PORT -m binary -c COMMAND LOCAL REMOTE` (command "put" or "get") and
/// returns its elapsed time in seconds, or a negative value when it could not be started.
inline double RunTftpHpa(uint16_t port, const std::string& command, const std::string& local,
                         const std::string& remote) {
    std::vector<std::string> args = {"tftp", "127.0.0.1", std::to_string(port), "-m", "binary",
                                     "-c",   command,     local,                remote};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kTftpHpa, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace NyxTest
