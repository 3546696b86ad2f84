#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Nyx {

namespace {

int PollFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        if (p.revents & events) return 1;
        // Hang-up or error without the wanted readiness.
        return -1;
    }
}

bool Configure(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return false;
    ::cfmakeraw(&tio);
    // cfmakeraw leaves input software flow control (IXOFF) alone; with it the line discipline
    // would swallow or inject 0x11 and 0x13, which are ordinary bytes in a frame.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads never block in the kernel; waiting is poll's job so that a read has a time-out.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0) return false;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    ::tcflush(fd, TCIOFLUSH);
    return true;
}

}  // namespace

std::unique_ptr<PosixSerialPort> PosixSerialPort::Open(const std::string& devicePath) {
    int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0 || !Configure(fd)) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<PosixSerialPort>(new PosixSerialPort(fd));
}

PosixSerialPort::PosixSerialPort(int fd) : fd_(fd) {}

PosixSerialPort::~PosixSerialPort() {
    Close();
}

long PosixSerialPort::Write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    if (size == 0) return 0;
    int ready = PollFor(fd_, POLLOUT, timeout);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    for (;;) {
        ssize_t n = ::write(fd_, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

long PosixSerialPort::Read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return -1;
    if (capacity == 0) return 0;
    int ready = PollFor(fd_, POLLIN, timeout);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, capacity);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        // Readable but nothing to read is end of file: the line was hung up.
        return -1;
    }
}

void PosixSerialPort::Close() {
    if (fd_ < 0) return;
    // The exclusive flag belongs to the tty, not to this descriptor: a pseudo-terminal whose
    // master stays open would refuse every later opener if it were left set.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

bool PosixSerialPort::IsOpen() const {
    return fd_ >= 0;
}

std::unique_ptr<ISerialPort> OpenSerialPort(const std::string& devicePath) {
    return PosixSerialPort::Open(devicePath);
}

}  // namespace Nyx
