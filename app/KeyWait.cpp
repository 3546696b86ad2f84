#include "KeyWait.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace Nyx {

namespace {

// Restores the terminal settings it was given on every way out of the wait.
class TerminalModeGuard {
  public:
    TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    ~TerminalModeGuard() {
        // TCSANOW: a key typed after the wait must not be dropped by a flush.
        while (::tcsetattr(fd_, TCSANOW, &saved_) != 0 && errno == EINTR) {
        }
    }
    TerminalModeGuard(const TerminalModeGuard&) = delete;
    TerminalModeGuard& operator=(const TerminalModeGuard&) = delete;

  private:
    int fd_;
    termios saved_;
};

// The terminal to put back when a signal ends the process during the wait. A handler may only
// touch what is safe there: plain flags and tcsetattr.
volatile std::sig_atomic_t gRestoreFd = -1;
termios gRestoreMode{};

constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RestoreAndEnd(int signal) {
    const int fd = gRestoreFd;
    if (fd >= 0) ::tcsetattr(fd, TCSANOW, &gRestoreMode);
    // Then end as the signal would have: its default action, raised again.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Puts the terminal back before a signal whose default action ends the process can do so, for
// the time of the wait; the handlers found before are restored after it.
class EndingSignalGuard {
  public:
    EndingSignalGuard(int fd, const termios& saved) {
        gRestoreMode = saved;
        gRestoreFd = fd;
        struct sigaction action {};
        action.sa_handler = RestoreAndEnd;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            installed_[i] = ::sigaction(kEndingSignals[i], nullptr, &previous_[i]) == 0 &&
                            previous_[i].sa_handler == SIG_DFL &&
                            ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
        }
    }
    ~EndingSignalGuard() {
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            if (installed_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
        gRestoreFd = -1;
    }
    EndingSignalGuard(const EndingSignalGuard&) = delete;
    EndingSignalGuard& operator=(const EndingSignalGuard&) = delete;

  private:
    // A handler the program installed itself is left alone: it decides what the signal does.
    std::array<struct sigaction, 3> previous_{};
    std::array<bool, 3> installed_{};
};

KeyWaitResult ReadOneByte(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return KeyWaitResult::Error;
        }
        if ((p.revents & POLLNVAL) != 0) return KeyWaitResult::Error;
        // POLLHUP alone can still come with unread bytes; the read below tells which.
        unsigned char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n == 1) return KeyWaitResult::Key;
        if (n == 0) return KeyWaitResult::EndOfInput;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // A terminal whose other side has gone answers reads with EIO: its input has ended.
        if (errno == EIO) return KeyWaitResult::EndOfInput;
        return KeyWaitResult::Error;
    }
}

}  // namespace

KeyWaitResult WaitForKey(int fd) {
    // poll() skips negative descriptors and would wait for ever.
    if (fd < 0) return KeyWaitResult::Error;
    termios saved{};
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved) != 0) return ReadOneByte(fd);

    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Installed before the mode changes and removed after it is back, so that no ending signal
    // finds the terminal changed without a way to put it back.
    EndingSignalGuard signals(fd, saved);
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return ReadOneByte(fd);
    TerminalModeGuard guard(fd, saved);
    return ReadOneByte(fd);
}

}  // namespace Nyx
