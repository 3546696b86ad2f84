// The connection module for units attached by USB through an FTDI bridge.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/CM_Common.h"

namespace Nyx {

/// FTDI USB transport ("CM_USBLITE"): the bridge's byte stream carries the request and reply
/// frames; the link has no path for unit interrupts.
///
/// Discovery lists the bridges of the host and accepts those whose serial number begins with
/// "Nyx" or "Zorp" (the description is not looked at); a bridge that another program holds open
/// is passed over. A unit's port string is its bridge's serial number, and only serial numbers
/// that pass the same test are ever opened.
///
/// Memory moves as ordinary request/reply exchanges of one 64-byte block each (function code 18,
/// the block number in ADDR and CONTEXT); an upload first selects its image with an image-table
/// read (function code 21), and is refused (`MemoryUpload` false, one log line, no block read)
/// when the unit refuses, flags or does not answer that read. Downloads are padded to whole blocks and need an address that is a
/// multiple of 8; the address, the index and the id do not reach the unit with the blocks. A
/// transfer that stops short (a block not answered in good order, a short upload block, a
/// disconnect) raises `MessageEvent::TransferError` before `MessageEvent::TransferComplete`.
///
/// The device access comes from the platform registry as it stands when the module is made.
class NYX_API CM_FTDI : public CM_Common {
  public:
    /// Time-outs: send 50 ms, receive 5000 ms, free 30000 ms.
    CM_FTDI();
    /// Closes an open connection first.
    ~CM_FTDI() override;

    /// "CM_USBLITE".
    const std::string& Ident() const override;
    /// The port mask is not used. Nothing is found while the connection is open.
    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override;
    /// The discovery time-out is not used.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;

    /// Serial-number prefixes of the bridges that carry units.
    static const std::vector<std::string>& AcceptedPrefixes();
    /// Whether the serial number begins with one of `AcceptedPrefixes`.
    static bool IsAcceptedSerialNumber(const std::string& serialNumber);

  protected:
    /// Opens the bridge of that serial number (an accepted one only), purges both of its queues
    /// and sets its latency timer to 2 ms.
    bool OpenLink(const std::string& port) override;
    /// Closes the bridge.
    void CloseLink() override;
    /// Writes until the whole frame has left; after the time-out it writes 73 zero bytes, one at a
    /// time, so that the unit finds the start of the next request, and reports the time-out.
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    /// What the bridge has queued, waiting up to `wait` when nothing is; -1 when it fails.
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    /// Start and join a thread that has nothing to read: the link has no interrupt path.
    void StartLinkThreads() override;
    void StopLinkThreads() override;
    /// 25 ms.
    std::chrono::milliseconds DisconnectStep() const override;
    /// 64 bytes.
    int TransferBlockSize() const override;
    /// The block checks, including the upload's image-table read (see above).
    bool CheckTransfer(MemoryTransfer& transfer) override;
    /// Exchanges the blocks one request at a time (see above).
    bool MoveMemory(MemoryTransfer& transfer, int& moved) override;

  private:
    /// Returns at once.
    void InterruptWorker();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
