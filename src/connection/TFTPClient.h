// The TFTP client the Ethernet transport moves memory blocks with: one UDP socket, one transfer,
// lock-step 512-byte blocks in octet mode. It logs nothing; callers turn its bool into events.
#pragma once

#include <netinet/in.h>

#include <boost/container/deque.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "connection/TFTPPacket.h"
#include "platform/Socket.h"

namespace Nyx {

// Thrown by the client's constructor when it gets no socket; the memory-transfer thread catches
// it and reports the failure as an event.
class ETFTPSocketCreate : public std::exception {
  public:
    const char* what() const noexcept override;
};

class TFTPClient {
  public:
    // Results of ReceivePacket.
    enum Received : int {
        TimedOut = 0,
        WaitFailed = 1,
        EmptyDatagram = 2,
        ReceiveFailed = 3,
        PacketReceived = 4,
        // A datagram from an address or port other than the transfer's peer; it was answered with
        // ERROR 5 and left out of the transfer.
        Refused = 6,
    };

    static constexpr int DefaultTimeoutMs = 2000;
    static constexpr int DefaultResends = 1;

    // The server's address; its port is replaced by `port` (the unit listens on 69). The socket
    // comes from the platform registry's socket factory.
    TFTPClient(Ipv4Endpoint server, int port);
    TFTPClient(const sockaddr_in& server, int port);
    ~TFTPClient();
    TFTPClient(const TFTPClient&) = delete;
    TFTPClient& operator=(const TFTPClient&) = delete;

    // How long each packet is waited for, and how often the last packet is sent again when nothing
    // usable came back. Together they bound every step of a transfer.
    void SetTimeout(int timeoutMs, int resends);
    // Asked before every block: once it says stop, the transfer ends as failed (the server is
    // told with an ERROR), so that a closing connection does not wait for a long file.
    void SetStop(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Sends data (a positive multiple of 512 bytes; anything else is refused) as the named file.
    // True only when the server acknowledged every block.
    bool Put(const boost::container::deque<uint8_t>& data, const char* fileName);
    // Fetches the named file into buffer, which is emptied first; on failure it keeps the blocks
    // received so far. A file longer than maxBytes rounded up to whole blocks is refused with an
    // ERROR to the server and fails: what a unit streams never grows the buffer past what the
    // caller asked for.
    bool Get(const char* fileName, boost::container::deque<uint8_t>& buffer, std::size_t maxBytes);

    // One datagram to the transfer's peer; what the send call returned.
    int SendPacket(const TFTPPacket& packet);
    // The text's bytes, without the terminating NUL, as one datagram to the same peer; what the
    // send call returned (-1 for no text).
    int SendText(const char* text);
    // Waits up to timeoutMs for one datagram.
    int ReceivePacket(TFTPPacket& packet, int timeoutMs);

    // The last ERROR the peer sent (code and text), for a caller that wants to say why.
    int LastErrorCode() const { return lastErrorCode_; }
    const std::string& LastErrorText() const { return lastErrorText_; }

  private:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Arrived, TimedOut, Failed };

    // Waits for what awaitFn accepts; on each time-out sends last again, up to resends_ times.
    // Packets that do not count never extend a wait, so each step has a fixed bound.
    bool AwaitResending(const TFTPPacket& last,
                        Wait (TFTPClient::*awaitFn)(uint16_t, Clock::time_point), uint16_t block);
    bool SendAndAwait(const TFTPPacket& out,
                      Wait (TFTPClient::*awaitFn)(uint16_t, Clock::time_point), uint16_t block);
    Wait WaitForAck(uint16_t block, Clock::time_point deadline);
    Wait WaitForPacket(uint16_t block, Clock::time_point deadline);
    void ErrorReceived(const TFTPPacket& packet);
    void Refuse(Ipv4Endpoint to);
    // True, after telling the server, when the transfer is to stop here.
    bool Stopping();

    Ipv4Endpoint server_;
    std::unique_ptr<ISocket> socket_;
    // The server answers from a port of its own (the transfer id); it is fixed by the first reply
    // from the server's address and every other source is refused from then on.
    bool transferIdFixed_ = false;
    TFTPPacket received_;
    int timeoutMs_ = DefaultTimeoutMs;
    int resends_ = DefaultResends;
    int lastErrorCode_ = -1;
    std::string lastErrorText_;
    std::function<bool()> stop_;
};

}  // namespace Nyx
