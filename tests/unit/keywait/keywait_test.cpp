// The console's key wait on a pseudo-terminal and on pipes.
#include "KeyWait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace Nyx {
namespace {

using namespace std::chrono_literals;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A terminal in its usual line mode with echo, as a shell leaves it.
class KeyWaitTerminal : public ::testing::Test {
  protected:
    void SetUp() override {
        int m = -1, s = -1;
        ASSERT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        master.fd = m;
        slave.fd = s;
        ASSERT_EQ(::tcgetattr(slave.fd, &before), 0);
        before.c_lflag |= ICANON | ECHO | ISIG;
        ASSERT_EQ(::tcsetattr(slave.fd, TCSANOW, &before), 0);
        ASSERT_EQ(::tcgetattr(slave.fd, &before), 0);
    }

    // Runs `act` once the wait has taken the terminal out of line mode, recording the mode it
    // saw; gives up after a few seconds so that a broken wait fails instead of hanging.
    std::thread WhenWaiting(std::function<void()> act) {
        return std::thread([this, act] {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            termios t{};
            while (std::chrono::steady_clock::now() < deadline) {
                if (::tcgetattr(slave.fd, &t) == 0 && (t.c_lflag & ICANON) == 0) {
                    during = t.c_lflag;
                    sawWait = true;
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
            act();
        });
    }

    void ExpectRestored() {
        termios after{};
        ASSERT_EQ(::tcgetattr(slave.fd, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }

    Fd master;
    Fd slave;
    termios before{};
    std::atomic<bool> sawWait{false};
    std::atomic<tcflag_t> during{0};
};

TEST_F(KeyWaitTerminal, OneKeyEndsTheWaitWithoutEchoAndTheModeIsRestored) {
    std::thread t = WhenWaiting([this] { ASSERT_EQ(::write(master.fd, "k", 1), 1); });
    EXPECT_EQ(WaitForKey(slave.fd), KeyWaitResult::Key);
    t.join();
    ASSERT_TRUE(sawWait);
    EXPECT_EQ(during & (ICANON | ECHO | ISIG), 0u);
    ExpectRestored();
    // Nothing was echoed back to the terminal's user.
    ::fcntl(master.fd, F_SETFL, O_NONBLOCK);
    char c;
    EXPECT_EQ(::read(master.fd, &c, 1), -1);
}

TEST_F(KeyWaitTerminal, HangUpEndsTheWaitAsEndOfInput) {
    std::thread t = WhenWaiting([this] { master.Close(); });
    // The terminal is gone with its settings; only the end of the wait is left to see.
    EXPECT_EQ(WaitForKey(slave.fd), KeyWaitResult::EndOfInput);
    t.join();
    ASSERT_TRUE(sawWait);
}

// A signal that ends the program during the wait leaves the terminal as it found it.
class KeyWaitEndingSignal : public KeyWaitTerminal, public ::testing::WithParamInterface<int> {};

TEST_P(KeyWaitEndingSignal, RestoresTheTerminalThenEndsAsTheSignalWould) {
#if defined(__SANITIZE_THREAD__)
    // A child forked from a ThreadSanitizer process cannot be relied on to run signal handlers.
    GTEST_SKIP() << "fork and signals under ThreadSanitizer";
#endif
    const int signal = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit noCore{0, 0};  // SIGQUIT would leave a core file behind
        ::setrlimit(RLIMIT_CORE, &noCore);
        WaitForKey(slave.fd);
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    termios t{};
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
        waiting = ::tcgetattr(slave.fd, &t) == 0 && (t.c_lflag & ICANON) == 0;
        if (!waiting) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(waiting);
    ASSERT_EQ(::kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal);
    ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyWaitEndingSignal, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM  ? "Term"
                                                : info.param == SIGHUP ? "HangUp"
                                                                       : "Quit");
                         });

struct PipeCase {
    const char* name;
    std::string written;
    bool closed;
    KeyWaitResult result;
    std::string left;  // what a later read still finds
};

void PrintTo(const PipeCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyWaitPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(KeyWaitPipe, ReadsOneByteOrSeesTheEnd) {
    const PipeCase& c = GetParam();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    Fd r(p[0]), w(p[1]);
    ASSERT_EQ(::write(w.fd, c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    if (c.closed) w.Close();
    EXPECT_EQ(WaitForKey(r.fd), c.result);
    w.Close();
    std::string rest(16, '\0');
    const ssize_t n = ::read(r.fd, rest.data(), rest.size());
    rest.resize(n > 0 ? n : 0);
    EXPECT_EQ(rest, c.left);
}

const PipeCase kPipes[] = {
    {"OneOfTwoBytes", "ab", false, KeyWaitResult::Key, "b"},
    {"LastByteThenEnd", "x", true, KeyWaitResult::Key, ""},
    {"EmptyAndEnded", "", true, KeyWaitResult::EndOfInput, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyWaitPipe, ::testing::ValuesIn(kPipes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyWait, DescriptorsThatCannotBeWaitedOnFail) {
    EXPECT_EQ(WaitForKey(-1), KeyWaitResult::Error);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    ::close(p[1]);
    EXPECT_EQ(WaitForKey(p[0]), KeyWaitResult::Error);
}

}  // namespace
}  // namespace Nyx
