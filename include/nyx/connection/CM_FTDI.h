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
/// read (function code 21). A transfer ends with `MessageEvent::TransferComplete` and the bytes
/// moved; one that stops short (a block not answered in good order, a short upload block, a
/// disconnect) raises `MessageEvent::TransferError` first.
///
/// The device access comes from the platform registry as it stands when the module is made.
class NYX_API CM_FTDI : public CM_Common {
  public:
    /// Time-outs: send 50 ms, receive 5000 ms, free 30000 ms.
    CM_FTDI();
    /// Closes an open connection first.
    ~CM_FTDI() override;

    const std::string& Ident() const override;
    /// The port mask is not used. Nothing is found while the connection is open.
    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override;
    /// Also ends a running memory transfer at its next block.
    void Disconnect() override;
    /// The discovery time-out is not used.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;

    /// Sends the buffer, padded in place with zeros to whole 64-byte blocks (an empty buffer
    /// becomes one block). False, without an event, on a closed connection or an address that is
    /// not a multiple of 8; false with `MessageEvent::TransferBusy` while a transfer runs. The
    /// address, the index and the id do not reach the unit.
    bool MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address, int index,
                        const boost::uuids::uuid& id) override;
    /// Selects the image at the index and reads `length` bytes of it into the buffer (emptied
    /// first). False on a closed connection, a negative length, or when the image-table read is
    /// not answered; busy as for downloads.
    bool MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address, int length,
                      int index, const boost::uuids::uuid& id) override;

    /// Serial-number prefixes of the bridges that carry units.
    static const std::vector<std::string>& AcceptedPrefixes();
    static bool IsAcceptedSerialNumber(const std::string& serialNumber);

  protected:
    bool OpenLink(const std::string& port) override;
    void CloseLink() override;
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    void StartLinkThreads() override;
    void StopLinkThreads() override;
    std::chrono::milliseconds DisconnectStep() const override;

  private:
    void MemoryTransferWorker();
    void InterruptWorker();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
