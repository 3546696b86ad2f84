// The connection module for units on the host's IPv4 networks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/CM_Common.h"

namespace Nyx {

/// Ethernet transport ("CM_ETH"). Units are found by a UDP broadcast on every usable interface
/// (port 28243 to 28242) and answer with their serial number, MAC and requested address; the
/// port string of a unit is "serial:address". Requests and replies travel over a TCP connection
/// to the unit's port 28244; the unit opens a second connection back to the host's port 28245
/// for its interrupt reports; memory blocks move as TFTP files named by the item's UUID. A
/// download is padded in place to whole 512-byte blocks and an upload fetches the whole file;
/// address, length and index do not reach the unit.
///
/// `Connect` looks the serial number up among the units of the last discovery (running one first
/// when there has been none) and fails when no unit carries it. `Discover` refuses while a
/// connection is open: it connects to every unit it finds, which would end that connection.
class NYX_API CM_ENET : public CM_Common {
  public:
    /// Time-outs: send 500 ms, receive 10000 ms, free 30000 ms, discovery 1000 ms.
    CM_ENET();
    /// Closes an open connection first.
    ~CM_ENET() override;

    /// "CM_ETH".
    const std::string& Ident() const override;
    /// As IConnectionManager::Discover, on every usable IPv4 interface, or, when the port mask
    /// is not empty, only on the interfaces whose own address (dotted-decimal) it lists; the
    /// mask is kept for the discoveries `Connect` runs. Returns nothing (and logs an error)
    /// while a connection is open.
    std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) override;
    /// Opens the message connection to the unit whose serial number starts the port string;
    /// when two units answered with it, the address after the ":" picks one. Does nothing when
    /// already open; test `IsOpen` for the outcome.
    void Connect(const std::string& port) override;
    /// As IConnectionManager::Disconnect; also closes both TCP connections.
    void Disconnect() override;
    /// As IConnectionManager::SetTimeouts; the discovery time-out bounds the wait for answers
    /// to the broadcast (a negative one counts as 0).
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;
    /// True while open once the unit's interrupt connection was accepted, until it closes.
    bool HasInterruptPath() const override;

    /// UDP port of the unit's TFTP server (69). A simulated unit may serve another.
    void SetTransferPort(int port);

    /// The system's text for a socket error code; `LastError` stands for the calling thread's
    /// last error. The code in decimal when the system has no text.
    static constexpr int LastError = 2147483647;
    /// See `LastError` above.
    static std::string SocketErrorText(int code);

  protected:
    /// Connects to the unit of the port string (see `Connect`), then waits a while for the
    /// unit's interrupt connection (accepted only from the unit's address; without it the link
    /// opens without interrupts). False, logged, when no unit of the last discovery carries the
    /// serial number or the message connection cannot be made.
    bool OpenLink(const std::string& port) override;
    /// "serial:address" of the unit reached, whichever of the two forms `Connect` was given.
    std::string OpenedUnit(const std::string& port) const override;
    /// The serial numbers are equal, and the addresses too when `port` carries one.
    bool SameUnit(const std::string& port, const std::string& open) const override;
    /// Closes the message and interrupt connections.
    void CloseLink() override;
    /// As `WriteLinkJoined` with one frame; the message id is not used.
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    /// The message connection is a TCP stream: queued requests leave in one send.
    bool JoinsWrites() const override { return true; }
    /// As CM_Common::WriteLinkJoined; once the unit has closed the connection every write fails
    /// quietly (the message status tells it).
    WriteResult WriteLinkJoined(const std::vector<uint8_t>& frames,
                                std::chrono::milliseconds timeout, std::size_t& written) override;
    /// As CM_Common::ReadLink; once the unit has closed the connection it returns 0 after
    /// waiting, until `Disconnect`.
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    /// Starts the thread that receives the unit's interrupt reports.
    void StartLinkThreads() override;
    /// Joins the interrupt thread.
    void StopLinkThreads() override;
    /// 512, the TFTP block size.
    int TransferBlockSize() const override;
    /// A file transfer ends on a short block: any length arrives unpadded.
    int MemoryTransferUnit() const override;
    /// Accepts every transfer; an upload's negative length is taken as 0 (the unit sends the
    /// whole file whatever the length asked).
    bool CheckTransfer(MemoryTransfer& transfer) override;
    /// Moves the buffer as a TFTP file named by the transfer's UUID in hexadecimal: a download
    /// writes it, an upload reads it. False, logged, when the transfer fails or is stopped.
    bool MoveMemory(MemoryTransfer& transfer, int& moved) override;

  private:
    void InterruptWorker();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
