// The state every part of the connection's common base shares: its life and threads, its
// sending and its memory transfers each live in a file of their own and meet here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "connection/WriteHook.h"
#include "connection/exchange/EventRelay.h"
#include "connection/exchange/WorkerThread.h"
#include "nyx/connection/CM_Common.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace ConnectionThreads {

using namespace std::chrono_literals;

// Every worker wakes at least this often to see the connected flag.
constexpr auto kWorkerTurn = 100ms;

// The connection whose memory-transfer thread this is, if any: that thread cannot wait for its
// own transfer to end.
inline thread_local const void* memoryThreadOf = nullptr;

// The connection whose sender, receiver, parser or closing thread this is, if any. Handlers of
// message events run on the first three: a call from there must not wait for its own thread.
enum class Role { None, Sender, Receiver, Parser, Closer };
inline thread_local const void* connectionThreadOf = nullptr;
inline thread_local Role connectionThreadRole = Role::None;

inline void MarkThread(const void* connection, Role role) {
    connectionThreadOf = connection;
    connectionThreadRole = role;
}

inline bool IsThreadOf(const void* connection, Role role) {
    return connectionThreadOf == connection && connectionThreadRole == role;
}

}  // namespace ConnectionThreads

// What a connection shares with its threads and with the callers inside `SendMsgBlocking`, so
// that it may be destroyed from a handler on any of them: each holds it, and after every raise
// of a message event looks whether the connection went meanwhile, touching nothing of it if so.
struct ConnectionLife {
    std::atomic<bool> gone{false};
    std::mutex m;
    std::condition_variable cv;
    // Blocking callers inside the connection, outside the handlers they raise (guarded by m).
    // The connection's destruction waits for them; a caller's own handlers do not count, so
    // one of them may destroy the connection.
    int inside = 0;

    // False, counting nothing, once the connection has gone.
    bool Enter() {
        std::lock_guard<std::mutex> lk(m);
        if (gone) return false;
        ++inside;
        return true;
    }
    void Leave() {
        {
            std::lock_guard<std::mutex> lk(m);
            --inside;
        }
        cv.notify_all();
    }
    int Inside() {
        std::lock_guard<std::mutex> lk(m);
        return inside;
    }
    // From the connection's destruction: from here no caller enters; returns once those
    // inside have left.
    void End() {
        std::unique_lock<std::mutex> lk(m);
        gone = true;
        cv.wait(lk, [this] { return inside == 0; });
    }
};

struct CM_Common::Impl {
    MessageEventTrigger events;
    std::shared_ptr<ConnectionLife> life = std::make_shared<ConnectionLife>();
    std::atomic<bool> connected{false};
    // Set when Disconnect begins: callers' requests are refused from then on; in step what was
    // queued before is written, out of step it fails at once rather than wait behind markers,
    // and the closing request is written even then (no reply is taken before a marker's then,
    // so it cannot take another's), so that the unit hears it.
    std::atomic<bool> disconnecting{false};
    // The closing request, queued by Disconnect; set and reset under both the send and the
    // message-list lock, read under either.
    std::shared_ptr<Message> closingRequest;
    // The last write on the link timed out, and none has gone through since: the link is
    // stalled, and the closing request is not written (it would wait out the send time-out
    // too, for a unit that cannot take it).
    std::atomic<bool> writeStalled{false};
    // A worker thread of this connection has died: nothing more is sent, received or parsed
    // until the next Connect. Set under the send lock.
    std::atomic<bool> linkDead{false};
    std::atomic<std::chrono::milliseconds> sendTimeout{std::chrono::milliseconds(500)};
    std::atomic<std::chrono::milliseconds> receiveTimeout{std::chrono::milliseconds(5000)};
    std::atomic<std::chrono::milliseconds> freeTimeout{std::chrono::milliseconds(30000)};
    std::atomic<std::chrono::milliseconds> discoverTimeout{std::chrono::milliseconds(0)};
    // Bumped by every Connect, so that a blocking caller notices that its message belongs to a
    // connection that has gone, even when a new one is already open.
    std::atomic<uint64_t> generation{0};

    WorkerThread sender;
    std::deque<std::shared_ptr<Message>> sendQueue;
    std::mutex sendMutex;
    std::condition_variable sendCv;
    // Set while the sender waits for work (guarded by sendMutex): a request queued while it
    // drains is seen by its next look at the queue, so only a sleeping sender needs a wake-up.
    bool senderSleeping = false;
    // Held by the one thread that writes requests now, the sender or a blocking caller
    // (guarded by sendMutex). Requests are taken from the queue's front only by its holder, and
    // written with the send lock free, so that a caller queues a request without waiting for a
    // write; the order the queue accepted them in is the order they are written in.
    bool writing = false;
    // Takes and gives the token back, under sendMutex.
    void TakeWriting() {
        writing = true;
        TestHooks::writesUnderWay.fetch_add(1, std::memory_order_relaxed);
    }
    void GiveWriting() {
        writing = false;
        TestHooks::writesUnderWay.fetch_sub(1, std::memory_order_relaxed);
    }
    // Signalled when the writer gives the token back while the connection closes.
    std::condition_variable drainedCv;
    // The sender's scratch for joined writes, kept from one wake-up to the next.
    std::vector<std::shared_ptr<Message>> batch;
    std::vector<uint8_t> joined;

    WorkerThread receiver;
    std::deque<uint8_t> received;
    bool parserKick = false;  // guarded by receiveMutex
    // Signalled when the parser has taken the received bytes, for a receiver held back by
    // the bound.
    std::condition_variable receivedTaken;
    // The most bytes the parser has held unparsed at once since Connect.
    std::atomic<std::size_t> unparsedPeak{0};
    std::mutex receiveMutex;
    std::condition_variable receiveCv;

    WorkerThread parser;
    MessageList messages;
    std::mutex listMutex;
    // When the parser's next time-out pass runs at the latest (guarded by listMutex): a request
    // listed with an earlier deadline wakes it, so that no time-out waits for a turn.
    std::chrono::steady_clock::time_point parserPassAt =
        std::chrono::steady_clock::time_point::max();
    bool ParserPassLate() const {
        return std::chrono::steady_clock::now() + receiveTimeout.load() +
                   std::chrono::milliseconds(1) <
               parserPassAt;
    }
    // Under listMutex, before a write: fails what is past its time-out (its events go to
    // `events`, and `failed` is set) and says whether the replies are in step.
    bool MayWrite(bool& failed, std::vector<triggerEvents<int, int>>& events) {
        DeferredEvents found;
        const bool inStep = messages.MayWrite(receiveTimeout.load(), found);
        if (!found.ints.empty()) failed = true;
        events.insert(events.end(), found.ints.begin(), found.ints.end());
        return inStep;
    }
    // Signalled when listed messages reach a final status (and at disconnect), for the waits of
    // SendMsgBlocking and Disconnect.
    std::condition_variable listCv;
    // Signalled (under the message-list lock) when the replies come back in step, for a sender
    // that holds requests meanwhile.
    std::condition_variable holdCv;

    std::mutex interruptMutex;
    InterruptFramer interrupts;

    // The memory-transfer slot. The state is claimed (1 download, 2 upload) by the call that
    // is accepting a request and given back as soon as the transfer has ended, before its end
    // events are raised: no handler, however slow, holds up the next transfer. A supervisor of
    // the next transfer does not take this one's end for its own, since it asks
    // `HearsTransferEnd`, which tells it apart by when it subscribed. A request is installed
    // only while the connection is open and not closing, both tested under the same lock that
    // Disconnect takes to set the closing flag: none is ever left for a later connection to
    // carry out on a buffer its caller may have released.
    std::mutex transferMutex;
    std::condition_variable transferCv;
    int transferState = 0;                  // guarded by transferMutex
    std::optional<MemoryTransfer> pending;  // guarded by transferMutex
    // The caller's buffer of the accepted transfer, from acceptance until the slot is free.
    const boost::container::deque<uint8_t>* inUse = nullptr;  // guarded by transferMutex
    // The transfer has ended and the slot is about to be given back.
    bool ending = false;  // guarded by transferMutex
    // Transfers accepted so far; the one in the slot is the last of them.
    uint64_t transferSerial = 0;  // guarded by transferMutex
    // How each buffer's last transfer stands, for its caller's `AwaitTransferEnd`.
    struct BufferTransfer {
        uint64_t started = 0;
        uint64_t ended = 0;
        TransferEnd end;
        int awaited = 0;  // callers in AwaitTransferEnd: their end is kept for them
    };
    std::map<const void*, BufferTransfer> ledger;  // guarded by transferMutex
    // The transfers accepted when each handler of the end events subscribed: it hears only the
    // ends of later ones.
    std::map<const IEventHandler*, uint64_t> endStamps;  // guarded by transferMutex
    // The transfer whose end events the relay is raising.
    std::atomic<uint64_t> raisingSerial{0};
    // Raises the end events in order, so that the memory-transfer thread never waits for a
    // handler. Created with the first transfer; stopped first in the destructor.
    std::unique_ptr<EventRelay> endEvents;  // created under transferMutex
    std::atomic<bool> transferStopping{false};
    // Its caller gave the running transfer up: the engine stops at its next step.
    std::atomic<bool> transferCancelled{false};
    WorkerThread memoryWorker;

    std::array<WorkerThread*, 4> Workers() { return {&sender, &receiver, &parser, &memoryWorker}; }
    // The worker of `connection` the calling thread is, if any.
    WorkerThread* OwnWorker(const void* connection) {
        using namespace ConnectionThreads;
        if (memoryThreadOf == connection) return &memoryWorker;
        if (connectionThreadOf != connection) return nullptr;
        switch (connectionThreadRole) {
            case Role::Sender:
                return &sender;
            case Role::Receiver:
                return &receiver;
            case Role::Parser:
                return &parser;
            default:
                return nullptr;
        }
    }

    // Serialises Connect and Disconnect; no worker takes it.
    std::mutex lifecycleMutex;
    // The port string of the unit the connection is open to (last opened, or being identified
    // by discovery). Read by callers on any thread, so it has a lock of its own.
    mutable std::mutex unitMutex;
    std::string openUnit;
    // The transport is being destroyed: a Connect from a handler still running (an end
    // handler the destruction waits for) would start threads that outlive it, and a
    // Disconnect from one would start a closer.
    std::atomic<bool> retired{false};

    // Closes the connection for a Disconnect called on one of its own threads, which cannot
    // join itself. Guarded by closerMutex; joined by the next Connect or Disconnect from
    // elsewhere, and by the destructor.
    std::mutex closerMutex;
    std::thread closer;
    bool closing = false;
};

}  // namespace Nyx
