#include "KeyWait.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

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
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) return ReadOneByte(fd);
    TerminalModeGuard guard(fd, saved);
    return ReadOneByte(fd);
}

}  // namespace Nyx
