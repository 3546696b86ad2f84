/*
 * Wraps one owned IPv4 descriptor per socket object, made either by the factory or by accepting a
 * connection. Results pass through small helpers that copy errno into error_ when a call fails;
 * success leaves the older value there, so LastError means something only right after a failure.
 * Sends and receives do not block, so callers wait with the poll-based methods first or try again
 * when WouldBlock accepts the error.
 */
#include "platform/LinuxSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace Nyx {

namespace {

using Clock = std::chrono::steady_clock;

// Endpoints are held in host byte order, and the kernel wants address and port in network order,
// so both are swapped here and swapped back in FromSockaddr.
sockaddr_in ToSockaddr(Ipv4Endpoint e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e.address);
    a.sin_port = htons(e.port);
    return a;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& a) {
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

class LinuxSocket : public ISocket {
  public:
    explicit LinuxSocket(int fd) : fd_(fd) {}
    ~LinuxSocket() override { Close(); }
    LinuxSocket(const LinuxSocket&) = delete;
    LinuxSocket& operator=(const LinuxSocket&) = delete;

    int LastError() const override { return error_; }

    bool SetNonBlocking() override {
        // The current flags are read first because F_SETFL replaces the whole set; writing
        // O_NONBLOCK alone would drop the others.
        const int flags = ::fcntl(fd_, F_GETFL);
        return Check(flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0);
    }
    bool SetReuseAddress() override { return SetOption(SOL_SOCKET, SO_REUSEADDR); }
    bool SetBroadcast() override { return SetOption(SOL_SOCKET, SO_BROADCAST); }
    bool SetNoDelay() override { return SetOption(IPPROTO_TCP, TCP_NODELAY); }

    bool Bind(Ipv4Endpoint local) override {
        const sockaddr_in a = ToSockaddr(local);
        return Check(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0);
    }

    bool Listen() override { return Check(::listen(fd_, SOMAXCONN) == 0); }

    // The wait applies only when connect returns before the handshake is finished, so the socket
    // has to be non-blocking for it to bound the call. EINTR is handled like EINPROGRESS because
    // an interrupted connect carries on in the background.
    ConnectResult Connect(Ipv4Endpoint peer, std::chrono::milliseconds wait) override {
        const sockaddr_in a = ToSockaddr(peer);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            return ConnectResult::Connected;
        if (errno != EINPROGRESS && errno != EINTR) {
            error_ = errno;
            return ConnectResult::Failed;
        }
        const int ready = WaitWritable(wait);
        if (ready <= 0) {
            // A poll that runs out of time sets no errno, so the code is supplied here; a negative
            // result has already been stored by Poll.
            if (ready == 0) error_ = ETIMEDOUT;
            return ConnectResult::TimedOut;
        }
        // A refused or unreachable connection also shows as writable; only the pending error
        // tells it from an established one.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
        if (pending != 0) {
            error_ = pending;
            return ConnectResult::Failed;
        }
        return ConnectResult::Connected;
    }

    std::unique_ptr<ISocket> Accept(Ipv4Endpoint& peer) override {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const int fd =
            ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            error_ = errno;
            return nullptr;
        }
        peer = FromSockaddr(a);
        return std::make_unique<LinuxSocket>(fd);
    }

    int WaitReadable(std::chrono::milliseconds wait) override { return Poll(POLLIN, wait); }
    int WaitWritable(std::chrono::milliseconds wait) override { return Poll(POLLOUT, wait); }

    long Send(const void* data, std::size_t length) override {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. The count may be smaller than the length asked for.
        return Io(::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
    }

    long SendTo(const void* data, std::size_t length, Ipv4Endpoint to) override {
        const sockaddr_in a = ToSockaddr(to);
        return Io(::sendto(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&a), sizeof a));
    }

    long Receive(void* buffer, std::size_t capacity) override {
        // On a stream, 0 means the peer has finished sending; -1 with a WouldBlock error means
        // nothing has arrived yet.
        return Io(::recv(fd_, buffer, capacity, MSG_DONTWAIT));
    }

    long ReceiveFrom(void* buffer, std::size_t capacity, Ipv4Endpoint& from) override {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const ssize_t n = ::recvfrom(fd_, buffer, capacity, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&a), &length);
        if (n >= 0) from = FromSockaddr(a);
        return Io(n);
    }

    int Close() override {
        if (fd_ < 0) return 0;
        const int r = ::close(fd_);
        // Cleared even when close fails, since Linux has released the number by then and a second
        // close could hit a descriptor opened elsewhere. Later calls, including the destructor's,
        // then return 0.
        fd_ = -1;
        if (r != 0) error_ = errno;
        return r == 0 ? 0 : -1;
    }

  private:
    bool Check(bool ok) {
        if (!ok) error_ = errno;
        return ok;
    }

    bool SetOption(int level, int name) {
        const int on = 1;
        return Check(::setsockopt(fd_, level, name, &on, sizeof on) == 0);
    }

    long Io(ssize_t n) {
        if (n < 0) error_ = errno;
        return static_cast<long>(n);
    }

    int Poll(short events, std::chrono::milliseconds wait) {
        pollfd p{fd_, events, 0};
        // A fixed deadline keeps signals from stretching the wait: interrupted 30 ms into a 100 ms
        // wait, the next poll gets about 70 ms. Clamping at zero matters because poll takes a
        // negative timeout as endless.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - Clock::now(), Clock::duration::zero()));
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) error_ = errno;
            if (r <= 0) return r;
            // Hang-up and error count as ready, so that the caller goes on to the read, write or
            // SO_ERROR query that reveals the cause.
            return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
        }
    }

    int fd_ = -1;
    int error_ = 0;
};

}  // namespace

// EINTR is included because an interrupted call, like one that found no data or space, can simply
// be repeated.
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

std::unique_ptr<ISocket> LinuxSocketFactory::Open(SocketKind kind, int& error) {
    const int type = kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<LinuxSocket>(fd);
}

}  // namespace Nyx
