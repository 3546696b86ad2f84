#pragma once
// The unit's side of TFTP (octet mode, 512-byte blocks): one transfer at a time on a socket of
// its own, as the protocol asks, with bounded waits so that a vanished host ends the transfer.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "unitsim/Codec.h"
#include "unitsim/Fd.h"

namespace Nyx::Sim {

struct TftpRequest {
    bool write = false;  // WRQ; else RRQ
    std::string file;
    std::string mode;
    bool octet = false;
};

// False for anything but a well-formed RRQ or WRQ (file name and mode, each NUL-terminated).
bool ParseTftpRequest(const uint8_t* data, std::size_t size, TftpRequest& request);

class TftpSession {
  public:
    struct Limits {
        std::chrono::milliseconds timeout{1000};
        int retries = 3;
        std::size_t maxFileSize = 16u << 20;
        // A slow unit: each received block is acknowledged this much later.
        std::chrono::milliseconds blockDelay{0};
        // Called for each block received, before it is acknowledged.
        std::function<void()> onBlock;
    };

    // Opens the transfer's socket on the unit's address (network order) and a port of the
    // system's choosing; `stop` ends a transfer early.
    TftpSession(uint32_t unitAddress, const sockaddr_in& client, Limits limits,
                const std::atomic<bool>& stop);

    // WRQ: acknowledges the request and every block; true once the short last block arrived.
    // `whole` sees the file before the last block is acknowledged, so that the unit holds it by
    // the time the host learns that it was taken.
    bool Receive(Bytes& data, const std::function<void(const Bytes&)>& whole);
    // RRQ: sends the file block by block, each after the client's ACK of the one before.
    bool Send(const Bytes& data);
    void SendError(uint16_t code, const std::string& text);

  private:
    enum class Got { Packet, TimedOut, Failed };
    Got Await(Bytes& packet);
    bool SendPacket(const Bytes& packet);

    Fd socket_;
    sockaddr_in client_;
    Limits limits_;
    const std::atomic<bool>& stop_;
};

}  // namespace Nyx::Sim
