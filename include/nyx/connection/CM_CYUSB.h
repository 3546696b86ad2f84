// The connection module for units attached through the USB bridge with bulk and interrupt
// endpoints.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/CM_Common.h"

namespace Nyx {

/// Cypress USB transport ("CM_USBSS"). A unit presents bulk endpoints 0x01 (out) and 0x81 (in)
/// for the request and reply frames, 0x02 and 0x82 for memory transfers, and interrupt endpoint
/// 0x83 for its interrupt reports (a unit without it connects, and reports nothing).
///
/// Every request gets its own read of the reply, posted on 0x81 before the request is written,
/// and the bytes of that read go to the request's message alone. A request whose write fails or
/// times out has its read cancelled, so that later replies are not shifted onto the wrong
/// messages; after a write that timed out 76 zero bytes follow on 0x01, so that the unit finds
/// the start of the next request again.
///
/// Discovery opens each device with the registry's ids, picks the first alternate setting with
/// the four bulk endpoints and asks the unit for its name (function code 19, register 0, 16
/// bytes). A unit's port string is its name followed by ":USB"; a second unit with the same
/// name in one discovery gets ":USB#2", the next ":USB#3". `Connect` opens only port strings of
/// the last discovery (running one first when there has been none).
///
/// A memory transfer is announced with one request per MiB (function code 20, a write of the
/// chunk's length and address; ADDR 0 for a download, 1 for an upload) and then streamed over
/// the memory endpoints. Lengths are rounded up to whole KiB; a download pads the caller's buffer
/// in place with zeros; addresses must be multiples of 8 and an upload's length not negative.
/// A transfer that stops short raises `MessageEvent::TransferError`, then
/// `MessageEvent::TransferComplete` with the bytes that moved.
///
/// The device access comes from the platform registry as it stands when the module is made.
class NYX_API CM_CYUSB : public CM_Common {
  public:
    /// Time-outs: send 500 ms, receive 10000 ms, free 30000 ms.
    CM_CYUSB();
    /// Closes an open connection first.
    ~CM_CYUSB() override;

    /// "CM_USBSS".
    const std::string& Ident() const override;
    /// The port mask is not used. Nothing is found while the connection is open.
    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override;
    /// Runs a discovery first when none has run yet; otherwise as `CM_Common::Connect`.
    void Connect(const std::string& port) override;
    /// The discovery time-out is not used.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;
    /// True while open on a device that has the interrupt endpoint.
    bool HasInterruptPath() const override;

    /// 1: this link moves memory on its own endpoints.
    int MemoryTransferQuery() override;

    /// Reply reads kept posted while the connection is open, whether or not a request waits.
    static constexpr std::size_t PostedReplyReads = 2;

  protected:
    /// Opens the device the port string named at the last discovery (resetting it once when it
    /// will not open), selects its alternate setting and takes the four bulk endpoints and the
    /// interrupt endpoint when present; false, the device closed again, without all four.
    bool OpenLink(const std::string& port) override;
    /// Cancels the reply reads still posted and closes the device.
    void CloseLink() override;
    /// Writes the frame padded with zeros to whole 32-bit words; one not written in three
    /// quarters of the time-out is cancelled and followed by 76 zeros, so that the unit finds
    /// the next frame. The whole write, cancellation and zeros included, keeps within the
    /// time-out: zeros the device does not take by then are dropped.
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    /// Not used: replies come through the reply reads of `ReceiverWorker`.
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    /// Start and join the thread reading the interrupt endpoint.
    void StartLinkThreads() override;
    void StopLinkThreads() override;
    /// 25 ms.
    std::chrono::milliseconds DisconnectStep() const override;
    /// Keeps `PostedReplyReads` reply reads posted while open and hands each completed one's
    /// bytes to the parser, in the order they were posted: one byte stream, as on the other
    /// transports.
    void ReceiverWorker() override;
    /// 1 KiB.
    int TransferBlockSize() const override;
    /// Refuses an address that is not a multiple of 8, a negative upload length and a length
    /// beyond the largest transfer; rounds an upload's length up to whole KiB.
    bool CheckTransfer(MemoryTransfer& transfer) override;
    /// Announces each chunk and streams it over the memory endpoints (see above).
    bool MoveMemory(MemoryTransfer& transfer, int& moved) override;
    /// Aborts the memory endpoints' transfers, so that `Disconnect` does not wait out a step.
    void InterruptMemoryMove() override;

  private:
    /// Reads the interrupt endpoint while open and queues each report it gives.
    void InterruptWorker();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
