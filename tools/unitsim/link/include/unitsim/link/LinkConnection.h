#pragma once
// A connection of the kit over the simulated unit's in-process link. It meets the transport
// contract of the common base the way the real transports do: a byte stream for requests and
// replies, a separate stream for the unit's interrupt reports, and the serial links' memory
// path of 64-byte blocks, which the unit writes into and reads from its one controller memory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "nyx/connection/CM_Common.h"
#include "unitsim/LinkFront.h"

namespace Nyx::Sim {

class LinkConnection : public Nyx::CM_Common {
  public:
    // Borrows the front, which must outlive the connection. Time-outs start at the settings
    // file's defaults (send 500, receive 5000, free 30000 ms); tests shorten them.
    explicit LinkConnection(LinkFront& front);
    ~LinkConnection() override;

    const std::string& Ident() const override;
    // The link has no way to enumerate units: a test connects to its front directly.
    std::vector<Nyx::NyxSystem> Discover(const Nyx::TrackedList<std::string>& portMask) override;

    // Forces a send failure on every write from now on (a refused link), or the send time-out
    // (a write that does not complete while stalled; one under way when the stall ends goes
    // through), to exercise the senders' failure paths.
    void FailWrites(bool fail) { failWrites_ = fail; }
    void StallWrites(bool stall);
    // The next write throws, as a link's code may on a fault nobody foresaw.
    void ThrowOnNextWrite() { throwOnWrite_ = true; }
    // Calls of the link's write so far (a joined write counts once).
    long Writes() const { return writes_; }
    using CM_Common::ListedMessages;
    using CM_Common::UnparsedBytesBound;
    using CM_Common::UnparsedBytesPeak;
    // Whether the link reports an interrupt path while open (it has one unless told not to),
    // so that operations can be tested on both kinds of link.
    void SetInterruptPath(bool available) { interruptPath_ = available; }
    bool HasInterruptPath() const override { return IsOpen() && interruptPath_; }
    // Whether the link has its memory path (it has unless told not to), so that the common
    // base's refusal of transfers can be tested too. Takes effect at the next Connect.
    void SetMemoryPath(bool available) { memoryPath_ = available; }
    // Subscriptions to the connection's message events in force now, whoever made them: an
    // operation's owner leaves the connection as it found it by the time its destructor
    // returns, on whichever thread that runs.
    std::size_t Subscriptions() const;
    void MessageEventSubscribe(int messageEvent, Nyx::IEventHandler* handler) override;
    void MessageEventUnsubscribe(int messageEvent, Nyx::IEventHandler* handler) override;

  protected:
    bool OpenLink(const std::string& port) override;
    void CloseLink() override;
    WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                          std::chrono::milliseconds timeout) override;
    bool JoinsWrites() const override { return true; }
    WriteResult WriteLinkJoined(const std::vector<uint8_t>& frames,
                                std::chrono::milliseconds timeout, std::size_t& written) override;
    int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) override;
    void StartLinkThreads() override;
    void StopLinkThreads() override;
    std::chrono::milliseconds DisconnectStep() const override;
    int TransferBlockSize() const override;
    bool CheckTransfer(MemoryTransfer& transfer) override;
    bool MoveMemory(MemoryTransfer& transfer, int& moved) override;

  private:
    void InterruptWorker();

    LinkFront& front_;
    std::string ident_ = "CM_LINK";
    KitEnds ends_;
    std::thread interrupt_;
    std::atomic<bool> failWrites_{false};
    std::mutex stallMutex_;
    std::condition_variable stallCv_;
    bool stallWrites_ = false;  // guarded by stallMutex_
    std::atomic<bool> throwOnWrite_{false};
    std::atomic<long> writes_{0};
    std::atomic<bool> interruptPath_{true};
    std::atomic<bool> memoryPath_{true};
    // What memoryPath_ said at Connect: the memory-transfer thread runs only with a path.
    std::atomic<bool> memoryPathOpen_{false};
    // A handler subscribed twice to one event is called twice; one unsubscription ends both.
    mutable std::mutex subscriptionsMutex_;
    std::map<std::pair<int, const Nyx::IEventHandler*>, std::size_t> subscriptions_;
};

}  // namespace Nyx::Sim
