// IPv4 sockets as the Ethernet transport uses them: discovery broadcasts, the message and
// interrupt connections to a unit, and TFTP transfers. The transport names only this interface;
// the Linux implementation is in LinuxSocket, and a test may install another factory in the
// platform registry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Nyx {

/// An IPv4 address and port, both in host byte order (10.77.0.1 is 0x0A4D0001).
struct Ipv4Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

enum class SocketKind { Datagram, Stream };

enum class ConnectResult { Connected, TimedOut, Failed };

/// One socket. Every call that fails leaves its system error code in `LastError`; waits return
/// 1 when the socket is ready (also on a hang-up or a pending error, which the next call then
/// reports), 0 on time-out and -1 on failure. Sends and receives never block: -1 with a code for
/// which `WouldBlock` holds means "not now".
class ISocket {
  public:
    virtual ~ISocket() = default;

    virtual int LastError() const = 0;

    virtual bool SetNonBlocking() = 0;
    virtual bool SetReuseAddress() = 0;
    virtual bool SetBroadcast() = 0;
    /// Stream only: small frames go out at once instead of waiting to be joined.
    virtual bool SetNoDelay() = 0;

    virtual bool Bind(Ipv4Endpoint local) = 0;
    virtual bool Listen() = 0;
    /// Starts a connection and waits at most `wait` for it to be made or refused.
    virtual ConnectResult Connect(Ipv4Endpoint peer, std::chrono::milliseconds wait) = 0;
    /// A connection waiting on a listening socket, already non-blocking; null when there is
    /// none or it failed (`LastError` tells which).
    virtual std::unique_ptr<ISocket> Accept(Ipv4Endpoint& peer) = 0;

    virtual int WaitReadable(std::chrono::milliseconds wait) = 0;
    virtual int WaitWritable(std::chrono::milliseconds wait) = 0;

    /// Bytes taken, or -1.
    virtual long Send(const void* data, std::size_t length) = 0;
    virtual long SendTo(const void* data, std::size_t length, Ipv4Endpoint to) = 0;
    /// Bytes read; 0 is an empty datagram, or on a stream the peer's close. -1 on failure.
    virtual long Receive(void* buffer, std::size_t capacity) = 0;
    virtual long ReceiveFrom(void* buffer, std::size_t capacity, Ipv4Endpoint& from) = 0;

    /// 0, or -1 when the system reported a failure (the descriptor is released either way).
    /// Closing twice is harmless.
    virtual int Close() = 0;
};

class ISocketFactory {
  public:
    virtual ~ISocketFactory() = default;
    /// A new socket, or null with the system's error code in `error`.
    virtual std::unique_ptr<ISocket> Open(SocketKind kind, int& error) = 0;
};

/// True for the codes that mean "try again" rather than a failure.
bool WouldBlock(int error);

}  // namespace Nyx
