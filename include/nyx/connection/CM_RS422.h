// The connection module for units on a serial RS-422 line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/CM_Common.h"

namespace Nyx {

/// RS-422 transport ("CM_SERIAL"): one unit at a time on a serial port, 115200 baud 8N1 raw.
///
/// Discovery opens every port of the host's port list (or only those of the port mask), asks
/// whatever answers for its name (function code 19, register 0, 16 bytes) and identifies it; the
/// port string of a unit is its name, ":" and the port's device path ("NYX01:/dev/ttyUSB0").
/// `Connect` looks the part before the first ":" up among the ports of the last discovery
/// (running one first when there has been none), and otherwise opens the device path after the
/// first ":".
///
/// Memory moves as ordinary request/reply exchanges of one 64-byte block each (function code 18,
/// the block number in ADDR and CONTEXT); an upload first selects its image with an image-table
/// read (function code 21), and is refused (`MemoryUpload` false, one log line, no block read)
/// when the unit refuses, flags or does not answer that read. Downloads are padded to whole blocks and need an address that is a
/// multiple of 8; the address, the index and the id do not reach the unit with the blocks. A
/// transfer that stops short raises `MessageEvent::TransferError` before
/// `MessageEvent::TransferComplete`.
///
/// The sender's writes and the receiver's reads take turns on the port under the port lock (a
/// timed mutex, tried for 10 ms at a time). Lock order: memory-transfer lock, send lock, port
/// lock, message-list lock.
class NYX_API CM_RS422 : public CM_Common {
  public:
    /// Time-outs: send 1000 ms, receive 5000 ms, free 30000 ms. The port list comes from the
    /// platform registry as it stands now.
    CM_RS422();
    /// Closes an open connection first.
    ~CM_RS422() override;

    /// "CM_SERIAL".
    const std::string& Ident() const override;
    /// Forgets the last discovery and runs a new one over the masked ports (see above).
    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override;
    /// Runs a discovery first when none has run yet; otherwise as `CM_Common::Connect`.
    void Connect(const std::string& port) override;
    /// The discovery time-out is not used: a port answers within the receive time-out or not.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;

    /// True once reading the port has failed repeatedly on the open connection: nothing more is
    /// read, requests fail at once, and only a new Connect recovers.
    bool IsLinkFailed() const;

  protected:
    /// Opens the device path the port string resolves to (see above) and clears the failed mark.
    bool OpenLink(const std::string& port) override;
    /// Closes the port.
    void CloseLink() override;
    /// Writes the frame in steps, each under the port lock, until it has left or the time-out has
    /// passed; fails at once on a link marked failed.
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    /// Reads under the port lock, giving way to a waiting writer (0 then). Repeated read errors
    /// mark the link failed (the first is logged as a warning); a failed link reads nothing.
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    /// Start and join a thread that has nothing to read: the line has no interrupt path.
    void StartLinkThreads() override;
    void StopLinkThreads() override;
    /// 64 bytes; the checks and the moves of the block transfer described above.
    int TransferBlockSize() const override;
    bool CheckTransfer(MemoryTransfer& transfer) override;
    bool MoveMemory(MemoryTransfer& transfer, int& moved) override;

    /// Takes and releases the port as the sender and the receiver do for each of their turns,
    /// for a derived class that must keep the line to itself for a while.
    void LockPort();
    void UnlockPort();

  private:
    /// Returns at once.
    void InterruptWorker();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
