#include "nyx/transfers/SequenceDownload.h"

#include <atomic>
#include <boost/container/deque.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/MemoryTransferRun.h"
#include "connection/exchange/TransferTurn.h"
#include "connection/exchange/WorkerThread.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/DMASupervisor.h"
#include "nyx/types/ByteHelpers.h"
#include "connection/InterruptMaskClaims.h"
#include "transfers/RaisingEvents.h"
#include "transfers/SequenceBufferFormat.h"

namespace Nyx {

namespace {

using Uuid = std::array<uint8_t, 16>;

// Firmware from this revision on raises the download interrupts the buffer road ends on.
constexpr int kFirstInterruptRevision = 47;
constexpr uint32_t kDownloadBits = 0x1C0;  // interrupts 6, 7 and 8

namespace Interrupt {
constexpr int Error = 6;
constexpr int Complete = 7;
constexpr int Processed = 8;
}  // namespace Interrupt

constexpr uint32_t kDefaultChunk = 0x1000000;
// The smallest block a transport awaits a reply for; it bounds how many exchanges a chunk takes.
constexpr std::size_t kSmallestBlock = 64;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr std::size_t kAddressOnlyReply = 4;
// The sequence status's queue count: a status reply of fewer bytes is no answer.
constexpr std::size_t kStatusCountBytes = 2;
constexpr std::size_t kAddressAndChunkReply = 8;

template <typename T, typename Buffer>
void AppendValue(Buffer& out, T value) {
    const std::vector<uint8_t> b = ToBytes<T>(value);
    out.insert(out.end(), b.begin(), b.end());
}

void AppendUuid(std::vector<uint8_t>& out, const Uuid& uuid) {
    out.insert(out.end(), uuid.begin(), uuid.end());
}

}  // namespace

struct SequenceDownload::Impl {
    // The controller's download interrupts. Each one ends the wait of one chunk, so they are
    // counted: a late report of an earlier chunk cannot end a later chunk's wait.
    class ResponseReceiver final : public IEventHandler {
      public:
        ResponseReceiver(IConnectionManager* connection, const std::string& port)
            : connection_(connection), port_(port) {
            Reset();
        }
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int param) override {
            if (event != MessageEvent::ControllerInterrupt) return;
            // Another unit's report: the connection is open to that unit, not this download's.
            if (!connection_->IsOpenTo(port_)) return;
            const int type = (param >> 16) & 0xFFFF;
            const int value = param & 0xFFFF;
            if (type == Interrupt::Error) {
                NYX_LOG(debug) << "Sequence Download ERROR Event Trigger";
                code_ = value;
                failed_ = true;
            } else if (type == Interrupt::Complete) {
                NYX_LOG(debug) << "Sequence Download Complete Event Trigger";
            } else if (type == Interrupt::Processed) {
                NYX_LOG(debug) << "Sequence Download Buffer Processed Event Trigger";
            } else {
                return;
            }
            // Last, so that whoever sees the count also sees the failure and its code.
            ++seen_;
        }
        void Reset() {
            failed_ = false;
            code_ = 0;
            seen_ = 0;
        }
        int Seen() const { return seen_; }
        bool HasFailed() const { return failed_; }
        int GetErrorCode() const { return code_; }

      private:
        IConnectionManager* const connection_;
        const std::string& port_;
        std::atomic<bool> failed_{false};
        std::atomic<int> code_{0};
        std::atomic<int> seen_{0};
    };

    Impl(SequenceDownload& owner, NyxSystem& sys, const ImageSequence& seq)
        : download(owner),
          system(sys),
          sequence(seq),
          connection(sys.GetConnection()),
          port(sys.GetPort()),
          receiver(connection, port) {
        const NyxController& controller = system.GetController();
        controllerValid = controller.IsValid() && connection != nullptr;
        revision = controller.GetVersion().revision;
        if (connection != nullptr) {
            if (RaisesInterrupts()) {
                connection->MessageEventSubscribe(MessageEvent::ControllerInterrupt, &receiver);
                InterruptMaskClaims::Claim(connection, port, kDownloadBits, true);
            }
        }
        worker.Start([this] { Worker(); });
    }

    // Run by the owner's destructor, on whichever thread: no handler is called from here on,
    // and the worker ends after the run it is in.
    void Stop() {
        open = false;
        {
            std::lock_guard<std::mutex> lk(m);
            running = false;
        }
        cv.notify_all();
    }

    // Once the worker has ended, on the destructor's thread; or from the destructor itself when
    // a handler on the worker destroys the download, since the state then outlives the owner
    // and perhaps the connection. Once only.
    void LetGoOfConnection() {
        if (connection == nullptr || !RaisesInterrupts() || letGo.exchange(true)) return;
        connection->MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &receiver);
        InterruptMaskClaims::Release(connection, port, kDownloadBits, 1);
    }

    ~Impl() { LetGoOfConnection(); }

    bool RaisesInterrupts() const { return revision >= kFirstInterruptRevision; }

    // Whether the unit reports each chunk it takes: its firmware raises the reports, they reach
    // this connection, and the unit took their mask bits (the requests that set them are
    // answered first; one refused, flagged or unanswered leaves the entry road).
    bool ChunkReportsCome() const {
        return RaisesInterrupts() && connection->HasInterruptPath() &&
               InterruptMaskClaims::AwaitTaken(connection, port, kDownloadBits,
                                               MessageBound(*connection));
    }

    Uuid SequenceUuid() const { return sequence.GetUUID(); }

    std::vector<uint8_t> CommitPayload() const {
        std::vector<uint8_t> p;
        p.push_back(sequence.GetTerminationAction());
        AppendValue<uint32_t>(p, static_cast<uint32_t>(sequence.GetTerminationValue()));
        if (const ImageSequence* target = sequence.GetTerminationTarget()) {
            AppendUuid(p, target->GetUUID());
        }
        return p;
    }

    HostReport Commit() const {
        return WriteRequest(FunctionCode::Sequences, 0, CommitPayload(), SequenceContext::Commit);
    }

    // The event that ends a download, raised once the object is free again.
    struct Ending {
        int event;
        int param;
    };

    bool Download(bool fast) {
        if (connection == nullptr || !connection->IsOpen()) {
            NYX_LOG(error) << "Sequence Download: not started, the system is not connected";
            return false;
        }
        if (!controllerValid) {
            NYX_LOG(error) << "Sequence Download: not started, no identified controller";
            return false;
        }
        // The queue count alone (2 bytes) is an answer too: a controller without the byte that
        // offers the buffer road. Bytes after the third are not used here.
        const FetchedReply status =
            FetchReply(connection,
                       ReadRequest(FunctionCode::Sequences, 0, SequenceContext::kStatusBytes,
                                   SequenceContext::Status),
                       kStatusCountBytes);
        if (status.payload && status.payload->size() >= SequenceContext::kStatusBytes &&
            (*status.payload)[2] != 0)
            fastCapable = true;
        // Asked for the fast road, a caller waits for its end event: a controller whose answer
        // cannot be trusted is not taken for one that offers only the entry road, which ends
        // with none.
        if (fast && !status.payload && !fastCapable) {
            NYX_LOG(error) << "Sequence Download: not started, the controller's sequence status "
                              "gives no answer, its reply "
                           << status.fault;
            return false;
        }

        // The buffer road ends every chunk on an interrupt: never where none can arrive.
        if (fast && fastCapable && ChunkReportsCome()) {
            {
                std::lock_guard<std::mutex> lk(m);
                if (busy || requested) {
                    NYX_LOG(warning) << "Sequence Download busy - try again later";
                    return false;
                }
                requested = true;
                ++outcomesToCome;
                // Under the lock: a handler of this run may destroy the download once it is
                // let go.
                cv.notify_all();
            }
            return true;
        }
        {
            // Entries sent while the worker moves a buffer would land in its sequence.
            std::lock_guard<std::mutex> lk(m);
            if (busy || requested) {
                NYX_LOG(warning) << "Sequence Download busy - try again later";
                return false;
            }
        }
        std::optional<Ending> ending;
        const bool done = DownloadSynchronously(ending);
        if (ending) {
            if (!RaisingEvents::On(this)) {
                Raise(&download, *ending);
            } else {
                // Called from a handler of this download's own events, inside their trigger:
                // the worker raises it once that handler has returned.
                {
                    std::lock_guard<std::mutex> lk(m);
                    told.push_back(*ending);
                    cv.notify_all();
                }
            }
        }
        return done;
    }

    // The entry road, under the connection's turn so that no other download's sequence is
    // built on the controller meanwhile. True when the sequence was committed; `ending` is the
    // failure event to raise.
    bool DownloadSynchronously(std::optional<Ending>& ending) {
        // The create carries a 16-bit count: a longer sequence would be created short.
        if (sequence.size() > kSequenceShortCountLimit) {
            NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Too many entries ("
                           << sequence.size() << ") for an entry-by-entry download";
            ending = Ending{SequenceDownloadEvent::DownloadError, 0};
            return false;
        }
        // Every entry is formatted before the create: an entry this controller cannot take
        // must not leave a sequence half made on it.
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> entries;
        entries.reserve(sequence.size());
        for (const auto& entry : sequence) {
            std::vector<uint8_t> payload;
            const uint8_t type = FormatSequenceEntry(entry, system, payload);
            if (type == SequenceEntryType::None) {
                NYX_LOG(error) << "Sequence Download: not started, entry " << entries.size()
                               << " cannot be stored by this controller";
                return false;
            }
            entries.emplace_back(type, std::move(payload));
        }
        if (TransferTurn::HeldOnThisThread(connection)) {
            NYX_LOG(error) << "Sequence Download: not started, called from a handler of an "
                              "operation that holds the connection's transfers";
            return false;
        }
        const TransferTurn turn(connection, [this] { return StillRunning(); });
        if (!turn) {
            NYX_LOG(error) << "Sequence Download: not started, the download is being destroyed";
            return false;
        }
        std::vector<uint8_t> create;
        AppendUuid(create, SequenceUuid());
        AppendValue<uint16_t>(create, static_cast<uint16_t>(sequence.size()));
        if (!Exchanged(connection, WriteRequest(FunctionCode::Sequences, 0, create,
                                                SequenceContext::Create))) {
            NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Insufficient device "
                              "memory for sequence entries";
            ending = Ending{SequenceDownloadEvent::DownloadError, 0};
            return false;
        }
        uint16_t index = 0;
        for (const auto& [type, payload] : entries) {
            if (!Exchanged(connection, WriteRequest(FunctionCode::Sequences, index, payload, type))) {
                NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Error on "
                                  "sequence entry "
                               << index;
                ending = Ending{SequenceDownloadEvent::DownloadError, index};
                return false;
            }
            ++index;
        }
        if (!Exchanged(connection, Commit())) {
            NYX_LOG(error) << "Sequence Download: Sequence commit failed.";
            ending = Ending{SequenceDownloadEvent::NotCommitted, 0};
            return false;
        }
        return true;
    }

    void Worker() {
        std::unique_lock<std::mutex> lk(m);
        while (true) {
            // Ended by the destructor's stop request, given under the same lock.
            cv.wait(lk, [this] { return !running || requested || !told.empty(); });
            // The entry road's failures, in the order they came, the last ones included.
            while (!told.empty()) {
                const Ending e = told.front();
                told.pop_front();
                lk.unlock();
                RaiseOnWorker(&download, e);
                lk.lock();
            }
            if (!running) return;
            if (!requested) continue;
            requested = false;
            busy = true;
            lk.unlock();
            std::optional<Ending> ending;
            try {
                ending = DownloadBuffer();
            } catch (const std::exception& e) {
                LogNoThrow(
                    [&] { NYX_LOG(error) << "Sequence Download (DownloadWorker): " << e.what(); });
                ending = Ending{SequenceDownloadEvent::DownloadError, 0};
            } catch (...) {
                LogNoThrow([] { NYX_LOG(error) << "Sequence Download (DownloadWorker): stopped"; });
                ending = Ending{SequenceDownloadEvent::DownloadError, 0};
            }
            lk.lock();
            busy = false;
            if (ending) {
                lk.unlock();
                RaiseOnWorker(this, *ending);
                lk.lock();
            }
            --outcomesToCome;
        }
    }

    void Raise(void* sender, const Ending& e) {
        if (!open) return;
        const RaisingEvents raising(this);
        trigger.Trigger(sender, e.event, e.param);
    }

    // An exception from a handler must not end the program from this thread.
    void RaiseOnWorker(void* sender, const Ending& e) {
        try {
            Raise(sender, e);
        } catch (...) {
        }
    }

    bool StillRunning() {
        std::lock_guard<std::mutex> lk(m);
        return running;
    }

    // How long one chunk may take to move: every block of it exchanged within the connection's
    // time-outs.
    std::chrono::milliseconds ChunkBound(std::size_t bytes) const {
        return MessageBound(*connection, bytes / kSmallestBlock + 1);
    }

    // The buffer road, from the create to the commit, under the connection's turn: no other
    // operation's requests or transfers come between, so the controller builds one sequence at
    // a time and each chunk report is this download's. The end to raise; none when the download
    // is being destroyed before it began.
    std::optional<Ending> DownloadBuffer() {
        const Ending failed{SequenceDownloadEvent::DownloadError, 0};
        const int size = FormatSequenceBuffer(sequence, system, buffer);
        if (size <= 0) {
            NYX_LOG(error) << "FormatSequenceBuffer: Unable to create sequence buffer";
            return failed;
        }
        const TransferTurn turn(connection, [this] { return StillRunning(); });
        if (!turn) return std::nullopt;
        const std::size_t count = sequence.size();
        Uuid uuid = SequenceUuid();
        std::vector<uint8_t> create;
        AppendUuid(create, uuid);
        AppendValue<uint16_t>(create, count > kSequenceShortCountLimit ? 0 : static_cast<uint16_t>(count));
        create.push_back(1);
        AppendValue<uint32_t>(create, static_cast<uint32_t>(size));
        if (count > kSequenceShortCountLimit) AppendValue<uint32_t>(create, static_cast<uint32_t>(count));
        const DeviceReport reply = connection->SendMsgBlocking(
            WriteRequest(FunctionCode::Sequences, 0, create, SequenceContext::Create));
        if (!IsGoodReply(reply)) {
            NYX_LOG(error) << "Sequence Download (DownloadWorker): Sequence creation failed.  "
                              "Insufficient device memory for sequence entries";
            return failed;
        }
        const auto answer = reply.GetPayload<std::vector<unsigned char>>();
        if (answer.size() < kAddressOnlyReply) {
            NYX_LOG(error) << "Sequence Download (DownloadWorker): Sequence creation failed.  Nyx "
                              "failed to provide download memory address";
            return failed;
        }
        const uint32_t address = FromLEBytes<uint32_t>(answer.data());
        uint32_t chunk = kDefaultChunk;
        if (answer.size() >= kAddressAndChunkReply) {
            chunk = FromLEBytes<uint32_t>(answer.data() + 4);
        }
        NYX_LOG(trace) << "Download Buffer " << chunk << " bytes @ 0x" << std::hex << address
                       << std::dec;
        // Whole transfer units only: the loop then always advances, and no transport pads a
        // chunk beyond the controller's chunk buffer. A link without a memory path refuses the
        // transfer itself.
        const int unit = connection->MemoryTransferUnit();
        if (chunk == 0 || (unit > 0 && chunk % static_cast<uint32_t>(unit) != 0)) {
            NYX_LOG(error) << "Sequence Download (DownloadWorker): Sequence creation failed.  "
                              "Unusable chunk size "
                           << chunk;
            return failed;
        }

        const std::size_t total = buffer.size();
        std::size_t transferred = 0;
        int chunkNumber = 0;
        receiver.Reset();
        while (transferred < total) {
            const std::size_t length = std::min<std::size_t>(chunk, total - transferred);
            const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(transferred);
            boost::container::deque<uint8_t> piece(from, from + static_cast<std::ptrdiff_t>(length));
            boost::uuids::uuid id{};
            std::copy(uuid.begin(), uuid.end(), id.begin());

            // The chunk's bytes live only as long as this turn of the loop: the run gives them
            // back before it returns.
            const std::optional<TransferEnd> end = RunMemoryTransfer(
                connection, piece,
                [&] { return connection->MemoryDownload(piece, address, 0, id); },
                ChunkBound(length));
            uuid[0] = static_cast<uint8_t>(uuid[0] + 1);
            // The transport pads to its block size, so a good chunk moves at least its length.
            if (!end || !end->ok || static_cast<std::size_t>(end->moved) < length) {
                NYX_LOG(error) << "Error in sequence download";
                // Nothing of the buffer in the controller: there is nothing to commit.
                if (transferred == 0) return Ending{SequenceDownloadEvent::NotCommitted, 0};
                return failed;
            }
            transferred += length;
            NYX_LOG(info) << "Memory Download complete. Transferred " << transferred << " bytes.";

            ++chunkNumber;
            if (!AwaitChunkReport(chunkNumber)) {
                NYX_LOG(error) << "Error in sequence download";
                return Ending{SequenceDownloadEvent::DownloadError,
                              receiver.HasFailed() ? receiver.GetErrorCode() : 0};
            }
        }

        NYX_LOG(trace) << "Seq Download Commit";
        if (!Exchanged(connection, Commit())) {
            NYX_LOG(error) << "Sequence Download (DownloadWorker): Sequence commit failed.";
            return failed;
        }
        return Ending{SequenceDownloadEvent::DownloadComplete,
                      static_cast<int>(std::min<std::size_t>(transferred, INT_MAX))};
    }

    // The controller reports each chunk it has taken; true once the chunk's own report came
    // and was not an error.
    bool AwaitChunkReport(int chunkNumber) {
        const auto deadline = std::chrono::steady_clock::now() + MessageBound(*connection);
        while (receiver.Seen() < chunkNumber && !receiver.HasFailed()) {
            if (!connection->IsOpen() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(kPoll);
        }
        return !receiver.HasFailed();
    }

    SequenceDownload& download;
    NyxSystem& system;
    const ImageSequence& sequence;
    IConnectionManager* const connection;
    const std::string port;  // the unit's, as its system names it
    bool controllerValid = false;
    int revision = 0;
    // Set once the controller has said it takes sequence buffers; never cleared.
    std::atomic<bool> fastCapable{false};

    boost::container::deque<uint8_t> buffer;
    SequenceDownloadEventTrigger trigger;
    ResponseReceiver receiver;

    std::mutex m;
    std::condition_variable cv;
    bool running = true;
    bool requested = false;
    bool busy = false;
    // Accepted buffer downloads whose outcome has not been raised yet: a run is free again just
    // before its outcome, which a caller waiting for it must still see coming.
    int outcomesToCome = 0;
    // Entry-road failures of downloads started from this download's own handlers, for the
    // worker to raise.
    std::deque<Ending> told;
    // Until the owner's destructor: events are raised.
    std::atomic<bool> open{true};
    std::atomic<bool> letGo{false};
    WorkerThread worker;
};

SequenceDownload::SequenceDownload(NyxSystem& system, const ImageSequence& sequence)
    : p_(std::make_unique<Impl>(*this, system, sequence)) {}

SequenceDownload::~SequenceDownload() {
    p_->Stop();
    if (p_->worker.IsCurrent()) p_->LetGoOfConnection();
    Retire(p_, {&p_->worker});
}

bool SequenceDownload::Download(bool fast) {
    if (RefusedOnReadingThread(p_->connection, "Sequence Download")) return false;
    if (RefusedForAnotherUnit(p_->system, "Sequence Download")) return false;
    return p_->Download(fast);
}

bool SequenceDownload::IsBusy() const {
    std::lock_guard<std::mutex> lk(p_->m);
    return p_->outcomesToCome > 0;
}

void SequenceDownload::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void SequenceDownload::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
