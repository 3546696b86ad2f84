// The unitsim program, as the demo runs it: started in a unit namespace, it says READY once it
// listens, is found and identified by the kit, and logs the requests it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "EthernetWorld.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;

// A child process whose standard output we read; killed and reaped when it goes.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        // Built before the fork: the child of a threaded process may only exec.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // Reads output until a line containing `text` arrives; false after the time-out.
    bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t nl; (nl = text_.find('\n')) != std::string::npos;) {
                const std::string line = text_.substr(0, nl);
                text_.erase(0, nl + 1);
                if (line.find(text) != std::string::npos) return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || out_ < 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

class EthProgram : public EthernetWorld {};

TEST_F(EthProgram, ServesAChosenModelAndLogsRequests) {
    const char* mode = std::getenv("NYX_NETNS_MODE");
    std::vector<std::string> args;
    if (mode != nullptr && std::string(mode) == "netns") {
        const auto units = Words(std::getenv("NYX_NETNS_UNITS"));
        args = {"ip", "netns", "exec", units.at(0)};
    }
    for (const char* a : {NYX_UNITSIM, "--model", "NyxS", "--serial", "Prog1", "--address"})
        args.emplace_back(a);
    args.push_back(Address(0));
    Program unitsim(args);
    ASSERT_TRUE(unitsim.WaitForLine("READY", 5s));

    const auto systems = cm->Discover(TrackedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].GetPort(), "Prog1:" + Address(0));
    EXPECT_EQ(systems[0].GetController().GetModel(), "NyxS");
    EXPECT_TRUE(unitsim.WaitForLine("request 0: fc 17 R addr 0x0000 len 2", 3s));
    // The kit's closing request, last.
    EXPECT_TRUE(unitsim.WaitForLine("fc 25 W addr 0x0000 len 4 data 00 00 00 00", 3s));
}

}  // namespace
}  // namespace Nyx::Testing
