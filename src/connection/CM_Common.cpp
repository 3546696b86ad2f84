#include "nyx/connection/CM_Common.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iomanip>
#include <ios>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <thread>
#include <utility>

#include "connection/ConnectionOpenings.h"
#include "connection/InterruptMaskClaims.h"
#include "connection/MessageList.h"
#include "connection/ParserHold.h"
#include "connection/ReplyFeeder.h"
#include "connection/exchange/EventRelay.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every worker wakes at least this often to see the connected flag.
constexpr auto kWorkerTurn = 100ms;
// How long past the receive time-out (at least) a blocking caller waits for the parser to end
// its message before it takes the parser for held up.
constexpr auto kParserGrace = 1000ms;
// Ends of transfers kept for callers that have not collected them; beyond this, the ends
// nobody waits for (a caller that never asks) are dropped.
constexpr std::size_t kKeptEnds = 64;

// The connection whose memory-transfer thread this is, if any: that thread cannot wait for its
// own transfer to end.
thread_local const void* memoryThreadOf = nullptr;

// The connection whose sender, receiver, parser or closing thread this is, if any. Handlers of
// message events run on the first three: a call from there must not wait for its own thread.
enum class Role { None, Sender, Receiver, Parser, Closer };
thread_local const void* connectionThreadOf = nullptr;
thread_local Role connectionThreadRole = Role::None;

void MarkThread(const void* connection, Role role) {
    connectionThreadOf = connection;
    connectionThreadRole = role;
}

bool IsThreadOf(const void* connection, Role role) {
    return connectionThreadOf == connection && connectionThreadRole == role;
}

}  // namespace

bool RefusedOnReadingThread(const IConnectionManager* connection, const char* operation) {
    if (!OnReadingThread(connection)) return false;
    LogNoThrow([operation] {
        NYX_LOG(error) << operation << ": not started, " << kReadingThreadRefusal
                       << " (a handler of its replies or interrupts), which would wait for itself";
    });
    return true;
}

namespace {

// The most received bytes waiting for the parser: a receiver that finds them there waits for
// the parser to take them rather than read on, so a unit that floods the link is held back by
// the link instead of growing the process.
constexpr std::size_t kReceivedBound = 64 * 1024;
// The most the default receiver reads at once.
constexpr std::size_t kReadChunk = 4096;

bool IsFinal(Message::Status s) {
    switch (s) {
        case Message::SEND_ERROR:
        case Message::TIMEOUT_ON_SEND:
        case Message::RX_OK:
        case Message::CANCELLED:
        case Message::TIMEOUT_ON_RXCV:
        case Message::RX_ERROR_VALID:
        case Message::RX_ERROR_INVALID:
        case Message::PROCESSED_INTERRUPT:
            return true;
        default:
            return false;
    }
}

// Frames joined into one write, at most: enough to spare most writes on a busy link, little
// enough that one write stays short next to the send time-out on a slow one.
constexpr std::size_t kJoinedFrames = 64;
constexpr std::size_t kJoinedBytes = 4096;

// The most a reply to this request can take on the wire: its header and CRC, and the bytes the
// request reads (LEN) or writes (a reply echoes no more than that).
std::size_t ReplyBudget(const std::vector<uint8_t>& frame) {
    constexpr std::size_t kReplyFraming = 11;
    return kReplyFraming + (static_cast<std::size_t>(frame[3]) | (std::size_t{frame[4]} << 8));
}

// Takes the requests at the front of the queue that one joined write can carry; stops before a
// request that cannot be framed, which is refused on its own. A fast unit answers a joined
// write's first requests before the write returns and lists them, and the parser keeps only
// `StrayBytes::kHeldBytes` for requests not yet listed: a batch carries no more requests than
// their replies fit in that, so no reply is dropped for coming early.
void TakeBatch(std::queue<std::shared_ptr<Message>>& queue,
               std::vector<std::shared_ptr<Message>>& batch) {
    std::size_t bytes = 0;
    std::size_t replies = 0;
    while (!queue.empty() && batch.size() < kJoinedFrames) {
        const auto& frame = queue.front()->GetFrameBytes();
        const std::size_t n = frame.size();
        if (n == 0) break;
        const std::size_t reply = ReplyBudget(frame);
        if (!batch.empty() &&
            (bytes + n > kJoinedBytes || replies + reply > StrayBytes::kHeldBytes))
            break;
        bytes += n;
        replies += reply;
        batch.push_back(std::move(queue.front()));
        queue.pop();
    }
}

}  // namespace

struct CM_Common::Impl {
    MessageEventTrigger events;
    std::atomic<bool> connected{false};
    // Set by Disconnect before its closing request: what is still queued is written even out
    // of step. Out of step no reply is taken before a marker's, so those requests can only
    // fail or, behind a marker, get their own replies; the unit hears the closing request.
    std::atomic<bool> closingWrites{false};
    // A worker thread of this connection has died: nothing more is sent, received or parsed
    // until the next Connect. Set under the send lock.
    std::atomic<bool> linkDead{false};
    std::atomic<std::chrono::milliseconds> sendTimeout{500ms};
    std::atomic<std::chrono::milliseconds> receiveTimeout{5000ms};
    std::atomic<std::chrono::milliseconds> freeTimeout{30000ms};
    std::atomic<std::chrono::milliseconds> discoverTimeout{0ms};
    // Bumped by every Connect, so that a blocking caller notices that its message belongs to a
    // connection that has gone, even when a new one is already open.
    std::atomic<uint64_t> generation{0};

    std::thread sender;
    std::queue<std::shared_ptr<Message>> sendQueue;
    std::mutex sendMutex;
    std::condition_variable sendCv;
    // Set while the sender waits for work (guarded by sendMutex): a request queued while it
    // drains is seen by its next look at the queue, so only a sleeping sender needs a wake-up.
    bool senderSleeping = false;
    // The sender's scratch for joined writes, kept from one wake-up to the next.
    std::vector<std::shared_ptr<Message>> batch;
    std::vector<uint8_t> joined;

    std::thread receiver;
    std::deque<uint8_t> received;
    bool parserKick = false;  // guarded by receiveMutex
    // Signalled when the parser has taken the received bytes, for a receiver held back by
    // the bound.
    std::condition_variable receivedTaken;
    // The most bytes the parser has held unparsed at once since Connect.
    std::atomic<std::size_t> unparsedPeak{0};
    std::mutex receiveMutex;
    std::condition_variable receiveCv;

    std::thread parser;
    MessageList messages;
    std::mutex listMutex;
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
    std::thread memoryWorker;

    // Serialises Connect and Disconnect; no worker takes it.
    std::mutex lifecycleMutex;

    // Closes the connection for a Disconnect called on one of its own threads, which cannot
    // join itself. Guarded by closerMutex; joined by the next Connect or Disconnect from
    // elsewhere, and by the destructor.
    std::mutex closerMutex;
    std::thread closer;
    bool closing = false;
};

CM_Common::CM_Common() : p_(std::make_unique<Impl>()) {}

CM_Common::~CM_Common() {
    // Queued end events name this connection as their sender: none is raised once it goes.
    std::unique_ptr<EventRelay> endEvents;
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        endEvents = std::move(p_->endEvents);
    }
    if (endEvents) endEvents->Stop();
    JoinCloser();
    // The transport's destructor has disconnected. Should it not have, at least stop the common
    // threads rather than let a joinable std::thread end the process.
    p_->connected = false;
    p_->transferStopping = true;
    p_->sendCv.notify_all();
    p_->receiveCv.notify_all();
    p_->transferCv.notify_all();
    for (std::thread* t : {&p_->sender, &p_->receiver, &p_->parser, &p_->memoryWorker}) {
        if (t->joinable()) t->join();
    }
    ConnectionOpenings::Forget(this);
}

namespace {
template <class F, class D>
void RunWorker(const char* name, F&& body, D&& died) {
    try {
        body();
        return;
    } catch (const std::exception& e) {
        LogNoThrow([&] { NYX_LOG(error) << name << " thread stopped: " << e.what(); });
    } catch (...) {
        LogNoThrow([&] { NYX_LOG(error) << name << " thread stopped"; });
    }
    died();
}
}  // namespace

bool OnReadingThread(const IConnectionManager* connection) {
    // Marks are set with the connection's own address; another implementation marks nothing.
    const auto* cm = dynamic_cast<const CM_Common*>(connection);
    return cm != nullptr && (IsThreadOf(cm, Role::Parser) || IsThreadOf(cm, Role::Receiver));
}

bool CM_Common::OnOwnThread() const {
    return (connectionThreadOf == this && connectionThreadRole != Role::Closer) ||
           memoryThreadOf == this;
}

void CM_Common::JoinCloser() {
    std::thread closer;
    {
        std::lock_guard<std::mutex> lk(p_->closerMutex);
        closer = std::move(p_->closer);
    }
    if (closer.joinable()) closer.join();
}

void CM_Common::Connect(const std::string& port) {
    // A thread of this connection is running, so the connection is open (or its closing waits
    // for this thread): there is nothing to open, and its own threads cannot be replaced here.
    if (OnOwnThread()) {
        bool closing = false;
        {
            std::lock_guard<std::mutex> lk(p_->closerMutex);
            closing = p_->closing;
        }
        // Open as it is, there is nothing to refuse; a closing under way leaves it closed.
        if (closing) {
            NYX_LOG(error) << "Connect refused on one of the connection's own threads while it "
                              "closes: the closing waits for this thread, so it cannot open again "
                              "here";
        }
        return;
    }
    JoinCloser();
    std::lock_guard<std::mutex> life(p_->lifecycleMutex);
    if (p_->connected) return;
    for (std::thread* t : {&p_->sender, &p_->receiver, &p_->parser, &p_->memoryWorker}) {
        if (t->joinable()) t->join();
    }
    if (!OpenLink(port)) return;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        p_->sendQueue = {};
    }
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->received.clear();
        p_->parserKick = false;
    }
    p_->unparsedPeak = 0;
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        p_->messages.Clear();
    }
    {
        std::lock_guard<std::mutex> lk(p_->interruptMutex);
        p_->interrupts.Clear();
    }
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->pending.reset();
        p_->transferState = 0;
        p_->inUse = nullptr;
        p_->ending = false;
        p_->transferStopping = false;
        p_->transferCancelled = false;
        ++p_->generation;
    }
    // Counted before it shows open: a watcher that finds it open again finds the count moved.
    ConnectionOpenings::Opened(this);
    p_->linkDead = false;
    p_->closingWrites = false;
    p_->connected = true;
    const auto died = [this] { LinkDied(); };
    p_->sender = std::thread([this, died] {
        MarkThread(this, Role::Sender);
        RunWorker(
            "Sender", [this] { SenderWorker(); }, died);
    });
    p_->receiver = std::thread([this, died] {
        MarkThread(this, Role::Receiver);
        RunWorker(
            "Receiver", [this] { ReceiverWorker(); }, died);
    });
    p_->parser = std::thread([this, died] {
        MarkThread(this, Role::Parser);
        RunWorker(
            "Parser", [this] { ParserWorker(); }, died);
    });
    if (TransferBlockSize() > 0) {
        p_->memoryWorker = std::thread([this, died] {
            RunWorker(
                "Memory transfer", [this] { MemoryTransferWorker(); }, died);
        });
    }
    StartLinkThreads();
    // The last close disabled the unit's interrupts; objects that listen for them may have
    // outlived it.
    InterruptMaskClaims::Reapply(this);
}

void CM_Common::PeerClosedLink() {
    LinkDied();
}

void CM_Common::LinkDied() {
    // Without one of its workers the link can carry nothing more: every message still queued or
    // waiting fails now, as on a lost link, rather than waiting for a thread that is gone.
    std::vector<int> unsent;
    {
        std::lock_guard<std::mutex> sl(p_->sendMutex);
        p_->linkDead = true;
        std::lock_guard<std::mutex> ll(p_->listMutex);
        while (!p_->sendQueue.empty()) {
            std::shared_ptr<Message> m = p_->sendQueue.front();
            p_->sendQueue.pop();
            m->SetStatus(Message::SEND_ERROR);
            m->MarkSendTime();
            unsent.push_back(m->GetId());
            p_->messages.Append(std::move(m));
        }
    }
    for (int id : unsent) RaiseEvent(MessageEvent::SendError, id);
    FailWaitingMessages();
    std::lock_guard<std::mutex> ll(p_->listMutex);
    p_->listCv.notify_all();
}

void CM_Common::Disconnect() {
    if (OnOwnThread()) {
        // From a message-event handler: this thread is one the closing joins, and its replies
        // are parsed by the parser, perhaps this very thread. The closing runs on a thread of
        // its own and completes once the handler has returned.
        std::lock_guard<std::mutex> lk(p_->closerMutex);
        if (p_->closing || !p_->connected) return;
        // A closer that has finished is joined here; one still running would have found the
        // flag set.
        if (p_->closer.joinable()) p_->closer.join();
        p_->closing = true;
        p_->closer = std::thread([this] {
            MarkThread(this, Role::Closer);
            CM_Common::Disconnect();
            std::lock_guard<std::mutex> done(p_->closerMutex);
            p_->closing = false;
        });
        return;
    }
    if (!IsThreadOf(this, Role::Closer)) JoinCloser();
    std::lock_guard<std::mutex> life(p_->lifecycleMutex);
    if (!p_->connected) return;

    // From here no transfer is taken, and a running one stops at its next step.
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->transferStopping = true;
    }
    p_->transferCv.notify_all();

    // A zero interrupt mask: the unit stops raising interrupts on a host that is leaving.
    p_->closingWrites = true;
    SendMsg(
        WriteValueRequest<unsigned int>(FunctionCode::InterruptMask, InterruptMaskOp::Keep, 0u));

    // The sender holds the send lock for a whole drain, so the queue is seen empty only once
    // every queued frame has been written.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(p_->sendMutex);
            if (p_->sendQueue.empty() || p_->linkDead) break;
        }
        std::this_thread::sleep_for(1ms);
    }

    // The parser ends every wait at the latest after the receive time-out.
    {
        std::unique_lock<std::mutex> lk(p_->listMutex);
        auto outstanding = [this] {
            for (const auto& m : p_->messages.All()) {
                const auto s = m->GetStatus();
                if (s == Message::SENT || s == Message::RX_PARTIAL) return true;
            }
            return false;
        };
        const auto step = DisconnectStep();
        while (outstanding() && !p_->linkDead) p_->listCv.wait_for(lk, step);
    }

    p_->connected = false;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        p_->sendCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->receiveCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        p_->listCv.notify_all();
        p_->holdCv.notify_all();
    }
    for (std::thread* t : {&p_->sender, &p_->receiver, &p_->parser}) {
        if (t->joinable()) t->join();
    }
    InterruptMemoryMove();
    p_->transferCv.notify_all();
    if (p_->memoryWorker.joinable()) p_->memoryWorker.join();
    EndPendingTransfer();
    StopLinkThreads();
    CloseLink();
}

void CM_Common::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    auto ms = [](int v) { return std::chrono::milliseconds(v < 0 ? 0 : v); };
    p_->sendTimeout = ms(sendMs);
    p_->receiveTimeout = ms(receiveMs);
    p_->freeTimeout = ms(freeMs);
    p_->discoverTimeout = ms(discoverMs);
}

ConnectionTimeouts CM_Common::GetTimeouts() const {
    return {p_->sendTimeout.load(), p_->receiveTimeout.load(), p_->freeTimeout.load(),
            p_->discoverTimeout.load()};
}

std::chrono::milliseconds CM_Common::SendTimeout() const {
    return p_->sendTimeout;
}
std::chrono::milliseconds CM_Common::ReceiveTimeout() const {
    return p_->receiveTimeout;
}
std::chrono::milliseconds CM_Common::FreeTimeout() const {
    return p_->freeTimeout;
}

std::chrono::milliseconds CM_Common::DisconnectStep() const {
    return 250ms;
}

std::size_t CM_Common::ListedMessages() {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    return p_->messages.Size();
}

std::size_t CM_Common::UnparsedBytesPeak() const {
    return p_->unparsedPeak;
}

std::size_t CM_Common::UnparsedBytesBound() {
    return kReceivedBound + kReadChunk + StrayBytes::kHeldBytes;
}

int CM_Common::SendMsg(const HostReport& request) {
    if (!p_->connected) return -1;
    auto m = std::make_shared<Message>(request);
    // Until it is written, its send time is when it was queued: out of step it waits at most
    // its receive time-out from then.
    m->MarkSendTime();
    const int id = m->GetId();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        if (p_->linkDead) return -1;
        p_->sendQueue.push(std::move(m));
        wake = p_->senderSleeping;
    }
    if (wake) p_->sendCv.notify_one();
    return id;
}

DeviceReport CM_Common::SendMsgBlocking(const HostReport& request) {
    if (!p_->connected) return DeviceReport();
    // A handler of a message event must not wait on the thread that runs it: the reply would be
    // read, and the wait timed out, by the thread that waits.
    if (IsThreadOf(this, Role::Parser)) {
        NYX_LOG(error) << "SendMsgBlocking refused on the connection's parser thread: the parser "
                          "cannot read its reply while it waits";
        return DeviceReport();
    }
    if (IsThreadOf(this, Role::Sender)) {
        NYX_LOG(error) << "SendMsgBlocking refused on the connection's sender thread: the sender "
                          "cannot write its request while it waits";
        return DeviceReport();
    }
    const uint64_t generation = p_->generation;
    const auto called = Clock::now();
    auto m = std::make_shared<Message>(request);
    m->MarkSendTime();
    bool wrote = false;
    bool wake = false;
    bool failed = false;
    std::vector<triggerEvents<int, int>> events;
    try {
        std::lock_guard<std::mutex> lk(p_->sendMutex);
        if (p_->linkDead || !p_->connected || p_->generation != generation) return DeviceReport();
        if (p_->sendQueue.empty()) {
            // Nothing is queued ahead and no frame is being written (the sender writes only
            // under this lock), so the caller writes its own frame in the order the sender
            // would have, sparing a wake-up of the sender on the way to a reply it waits for
            // anyway. Disconnect cannot close the link meanwhile: it takes this lock first.
            wrote = WriteAndList(m, failed, events);
            if (!wrote) {
                // Out of step: it waits for the sender, behind a marker.
                p_->sendQueue.push(m);
                wake = true;
            }
        } else {
            p_->sendQueue.push(m);
            wake = p_->senderSleeping;
        }
    } catch (const std::exception& e) {
        // As the sender would on a write that throws: the link can carry nothing more.
        LogNoThrow([&] { NYX_LOG(error) << "Write stopped: " << e.what(); });
        LinkDied();
        return DeviceReport();
    } catch (...) {
        LogNoThrow([] { NYX_LOG(error) << "Write stopped"; });
        LinkDied();
        return DeviceReport();
    }
    if (wrote || !events.empty()) AfterWrites(failed, events);
    if (wake) p_->sendCv.notify_one();

    // The message is held here, so the freeing pass cannot take the reply away. Its status and
    // reply change only under the message-list lock.
    std::unique_lock<std::mutex> lk(p_->listMutex);
    // The parser times a sent message out after the receive time-out. Should it not have done so
    // well after that, it is held up, perhaps by a handler waiting for this very caller (one
    // destroying the operation whose thread this is): the wait ends on its own rather than
    // never.
    const auto receive = p_->receiveTimeout.load();
    const auto heldUp = receive + std::max(receive, kParserGrace);
    bool parserHeldUp = false;
    auto finished = [&] {
        if (m->Response().Done() || IsFinal(m->GetStatus()) || !p_->connected || p_->linkDead ||
            p_->generation != generation)
            return true;
        // Held unwritten, it fails after its receive time-out; written, the parser ends it.
        const auto st = m->GetStatus();
        parserHeldUp = ((st == Message::SENT || st == Message::RX_PARTIAL) &&
                        m->TimeSinceSent() > heldUp) ||
                       Clock::now() - called > heldUp + receive + p_->sendTimeout.load();
        return parserHeldUp;
    };
    while (!finished()) p_->listCv.wait_for(lk, 1ms);
    if (!m->Response().Done() && !IsFinal(m->GetStatus())) {
        DeviceReport partial = m->Response();
        lk.unlock();
        if (parserHeldUp) {
            NYX_LOG(warning) << "SendMsgBlocking gave up: the reply parser has not dealt with the "
                                "message well after the receive time-out";
        }
        return partial;
    }
    // The id was never given out, so the caller is the reply's one taker: the reply moves to
    // it and the message leaves the list now rather than after the free time-out, so that a
    // long run of blocking exchanges (a block-wise download) holds only the one in flight.
    DeviceReport reply(std::move(m->Response()));
    p_->messages.Remove(m->GetId());
    return reply;
}

DeviceReport CM_Common::GetResponse(int messageId) {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    const auto m = p_->messages.Find(messageId);
    return m ? m->Response() : DeviceReport();
}

namespace {
// A memory transfer that does not start says why in one line; false.
bool TransferRefused(const char* why) {
    NYX_LOG(error) << "Memory transfer not started, " << why;
    return false;
}
constexpr const char* kNoBlocks = "this transport moves no memory blocks";
constexpr const char* kNotOpen = "the connection is not open";

// Whole blocks, and one block for an empty buffer: the unit takes nothing smaller.
int64_t PaddedLength(std::size_t size, int block) {
    const auto b = static_cast<int64_t>(block);
    return size == 0 ? b : ((static_cast<int64_t>(size) - 1) / b + 1) * b;
}
}  // namespace

bool CM_Common::MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address,
                               int index, const boost::uuids::uuid& id) {
    const int block = TransferBlockSize();
    if (block <= 0) {
        RaiseEvent(MessageEvent::TransferUnsupported, -1);
        return TransferRefused(kNoBlocks);
    }
    const int64_t padded = PaddedLength(data.size(), block);
    MemoryTransfer t{&data, address, 0, index, id, true};
    // A length the transfer's counters cannot hold is refused by the checks below.
    t.length = padded > std::numeric_limits<int>::max() ? -1 : static_cast<int>(padded);
    return StartTransfer(t);
}

bool CM_Common::MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address,
                             int length, int index, const boost::uuids::uuid& id) {
    if (TransferBlockSize() <= 0) {
        RaiseEvent(MessageEvent::TransferUnsupported, -1);
        return TransferRefused(kNoBlocks);
    }
    return StartTransfer({&buffer, address, length, index, id, false});
}

bool CM_Common::StartTransfer(MemoryTransfer t) {
    bool busy = false;
    uint64_t generation = 0;
    {
        // Busy is a state tested under the lock: a failed try-lock would also fail while the
        // worker merely holds the lock for a moment.
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        if (!p_->connected || p_->transferStopping) return TransferRefused(kNotOpen);
        generation = p_->generation;
        if (p_->transferState != 0) {
            busy = true;
        } else {
            p_->transferState = t.download ? 1 : 2;
        }
    }
    if (busy) {
        RaiseEvent(MessageEvent::TransferBusy, -1);
        return TransferRefused("another transfer is under way");
    }
    // The slot is held while the transport checks (and perhaps prepares) the request, so a
    // second caller meanwhile is told busy rather than let in beside it.
    const bool accepted = !(t.download && t.length < 0) && CheckTransfer(t);
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        // A connection that closed and opened again meanwhile has a slot of its own, which
        // this request never claimed.
        if (p_->generation != generation) return TransferRefused(kNotOpen);
        if (!accepted || !p_->connected || p_->transferStopping) {
            p_->transferState = 0;
            return TransferRefused(accepted ? kNotOpen
                                            : "the transport cannot move that address or length");
        }
        if (t.download) t.data->resize(static_cast<std::size_t>(t.length), 0);
        if (!p_->endEvents) p_->endEvents = std::make_unique<EventRelay>();
        if (p_->ledger.size() >= kKeptEnds) {
            for (auto it = p_->ledger.begin(); it != p_->ledger.end();) {
                const Impl::BufferTransfer& b = it->second;
                it = b.ended == b.started && b.awaited == 0 ? p_->ledger.erase(it) : std::next(it);
            }
        }
        p_->ledger[t.data].started = ++p_->transferSerial;
        p_->inUse = t.data;
        p_->pending = t;
    }
    p_->transferCv.notify_all();
    return true;
}

void CM_Common::ReleaseMemoryBuffer(const boost::container::deque<uint8_t>& buffer) {
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    if (p_->inUse != &buffer) return;
    if (p_->pending && p_->pending->data == &buffer) {
        // Never taken by the worker: it ends here, as Disconnect would end it.
        p_->pending.reset();
        p_->ending = true;
        lk.unlock();
        EndTransfer(false, 0);
        return;
    }
    p_->transferCancelled = true;
    // The engine stops at its next step, and every step is bounded by the connection's or the
    // transport's own time-outs; the slot is given back before any handler hears the end.
    if (memoryThreadOf == this) return;
    p_->transferCv.wait(lk, [this, &buffer] { return p_->inUse != &buffer; });
}

bool CM_Common::AwaitTransferSlot(std::chrono::milliseconds bound) {
    if (memoryThreadOf == this) return false;
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    return p_->transferCv.wait_for(lk, bound, [this] { return !p_->ending; });
}

std::optional<TransferEnd> CM_Common::AwaitTransferEnd(
    const boost::container::deque<uint8_t>& buffer, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lk(p_->transferMutex);
    const auto it = p_->ledger.find(&buffer);
    if (it == p_->ledger.end() || it->second.started == 0) return std::nullopt;
    // The memory-transfer thread would wait for itself.
    if (memoryThreadOf == this && it->second.ended != it->second.started) return std::nullopt;
    // Map nodes stay where they are, and an awaited end is never dropped to make room.
    Impl::BufferTransfer& b = it->second;
    ++b.awaited;
    const bool ended = p_->transferCv.wait_for(lk, bound, [&b] { return b.ended == b.started; });
    --b.awaited;
    if (!ended) return std::nullopt;
    const TransferEnd end = b.end;
    if (b.awaited == 0) p_->ledger.erase(it);
    return end;
}

bool CM_Common::HearsTransferEnd(const IEventHandler* handler) const {
    std::lock_guard<std::mutex> lk(p_->transferMutex);
    const auto it = p_->endStamps.find(handler);
    return it == p_->endStamps.end() || p_->raisingSerial.load() > it->second;
}

void CM_Common::EndTransfer(bool ok, int moved) {
    uint64_t serial = 0;
    {
        // The slot is given back, and the caller's outcome recorded, before any handler hears
        // the end: what a handler does cannot hold up or fail the transfer, nor the next one.
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        serial = p_->transferSerial;
        if (p_->inUse != nullptr) {
            Impl::BufferTransfer& b = p_->ledger[p_->inUse];
            b.ended = b.started;
            b.end = TransferEnd{ok, std::max(moved, 0)};
        }
        p_->transferState = 0;
        p_->ending = false;
        p_->inUse = nullptr;
        if (p_->endEvents) {
            p_->endEvents->Post([this, ok, moved, serial] {
                p_->raisingSerial = serial;
                if (!ok) RaiseEvent(MessageEvent::TransferError, -1);
                RaiseEvent(MessageEvent::TransferComplete, std::max(moved, 0));
            });
        }
    }
    p_->transferCv.notify_all();
}

void CM_Common::RaiseTransferEvent(int messageEvent, int param) {
    std::lock_guard<std::mutex> lk(p_->transferMutex);
    // The relay exists from the first accepted transfer on, so always while one moves.
    if (p_->endEvents) {
        p_->endEvents->Post([this, messageEvent, param] { RaiseEvent(messageEvent, param); });
    }
}

bool CM_Common::CheckTransfer(MemoryTransfer&) {
    return true;
}

bool CM_Common::MoveMemory(MemoryTransfer&, int& moved) {
    moved = 0;
    return false;
}

void CM_Common::ProbeUnit(const std::string& port, std::vector<NyxSystem>& found,
                          const std::function<std::optional<std::string>()>& portString) {
    Connect(port);
    if (IsOpen()) {
        const std::optional<std::string> name = portString ? portString() : port;
        if (name && IsOpen()) {
            NyxSystem system(this, *name);
            system.Initialise();
            if (system.GetController().IsValid() || system.GetSynthesiser().IsValid())
                found.push_back(system);
        }
    }
    Disconnect();
}

bool CM_Common::TransferGoesOn() const {
    return p_->connected && !p_->transferStopping && !p_->transferCancelled;
}

void CM_Common::MemoryTransferWorker() {
    memoryThreadOf = this;
    for (;;) {
        MemoryTransfer t;
        {
            std::unique_lock<std::mutex> lk(p_->transferMutex);
            p_->transferCv.wait_for(lk, kWorkerTurn,
                                    [this] { return p_->pending || !p_->connected; });
            // A request handed over is always ended, if only as a failure, so that its caller
            // gets its ending events.
            if (!p_->pending) {
                if (!p_->connected) return;
                continue;
            }
            t = *p_->pending;
            p_->pending.reset();
            p_->transferCancelled = false;
        }
        int moved = 0;
        bool ok = false;
        try {
            ok = MoveMemory(t, moved);
        } catch (const std::exception& e) {
            LogNoThrow([&] { NYX_LOG(error) << "Memory transfer stopped: " << e.what(); });
        } catch (...) {
            LogNoThrow([] { NYX_LOG(error) << "Memory transfer stopped"; });
        }
        {
            std::lock_guard<std::mutex> lk(p_->transferMutex);
            p_->ending = true;
        }
        // Raised with no connection lock held, like every other message event.
        EndTransfer(ok, moved);
    }
}

void CM_Common::EndPendingTransfer() {
    bool orphaned = false;
    {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        orphaned = p_->pending.has_value();
        p_->pending.reset();
        if (orphaned) {
            p_->ending = true;
        } else {
            p_->transferState = 0;
            p_->inUse = nullptr;
        }
    }
    // Its caller was promised an ending all the same.
    if (orphaned) EndTransfer(false, 0);
    p_->transferCv.notify_all();
}

int CM_Common::MemoryTransferQuery() {
    RaiseEvent(MessageEvent::TransferUnsupported, -1);
    return -1;
}

int CM_Common::MemoryTransferUnit() const {
    return std::max(TransferBlockSize(), 0);
}

bool CM_Common::IsOpen() const {
    return p_->connected;
}

namespace {
bool IsTransferEnd(int messageEvent) {
    return messageEvent == MessageEvent::TransferComplete ||
           messageEvent == MessageEvent::TransferError;
}
}  // namespace

void CM_Common::MessageEventSubscribe(int messageEvent, IEventHandler* handler) {
    if (IsTransferEnd(messageEvent) && handler != nullptr) {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->endStamps[handler] = p_->transferSerial;
    }
    p_->events.Subscribe(messageEvent, handler);
}

void CM_Common::MessageEventUnsubscribe(int messageEvent, IEventHandler* handler) {
    p_->events.Unsubscribe(messageEvent, handler);
    if (IsTransferEnd(messageEvent)) {
        std::lock_guard<std::mutex> lk(p_->transferMutex);
        p_->endStamps.erase(handler);
    }
}

MessageEventTrigger& CM_Common::Events() {
    return p_->events;
}

void CM_Common::RaiseEvent(int messageEvent, int param) {
    p_->events.Trigger(static_cast<IConnectionManager*>(this), messageEvent, param);
}

void CM_Common::AppendReceived(const uint8_t* bytes, std::size_t count) {
    {
        std::unique_lock<std::mutex> lk(p_->receiveMutex);
        // Bounded so that a closing connection is seen even without a notification.
        while (p_->received.size() >= kReceivedBound && p_->connected && !p_->linkDead) {
            p_->receivedTaken.wait_for(lk, kWorkerTurn, [this] {
                return p_->received.size() < kReceivedBound || !p_->connected || p_->linkDead;
            });
        }
        p_->received.insert(p_->received.end(), bytes, bytes + count);
    }
    p_->receiveCv.notify_one();
}

void CM_Common::NotifyParser() {
    {
        std::lock_guard<std::mutex> lk(p_->receiveMutex);
        p_->parserKick = true;
    }
    p_->receiveCv.notify_one();
}

void CM_Common::FailWaitingMessages() {
    std::vector<int> failed;
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        for (auto& m : p_->messages.All()) {
            const auto s = m->GetStatus();
            if (s == Message::SENT || s == Message::RX_PARTIAL) {
                m->SetStatus(Message::TIMEOUT_ON_RXCV);
                if (!p_->messages.IsMarker(m)) failed.push_back(m->GetId());
            }
        }
    }
    for (int id : failed) RaiseEvent(MessageEvent::ResponseTimeout, id);
    NotifyParser();
}

void CM_Common::WithMessageList(
    const std::function<void(std::list<std::shared_ptr<Message>>&)>& f) {
    std::lock_guard<std::mutex> lk(p_->listMutex);
    f(p_->messages.All());
}

void CM_Common::QueueInterruptReport(const std::vector<uint8_t>& bytes) {
    // Reports are cut from the interrupt path's own stream: one message per report, so a report
    // never takes bytes of an ordinary reply and two reports in one read are both raised.
    std::vector<std::vector<uint8_t>> reports;
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lk(p_->interruptMutex);
        reports = p_->interrupts.Push(bytes, dropped);
    }
    if (dropped > 0) NYX_LOG(warning) << "Interrupt: dropped " << dropped << " unframed bytes";
    if (reports.empty()) return;
    {
        std::lock_guard<std::mutex> lk(p_->listMutex);
        for (auto& r : reports) {
            auto m = std::make_shared<Message>(HostReport());
            m->MarkSendTime();
            m->SetStatus(Message::INTERRUPT);
            m->AppendBytes(r);
            p_->messages.Append(std::move(m));
        }
    }
    NotifyParser();
}

void CM_Common::SenderWorker() {
    std::vector<triggerEvents<int, int>> deferred;
    while (p_->connected) {
        bool listed = false;
        bool failed = false;
        std::optional<Clock::time_point> holdUntil;
        uint64_t settles = 0;
        {
            std::unique_lock<std::mutex> sl(p_->sendMutex);
            p_->senderSleeping = true;
            p_->sendCv.wait_for(sl, kWorkerTurn,
                                [this] { return !p_->sendQueue.empty() || !p_->connected; });
            p_->senderSleeping = false;
            if (!p_->connected) return;
            const bool join = JoinsWrites();
            auto& batch = p_->batch;
            std::size_t next = 0;
            // Puts what was taken and not written back in front of the queue, in order.
            const auto giveBack = [&] {
                std::queue<std::shared_ptr<Message>> back;
                for (; next < batch.size(); ++next) back.push(std::move(batch[next]));
                for (; !p_->sendQueue.empty(); p_->sendQueue.pop())
                    back.push(std::move(p_->sendQueue.front()));
                p_->sendQueue.swap(back);
                batch.clear();
            };
            try {
                while (!p_->sendQueue.empty()) {
                    batch.clear();
                    next = 0;
                    if (join) TakeBatch(p_->sendQueue, batch);
                    if (batch.size() > 1) next = WriteJoinedAndList(batch, failed, deferred);
                    if (batch.empty()) {
                        batch.push_back(std::move(p_->sendQueue.front()));
                        p_->sendQueue.pop();
                    }
                    // One at a time: a frame alone, or those behind a frame a joined write
                    // failed on, each with a write of its own as it would have had unjoined.
                    bool held = false;
                    for (; next < batch.size() && !held; ++next) {
                        held = !WriteAndList(batch[next], failed, deferred);
                        if (held) break;
                    }
                    listed = true;
                    if (held) {
                        giveBack();
                        holdUntil = HoldQueued(failed, deferred, settles);
                        break;
                    }
                    batch.clear();
                }
            } catch (...) {
                // A write that throws ends the sender: the requests it had taken but not
                // listed go back to the front of the queue, where the dying link fails them
                // with the rest rather than leave their callers without an outcome.
                giveBack();
                throw;
            }
        }
        if (listed) AfterWrites(failed, deferred);
        if (!holdUntil) continue;
        // Out of step: the queued requests wait unwritten until a marker's reply, the marker's
        // time-out or the first one's own time-out, whichever comes first.
        std::unique_lock<std::mutex> ll(p_->listMutex);
        p_->holdCv.wait_until(ll, std::min(*holdUntil, Clock::now() + kWorkerTurn), [&] {
            return p_->messages.Settles() != settles || !p_->connected || p_->linkDead;
        });
    }
}

Clock::time_point CM_Common::HoldQueued(bool& failed, std::vector<triggerEvents<int, int>>& events,
                                        uint64_t& settles) {
    const auto receive = p_->receiveTimeout.load();
    const auto now = Clock::now();
    std::shared_ptr<Message> marker;
    Clock::time_point until = now;
    {
        std::lock_guard<std::mutex> ll(p_->listMutex);
        DeferredEvents found;
        if (p_->messages.MayWrite(receive, found)) {
            // Back in step meanwhile: no wait.
            events.insert(events.end(), found.ints.begin(), found.ints.end());
            return now;
        }
        auto& queue = p_->sendQueue;
        // Queued since its send time was marked: one that waited its whole receive time-out
        // fails as if it had been written and not answered.
        while (!queue.empty() && queue.front()->TimeSinceSent() > receive) {
            const std::shared_ptr<Message> m = std::move(queue.front());
            queue.pop();
            m->SetStatus(Message::TIMEOUT_ON_RXCV);
            NYX_LOG(warning) << "Msg RX Timeout (" << m->GetId()
                             << "): not written, the replies were out of step";
            found.ints.emplace_back(MessageEvent::ResponseTimeout, m->GetId());
            p_->messages.Append(m);
        }
        if (!found.ints.empty()) failed = true;
        events.insert(events.end(), found.ints.begin(), found.ints.end());
        if (queue.empty()) return now;
        Message& next = *queue.front();
        marker = p_->messages.MarkerToSend(next, receive);
        until = std::min(p_->messages.MarkerDue(receive), now + (receive - next.TimeSinceSent()));
        settles = p_->messages.Settles();
    }
    // Listed already; whatever the write comes to, it is given up at its time-out, so a link
    // that fails at once still gets no more than one marker per receive time-out.
    if (marker) WriteLink(marker->GetId(), marker->GetFrameBytes(), p_->sendTimeout.load());
    return until;
}

namespace {
// A request whose write timed out may still reach the unit and be answered: the replies go out
// of step. Under the message-list lock.
void WriteTimedOut(MessageList& list, Message& m, std::vector<triggerEvents<int, int>>& events) {
    DeferredEvents found;
    list.WriteTimedOut(m, found);
    events.insert(events.end(), found.ints.begin(), found.ints.end());
}
}  // namespace

bool CM_Common::WriteAndList(const std::shared_ptr<Message>& m, bool& failed,
                             std::vector<triggerEvents<int, int>>& events) {
    const auto& frame = m->GetFrameBytes();
    {
        std::lock_guard<std::mutex> ll(p_->listMutex);
        DeferredEvents found;
        const bool inStep = p_->messages.MayWrite(p_->receiveTimeout.load(), found);
        if (!found.ints.empty()) failed = true;
        events.insert(events.end(), found.ints.begin(), found.ints.end());
        if (!inStep && !p_->closingWrites) return false;
        m->MarkSendTime();
        if (frame.empty()) {
            // An empty frame is a request the unit would misread; it is refused, not sent.
            const int event = SendFailure(*m, WriteResult::Failed);
            if (event >= 0) events.emplace_back(event, m->GetId());
            failed = true;
            p_->messages.Append(m);
            return true;
        }
        if (m->GetStatus() == Message::UNSENT) m->SetStatus(Message::SENT);
        // Listed before it is written, so that its reply never comes before it.
        p_->messages.Append(m);
    }
    const WriteResult r = WriteLink(m->GetId(), frame, p_->sendTimeout.load());
    if (r == WriteResult::Written) return true;
    std::lock_guard<std::mutex> ll(p_->listMutex);
    const int event = SendFailure(*m, r);
    if (event >= 0) events.emplace_back(event, m->GetId());
    failed = true;
    if (r == WriteResult::TimedOut) WriteTimedOut(p_->messages, *m, events);
    return true;
}


std::size_t CM_Common::WriteJoinedAndList(const std::vector<std::shared_ptr<Message>>& batch,
                                          bool& failed,
                                          std::vector<triggerEvents<int, int>>& events) {
    {
        std::lock_guard<std::mutex> ll(p_->listMutex);
        DeferredEvents found;
        const bool inStep = p_->messages.MayWrite(p_->receiveTimeout.load(), found);
        if (!found.ints.empty()) failed = true;
        events.insert(events.end(), found.ints.begin(), found.ints.end());
        if (!inStep && !p_->closingWrites) return 0;
        for (const auto& m : batch) {
            m->MarkSendTime();
            if (m->GetStatus() == Message::UNSENT) m->SetStatus(Message::SENT);
            p_->messages.Append(m);
        }
    }
    auto& joined = p_->joined;
    joined.clear();
    for (const auto& m : batch) {
        const auto& frame = m->GetFrameBytes();
        joined.insert(joined.end(), frame.begin(), frame.end());
    }
    std::size_t written = 0;
    const WriteResult r = WriteLinkJoined(joined, p_->sendTimeout.load(), written);
    if (r == WriteResult::Written) return batch.size();
    std::size_t listed = 0;
    std::size_t end = 0;
    std::shared_ptr<Message> cut;
    std::lock_guard<std::mutex> ll(p_->listMutex);
    for (const auto& m : batch) {
        const std::size_t start = end;
        end += m->GetFrameBytes().size();
        if (end <= written) {
            ++listed;
        } else if (start <= written) {
            // The frame the write stopped in (or before): it fails as its own write would.
            const int event = SendFailure(*m, r);
            if (event >= 0) events.emplace_back(event, m->GetId());
            failed = true;
            ++listed;
            // Part of it left: the unit may complete and answer it.
            if (r == WriteResult::TimedOut && start < written) cut = m;
        } else {
            // Never left: it is written again on its own.
            p_->messages.Unlist(m);
            m->SetStatus(Message::UNSENT);
        }
    }
    // Once the frames that never left are unlisted: they wait unwritten, not fail.
    if (cut) WriteTimedOut(p_->messages, *cut, events);
    return listed;
}

int CM_Common::SendFailure(Message& m, WriteResult r) {
    m.SetStatus(r == WriteResult::TimedOut ? Message::TIMEOUT_ON_SEND : Message::SEND_ERROR);
    if (r == WriteResult::TimedOut) return MessageEvent::SendTimeout;
    return r == WriteResult::Failed ? MessageEvent::SendError : -1;
}

CM_Common::WriteResult CM_Common::WriteLinkJoined(const std::vector<uint8_t>&,
                                                  std::chrono::milliseconds, std::size_t& written) {
    written = 0;
    return WriteResult::Failed;
}

void CM_Common::AfterWrites(bool failed, std::vector<triggerEvents<int, int>>& events) {
    // Blocking callers wait for final statuses only.
    if (failed) p_->listCv.notify_all();
    // Raised outside the send lock, so a handler may queue a request.
    RaiseDeferred(p_->events, static_cast<IConnectionManager*>(this), events);
}

void CM_Common::ReceiverWorker() {
    std::vector<uint8_t> buf(kReadChunk);
    while (p_->connected) {
        const int n = ReadLink(buf.data(), buf.size(), kWorkerTurn);
        if (n > 0) {
            AppendReceived(buf.data(), static_cast<std::size_t>(n));
        } else if (n < 0) {
            // A failed link reports at once; don't spin on it until Disconnect.
            std::this_thread::sleep_for(10ms);
        }
    }
}

void CM_Common::DumpMessage(const std::shared_ptr<Message>& message) {
    DumpMessageTrace(message);
}

void CM_Common::ParserWorker() {
    std::deque<uint8_t> bytes;
    DeferredEvents events;
    StrayBytes stray;
    void* const sender = static_cast<IConnectionManager*>(this);

    while (p_->connected) {
        {
            std::unique_lock<std::mutex> lk(p_->receiveMutex);
            p_->receiveCv.wait_for(lk, kWorkerTurn, [this] {
                return !p_->received.empty() || p_->parserKick || !p_->connected;
            });
            p_->parserKick = false;
            // What is left from the last turn is bounded (the bytes that wait for a request
            // being written), and so is what the receiver may have put here meanwhile.
            if (bytes.empty()) {
                bytes.swap(p_->received);
            } else {
                bytes.insert(bytes.end(), p_->received.begin(), p_->received.end());
                p_->received.clear();
            }
        }
        p_->receivedTaken.notify_all();
        if (bytes.size() > p_->unparsedPeak) p_->unparsedPeak = bytes.size();

        bool finished;
        {
            std::lock_guard<std::mutex> lk(p_->listMutex);
            const uint64_t settles = p_->messages.Settles();
            finished = p_->messages.Feed(bytes, events, stray);
            // Requests are listed before they are written, so no reply waits for a listing.
            stray.Settle(bytes, false, events);
            if (p_->messages.Settles() != settles) p_->holdCv.notify_all();
        }
        if (finished) p_->listCv.notify_all();
        RaiseDeferred(p_->events, sender, events.ints);
        RaiseDeferred(p_->events, sender, events.bytes);

        if (const auto hold = TestHooks::parserTimeoutHold.load(std::memory_order_relaxed);
            hold.count() > 0) {
            bool due;
            {
                std::lock_guard<std::mutex> lk(p_->listMutex);
                due = p_->messages.OldestPast(p_->receiveTimeout.load());
            }
            if (due) std::this_thread::sleep_for(hold);
        }
        bool timedOut;
        {
            std::lock_guard<std::mutex> lk(p_->listMutex);
            timedOut = p_->messages.Expire(p_->receiveTimeout.load(), p_->freeTimeout.load(),
                                           events);
        }
        if (timedOut) p_->listCv.notify_all();
        RaiseDeferred(p_->events, sender, events.ints);
    }
}

}  // namespace Nyx
