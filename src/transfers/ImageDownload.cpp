#include "nyx/transfers/ImageDownload.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Exchange.h"
#include "connection/exchange/MemoryTransferRun.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "connection/exchange/TransferTurn.h"
#include "connection/exchange/WorkerThread.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/FunctionCodes.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/transfers/BulkVerifier.h"
#include "nyx/transfers/DMASupervisor.h"
#include "transfers/ImageBytes.h"
#include "transfers/ImageTableRequests.h"
#include "transfers/RaisingEvents.h"
#include "types/BufferClear.h"

namespace Nyx {

namespace {

using Uuid = std::array<uint8_t, 16>;

constexpr uint16_t kStatusDownloading = 2;
constexpr uint16_t kStatusCompact = 4;
constexpr uint16_t kStatusFull = 0;
constexpr uint16_t kPlayingBit = 0x1;
constexpr std::size_t kNameBytes = 16;
constexpr std::size_t kAddressBytes = 4;
// The smallest block any transport moves a memory transfer in: the bound of a transfer's wait
// counts one message time-out per such block.
constexpr std::size_t kSmallestTransferBlock = 64;

HostReport ControllerWrite(uint16_t reg, const std::vector<uint8_t>& bytes) {
    return WriteRequest(FunctionCode::ControllerRegisters, reg, bytes);
}

void Append(std::vector<uint8_t>& out, uint32_t v) {
    const std::vector<uint8_t> b = ToBytes<uint32_t>(v);
    out.insert(out.end(), b.begin(), b.end());
}

boost::uuids::uuid BoostUuid(const Uuid& id) {
    boost::uuids::uuid u{};
    std::copy(id.begin(), id.end(), u.begin());
    return u;
}

// What a download or verification needs of the system, read once on the caller's thread.
struct Snapshot {
    bool fastTransfer = false;
    int maxImageSize = 0;
    std::string model;
    std::string description;
    NyxController::Capabilities caps;
    FWVersion version;
    ImageTable table;
    ImageFormat format{true};
    Uuid uuid{};
    std::string name;
    // The controller's table already holds the image: the download only says so.
    bool present = false;
};

// The entry of the image in a table: the last one with its UUID.
const ImageTableEntry* EntryOf(const ImageTable& table, const Uuid& uuid) {
    const ImageTableEntry* entry = nullptr;
    for (const ImageTableEntry& e : table)
        if (e.GetUUID() == uuid) entry = &e;
    return entry;
}

// The memory transfer moves whole transport blocks; allow one message time per smallest block.
std::chrono::milliseconds TransferBound(const IConnectionManager& cm, std::size_t bytes) {
    return MessageBound(cm, 1 + bytes / kSmallestTransferBlock);
}

}  // namespace

struct ImageDownload::Impl {
    // Turns the verifier's outcome into the download's verify events. The verifier ends only
    // block-read verifications, which stay busy until then.
    class VerifyResult final : public IEventHandler {
      public:
        explicit VerifyResult(Impl& impl) : impl_(impl) {}
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int param) override {
            int outcome = 0;
            if (event == BulkVerifierEvent::AllChunksMatched) {
                outcome = ImageDownloadEvent::VerifySucceeded;
            } else if (event == BulkVerifierEvent::ChunksFailed) {
                outcome = ImageDownloadEvent::VerifyFailed;
            } else {
                return;
            }
            // Raised on the download's own verify thread, so that every handler of the download
            // runs on a thread the download owns (and may destroy it from there).
            {
                std::lock_guard<std::mutex> lk(impl_.verifyLock);
                impl_.verifyEnd =
                    Outcome{outcome, outcome == ImageDownloadEvent::VerifySucceeded ? 0 : param};
            }
            impl_.verifySignal.notify_all();
        }

      private:
        Impl& impl_;
    };

    Impl(ImageDownload& own, NyxSystem& sys, const Image& img)
        : owner(own),
          system(sys),
          connection(sys.GetConnection()),
          image(img),
          verifyResult(*this),
          verifier(sys) {
        // A block write the unit refused or flagged never reached its memory.
        receiver = std::make_unique<ResponseReceiver>(
            connection, [this](int id, ResponseOutcome outcome) { OnOutcome(id, outcome); },
            FlaggedReply::Failed);
        // Block writes are answered as fast as they are queued: their outcomes are kept until
        // the download has recorded their ids.
        receiver->BeginBatch();
        verifier.Subscribe(BulkVerifierEvent::AllChunksMatched, &verifyResult);
        verifier.Subscribe(BulkVerifierEvent::ChunksFailed, &verifyResult);
        running = true;
        downloadWorker.Start([this] { DownloadWorker(); });
        verifyWorker.Start([this] { VerifyWorker(); });
        responseWorker.Start([this] { ResponseWorker(); });
    }

    // Run by the owner's destructor, on whichever thread: no handler is called from here on
    // and the workers end after the run they are in. The verifier's outcome is no longer
    // taken once this returns.
    void Stop() {
        open = false;
        {
            std::lock_guard<std::mutex> a(downloadLock);
            std::lock_guard<std::mutex> b(verifyLock);
            std::lock_guard<std::mutex> c(responseLock);
            running = false;
        }
        downloadSignal.notify_all();
        verifySignal.notify_all();
        responseSignal.notify_all();
        verifier.Unsubscribe(BulkVerifierEvent::AllChunksMatched, &verifyResult);
        verifier.Unsubscribe(BulkVerifierEvent::ChunksFailed, &verifyResult);
        // The state may be freed after the connection is gone (see ~Impl): nothing of the
        // connection is heard or touched from here on.
        if (receiver) receiver->Close();
        CloseReplies(verifier);
    }

    // On the thread of the destructor, or on the worker that ran the handler destroying the
    // download, after its last line: every worker has ended.
    ~Impl() { receiver.reset(); }

    // Reads what a run needs, on the caller's thread; nullopt without valid boards.
    std::optional<Snapshot> TakeSnapshot(bool needSynthesiser) {
        // Another download on the connection may be installing its table right now.
        const auto described = TransferTurn::LockDescriptions(connection);
        const NyxController& c = system.GetController();
        if (!c.IsValid()) return std::nullopt;
        if (needSynthesiser && !system.GetSynthesiser().IsValid()) return std::nullopt;
        Snapshot s;
        s.caps = c.GetCapabilities();
        s.fastTransfer = s.caps.FastTransfer;
        s.maxImageSize = s.caps.MaxImageSize;
        s.model = c.GetModel();
        s.description = c.GetDescription();
        s.version = c.GetVersion();
        s.table = c.GetImageTable();
        s.format = ImageFormat(system);
        s.uuid = image.GetUUID();
        s.name = image.Name();
        return s;
    }

    // Under downloadLock: true, with its log line, while a download runs.
    bool DownloadBusyLocked() const {
        if (downloadBusy)
            NYX_LOG(warning) << "Image Download: not started, a download is in progress";
        return downloadBusy;
    }
    bool DownloadBusy() {
        std::lock_guard<std::mutex> lk(downloadLock);
        return DownloadBusyLocked();
    }

    void Raise(int event, int param, void* sender = nullptr) {
        // A download destroyed meanwhile (from another of its handlers) calls no handler.
        if (!open) return;
        const RaisingEvents raising(this);
        trigger.Trigger(sender != nullptr ? sender : this, event, param);
    }

    // The event that ends a run: raised once the object is free again, so that a handler may
    // start the next run as soon as it hears it.
    struct Outcome {
        int event;
        int param;
    };
    using Ending = std::optional<Outcome>;

    void FreeDownload() {
        std::lock_guard<std::mutex> lk(downloadLock);
        downloadBusy = false;
    }

    void FreeVerify() {
        std::lock_guard<std::mutex> lk(verifyLock);
        verifyBusy = false;
    }

    void InstallTable(const Snapshot& s, const ImageTable& table) {
        const auto described = TransferTurn::LockDescriptions(connection);
        system.SetController(NyxController(s.model, s.description, s.caps, s.version, table));
    }

    // Adds the entry to the table the description holds now: another download on the
    // connection may have added its own since this one started.
    void InstallEntry(const Snapshot& s, const ImageTableEntry& entry) {
        const auto described = TransferTurn::LockDescriptions(connection);
        ImageTable table = system.GetController().GetImageTable();
        const int index = entry.GetId();
        auto at = std::find_if(table.begin(), table.end(),
                               [index](const ImageTableEntry& e) { return e.GetId() > index; });
        table.insert(at, entry);
        // A table not read whole stays so: the entry joins what is known of it.
        system.SetController(NyxController(s.model, s.description, s.caps, s.version, table,
                                           system.GetController().IsImageTableValid()));
    }

    bool Running(std::mutex& workerLock) {
        std::lock_guard<std::mutex> lk(workerLock);
        return running;
    }

    // ---- download -------------------------------------------------------------------------

    void DownloadWorker() {
        std::unique_lock<std::mutex> lk(downloadLock);
        while (true) {
            downloadSignal.wait(lk, [this] { return !running || downloadJob.has_value(); });
            if (!running) return;
            const Snapshot job = std::move(*downloadJob);
            downloadJob.reset();
            lk.unlock();
            if (job.present) {
                // Started from a handler of this download's events: said here.
                FreeDownload();
                Raise(ImageDownloadEvent::DownloadFinished, 0, &owner);
            } else if (job.fastTransfer) {
                const Ending ending = FastDownload(job);
                FreeDownload();
                if (ending) Raise(ending->event, ending->param);
            } else {
                std::optional<bool> tailComplete;
                const Ending ending = RecordDownload(job, tailComplete);
                if (ending) {
                    FreeDownload();
                    Raise(ending->event, ending->param);
                } else {
                    // The response worker ends it, and frees the object then.
                    SettleRecordTail(tailComplete.value_or(false));
                }
            }
            lk.lock();
        }
    }

    Ending FastDownload(const Snapshot& s) {
        // From the add, which opens the controller's memory on the new entry, to the table
        // that records it, no other operation's transfer may come between.
        TransferTurn turn(connection, [this] { return Running(downloadLock); });
        if (!turn) return std::nullopt;  // stopped before anything was sent

        ByteDeque& bytes = imageBytes;
        ClearBuffer(bytes);
        const int pointBytes = FormatImageBuffer(image, system, bytes, s.format);
        const uint32_t points = static_cast<uint32_t>(image.size());
        const uint32_t byteLength = static_cast<uint32_t>(pointBytes) * points;

        std::vector<uint8_t> add(s.uuid.begin(), s.uuid.end());
        Append(add, byteLength);
        Append(add, points);
        Append(add, static_cast<uint32_t>(s.format.Code()));
        std::string name = s.name;
        name.resize(kNameBytes, ' ');
        add.insert(add.end(), name.begin(), name.end());

        const DeviceReport reply = connection->SendMsgBlocking(
            WriteRequest(FunctionCode::ImageTable, 0, add, ImageTableContext::Add));
        if (!reply.Done() || reply.IsCrcError()) {
            // Nothing of a corrupted reply is used, not even its flags, and a request that timed
            // out may have been carried out all the same: whether the controller added the entry,
            // and where, is unknown. An entry it may have added is erased again.
            NYX_LOG(error) << "Image Download: the controller's answer to the image-table add of ["
                           << s.name << "] "
                           << (reply.Done() ? "was corrupted" : "did not come")
                           << "; the image is not downloaded";
            WithdrawAdd(s);
            return Outcome{ImageDownloadEvent::TableAddRefused, 0};
        }
        // The controller has added the entry whatever else its reply says, unless it refused:
        // any other complete reply gives the entry, so that it never stays on the controller
        // unknown.
        if (reply.IsNAK()) return Outcome{ImageDownloadEvent::TableAddRefused, 0};
        const int index = reply.GetHeader().ADDR;
        const auto payload = reply.GetPayload<std::vector<unsigned char>>();
        const uint32_t address = payload.size() < kAddressBytes ? 0 : FromBytes<uint32_t>(payload);
        Raise(ImageDownloadEvent::TableEntryAdded, index);
        if (!open) {
            // Destroyed by that handler: the entry stays, as it would for a closed connection.
            // The handler may have destroyed the connection too, and no transfer was started:
            // the turn goes back without a word to the connection.
            turn.LeaveUnused();
            return std::nullopt;
        }

        const std::size_t wanted = bytes.size();
        const std::optional<TransferEnd> end = Transfer(
            bytes,
            [&] { return connection->MemoryDownload(bytes, address, index, BoostUuid(s.uuid)); },
            wanted);
        // A transfer that did not start was logged by the connection.
        const int moved = end ? end->moved : 0;
        if (!end || !end->ok || moved < 1 || static_cast<std::size_t>(moved) < wanted) {
            EraseEntry(index, s.name);
            return Outcome{ImageDownloadEvent::TransferEmpty, 0};
        }

        InstallEntry(s, ImageTableEntry(index, address, points, static_cast<uint32_t>(moved), 0,
                                        s.uuid, s.name));
        return Outcome{ImageDownloadEvent::DownloadFinished, moved};
    }

    // The entry of an image that did not arrive whole is erased again, so that the controller's
    // table stays the one the description holds. The turn is still held: no other add has
    // moved the index.
    void EraseEntry(int index, const std::string& name) {
        if (!ImageTableRequests::Erase(connection, static_cast<uint16_t>(index))) {
            NYX_LOG(error) << "Image Download: entry " << index << " [" << name
                           << "] of a failed transfer could not be erased";
        }
    }

    // After an add whose answer could not be read: the controller says itself, in answers that
    // can be trusted, whether it holds the image, and where. The description never held it
    // (the start found no entry with its UUID), so neither table keeps it.
    void WithdrawAdd(const Snapshot& s) {
        const std::optional<uint16_t> index = ImageTableRequests::Find(connection, s.uuid);
        if (index) EraseEntry(*index, s.name);
    }

    // Runs one memory transfer of the buffer; how it ended, or nothing when the connection
    // refused it. The connection no longer touches the buffer when this returns.
    template <typename Start>
    std::optional<TransferEnd> Transfer(const ByteDeque& buffer, Start start, std::size_t bytes) {
        return RunMemoryTransfer(connection, buffer, start, TransferBound(*connection, bytes));
    }

    // Runs a record download. The opening write is exchanged: a unit that refuses to take an
    // image is sent no block. Blocks go out back to back, but none after a failed one has been
    // seen; the writes describing the image follow one at a time, each once everything before
    // it was taken, since the closing status tells the controller that it holds a whole image. Once
    // blocks are queued the response worker ends the download; `tailComplete` then says whether
    // every write after the blocks was queued.
    Ending RecordDownload(const Snapshot& s, std::optional<bool>& tailComplete) {
        if (!Exchanged(connection, ControllerWrite(ControllerRegister::Status,
                                                   ToBytes<uint16_t>(kStatusDownloading)))) {
            return Outcome{ImageDownloadEvent::TransferEmpty, 0};
        }
        // The blocks overwrite the image the controller held: it is no longer held whole.
        InstallTable(s, ImageTable{});
        const ImageBytes::RecordImage records =
            ImageBytes::BuildRecordImage(image, system, s.maxImageSize);
        {
            std::lock_guard<std::mutex> lk(pendingLock);
            record = RecordState{};
            record.ended = false;
        }
        tailComplete = false;
        for (std::size_t i = 0; i < records.blocks.size(); ++i) {
            if (!Running(downloadLock)) return std::nullopt;
            const ImageBytes::RecordBlock& b = records.blocks[i];
            {
                std::lock_guard<std::mutex> lk(pendingLock);
                if (record.failed) return std::nullopt;
            }
            const int id =
                connection->SendMsg(WriteRequest(FunctionCode::ImageBlocks, b.address, b.bytes));
            {
                // Known as final before its outcome can be delivered (Track hands it over).
                std::lock_guard<std::mutex> lk(pendingLock);
                if (i + 1 == records.blocks.size()) record.finalId = id;
                // A block that never left cannot be in the unit's memory.
                if (id < 1) {
                    record.failed = true;
                    return std::nullopt;
                }
                record.blockIds.insert(id);
            }
            receiver->Track(id);
        }
        if (!AllTaken()) return std::nullopt;

        const uint16_t lengthWord = static_cast<uint16_t>(records.count - 1);
        if (!QueueTailWrite(
                ControllerWrite(ControllerRegister::ImageLength, ToBytes<uint16_t>(lengthWord))) ||
            !AllTaken() ||
            !QueueTailWrite(ControllerWrite(ControllerRegister::ImageUuid,
                                            std::vector<uint8_t>(s.uuid.begin(), s.uuid.end()))) ||
            !AllTaken()) {
            return std::nullopt;
        }
        const uint32_t count = static_cast<uint32_t>(records.count);
        const ImageTableEntry entry(0, 0, count, count * 4 * ImageBytes::kRecordBytes, 0, s.uuid,
                                    s.name);
        {
            // Installed by the response worker only once the status write was taken.
            std::lock_guard<std::mutex> lk(pendingLock);
            record.install = [this, s, entry] { InstallTable(s, ImageTable{entry}); };
        }
        tailComplete = QueueTailWrite(
            ControllerWrite(ControllerRegister::Status,
                            ToBytes<uint16_t>(records.compact ? kStatusCompact : kStatusFull)));
        return std::nullopt;
    }

    // Waits until the unit has answered every write queued so far. False as soon as one of
    // them failed, or when the download is being stopped.
    bool AllTaken() {
        constexpr auto kLook = std::chrono::milliseconds(50);
        std::unique_lock<std::mutex> lk(pendingLock);
        for (;;) {
            if (record.failed) return false;
            if (record.blockIds.empty() && record.tailIds.empty()) return true;
            lk.unlock();
            if (!Running(downloadLock)) return false;
            lk.lock();
            answered.wait_for(lk, kLook, [this] {
                return record.failed || (record.blockIds.empty() && record.tailIds.empty());
            });
        }
    }

    // The image is installed only once the unit has taken the writes after the blocks, so each
    // of them is followed to its answer like a block.
    bool QueueTailWrite(const HostReport& request) {
        const int id = connection->SendMsg(request);
        if (id < 1) return false;
        {
            std::lock_guard<std::mutex> lk(pendingLock);
            record.tailIds.insert(id);
        }
        receiver->Track(id);
        return true;
    }

    // The download worker has queued everything it will and the object is free again: from
    // now on the response worker may end the download.
    void SettleRecordTail(bool complete) {
        {
            std::lock_guard<std::mutex> lk(pendingLock);
            record.tailQueued = true;
            if (!complete) record.failed = true;
        }
        {
            std::lock_guard<std::mutex> lk(responseLock);
            settle = true;
        }
        responseSignal.notify_one();
    }

    // ---- block-write outcomes ---------------------------------------------------------------

    void OnOutcome(int id, ResponseOutcome outcome) {
        {
            std::lock_guard<std::mutex> lk(responseLock);
            outcomes.emplace_back(id, outcome);
        }
        responseSignal.notify_one();
    }

    // Applies one outcome of the record download; true when it is a failed block write to be
    // reported. Nothing is reported once the download has ended. Any failed write fails the
    // image: the unit's memory then misses what that write carried.
    bool Apply(int id, ResponseOutcome outcome) {
        bool report = false;
        {
            std::lock_guard<std::mutex> lk(pendingLock);
            if (record.ended) return false;
            const bool tail = record.tailIds.erase(id) != 0;
            const bool block = record.blockIds.erase(id) != 0;
            // An earlier download's outcome still queued when this one began.
            if (!tail && !block) return false;
            if (outcome == ResponseOutcome::Answered) {
                if (block && id == record.finalId) record.finalAnswered = true;
            } else {
                record.failed = true;
                report = !tail;
            }
        }
        answered.notify_all();
        return report;
    }

    // The end of the record download, once: a failure as soon as the worker is done, success
    // only when the final block and every write after it were answered.
    Ending RecordEnding() {
        std::function<void()> install;
        {
            std::lock_guard<std::mutex> lk(pendingLock);
            if (record.ended || !record.tailQueued) return std::nullopt;
            if (record.failed) {
                record.ended = true;
                return Outcome{ImageDownloadEvent::TransferEmpty, 0};
            }
            if (!record.finalAnswered || !record.tailIds.empty() || !record.install)
                return std::nullopt;
            record.ended = true;
            install = std::move(record.install);
        }
        install();
        return Outcome{ImageDownloadEvent::DownloadFinished, 0};
    }

    void ResponseWorker() {
        std::unique_lock<std::mutex> lk(responseLock);
        while (true) {
            responseSignal.wait(lk, [this] { return !running || !outcomes.empty() || settle; });
            if (!running) return;
            std::deque<std::pair<int, ResponseOutcome>> batch;
            batch.swap(outcomes);
            settle = false;
            lk.unlock();
            for (const auto& [id, outcome] : batch) {
                if (Apply(id, outcome)) Raise(ImageDownloadEvent::MessageError, id);
            }
            if (const Ending ending = RecordEnding()) {
                FreeDownload();
                Raise(ending->event, ending->param);
            }
            lk.lock();
        }
    }

    // ---- verification -----------------------------------------------------------------------

    void VerifyWorker() {
        std::unique_lock<std::mutex> lk(verifyLock);
        while (true) {
            verifySignal.wait(lk, [this] {
                return !running || verifyJob.has_value() || verifyEnd.has_value();
            });
            if (!running) return;
            if (verifyEnd) {
                const Outcome end = *verifyEnd;
                verifyEnd.reset();
                lk.unlock();
                FreeVerify();
                Raise(end.event, end.param);
                lk.lock();
                continue;
            }
            const Snapshot job = std::move(*verifyJob);
            verifyJob.reset();
            lk.unlock();
            const Ending ending = job.fastTransfer ? FastVerify(job) : RecordVerify(job);
            // A block-read verification stays busy until the verifier ends it.
            if (ending) {
                FreeVerify();
                Raise(ending->event, ending->param);
            }
            lk.lock();
        }
    }

    Ending FastVerify(const Snapshot& s) {
        ByteDeque& expected = verifyBytes;
        ClearBuffer(expected);
        FormatImageBuffer(image, system, expected, s.format);
        // The start found it in the table it handed over.
        const ImageTableEntry* entry = EntryOf(s.table, s.uuid);
        if (entry == nullptr) return Outcome{ImageDownloadEvent::VerifyFailed, 0};

        const TransferTurn turn(connection, [this] { return Running(verifyLock); });
        if (!turn) {
            // Stopped before anything was sent.
            FreeVerify();
            return std::nullopt;
        }
        ClearBuffer(readBack);
        const std::optional<TransferEnd> end = Transfer(
            readBack,
            [&] {
                return connection->MemoryUpload(readBack, entry->GetAddress(),
                                                static_cast<int>(entry->GetByteLength()),
                                                entry->GetId(), BoostUuid(entry->GetUUID()));
            },
            entry->GetByteLength());
        const bool failed = !end || !end->ok;

        // A read-back never passes on fewer bytes than the image: the first byte it misses is
        // where it differs. Transfers round their length up, so extra bytes are ignored.
        const std::size_t n = expected.size();
        std::size_t i = 0;
        while (i < n && i < readBack.size() && readBack[i] == expected[i]) ++i;
        if (i == n && !failed) {
            return Outcome{ImageDownloadEvent::VerifySucceeded, 0};
        }
        return Outcome{ImageDownloadEvent::VerifyFailed, static_cast<int>(i)};
    }

    Ending RecordVerify(const Snapshot& s) {
        const ImageBytes::RecordImage records =
            ImageBytes::BuildRecordImage(image, system, s.maxImageSize);
        for (const ImageBytes::RecordBlock& b : records.blocks) {
            const int id = connection->SendMsg(ReadRequest(FunctionCode::ImageBlocks, b.address,
                                                           static_cast<uint16_t>(b.bytes.size())));
            verifier.AddChunk(std::make_shared<VerifyChunk>(id, b.bytes, b.address));
        }
        verifier.MarkLastChunk();
        // The verifier's worker ends this verification.
        return std::nullopt;
    }

    ImageDownload& owner;
    NyxSystem& system;
    IConnectionManager* const connection;
    const Image& image;
    // The connection's transfer thread works on these while a transfer runs; they outlive
    // every transfer this object starts.
    ByteDeque imageBytes;
    ByteDeque verifyBytes;
    ByteDeque readBack;
    ImageDownloadEventTrigger trigger;
    VerifyResult verifyResult;
    BulkVerifier verifier;
    std::unique_ptr<ResponseReceiver> receiver;

    // Where the record download stands; the response worker ends it from this.
    struct RecordState {
        std::set<int> blockIds;       // block writes not yet answered
        int finalId = -1;             // the last block write
        bool finalAnswered = false;   // ... and the unit took it
        std::set<int> tailIds;        // writes after the blocks not yet answered
        bool tailQueued = false;      // the worker has queued all it will
        bool failed = false;          // a write the image needs failed or never left
        std::function<void()> install;  // gives the description the image, once it is whole
        bool ended = true;            // its end was raised (or none runs): nothing more comes
    };
    std::mutex pendingLock;
    std::condition_variable answered;  // a write of the record download was answered
    RecordState record;
    // The UUID the last download was started with: a verification checks that image.
    std::optional<Uuid> downloadedUuid;

    bool running = false;
    // Until the owner's destructor: events are raised.
    std::atomic<bool> open{true};

    std::mutex downloadLock;
    std::condition_variable downloadSignal;
    bool downloadBusy = false;
    std::optional<Snapshot> downloadJob;
    WorkerThread downloadWorker;

    std::mutex verifyLock;
    std::condition_variable verifySignal;
    bool verifyBusy = false;
    std::optional<Snapshot> verifyJob;
    std::optional<Outcome> verifyEnd;  // the verifier's outcome of a block-road verification
    WorkerThread verifyWorker;

    std::mutex responseLock;
    std::condition_variable responseSignal;
    std::deque<std::pair<int, ResponseOutcome>> outcomes;
    bool settle = false;  // the record download's worker is done: its end may be due
    WorkerThread responseWorker;
};

ImageDownload::ImageDownload(NyxSystem& system, const Image& image)
    : p_(std::make_unique<Impl>(*this, system, image)) {}

ImageDownload::~ImageDownload() {
    p_->Stop();
    Retire(p_, {&p_->downloadWorker, &p_->verifyWorker, &p_->responseWorker});
}

bool ImageDownload::StartDownload() {
    if (RefusedOnReadingThread(p_->connection, "Image Download")) return false;
    if (RefusedForAnotherUnit(p_->system, "Image Download")) return false;
    if (p_->connection == nullptr || !p_->connection->IsOpen()) {
        NYX_LOG(error) << "Image Download: not started, the system is not connected";
        return false;
    }
    std::optional<Snapshot> s = p_->TakeSnapshot(true);
    if (!s) {
        NYX_LOG(error) << "Image Download: not started, no identified controller and synthesiser";
        return false;
    }
    // Refused before anything reaches the unit: a second start must not ask the controller's
    // status behind the first download's outstanding replies. The claim below tests it again.
    if (p_->DownloadBusy()) return false;
    if (s->fastTransfer) {
        if (EntryOf(s->table, s->uuid) != nullptr) {
            if (!RaisingEvents::On(p_.get())) {
                p_->Raise(ImageDownloadEvent::DownloadFinished, 0, this);
                return true;
            }
            // A handler of this download's own events cannot be told on its own thread: the
            // download's thread says it, and the download is busy until then.
            s->present = true;
        }
    } else {
        // The single image's length register holds the point count minus one: an image without
        // points would be described as one of 65536.
        if (p_->image.size() == 0) {
            NYX_LOG(error) << "Image Download: not started, the image [" << s->name
                           << "] has no points";
            return false;
        }
        if (!s->caps.SimultaneousPlayback) {
            // A status that cannot be read counts as not playing.
            const std::optional<uint16_t> status = FetchWord(
                p_->connection, ReadRequest(FunctionCode::ControllerRegisters,
                                            ControllerRegister::Status, sizeof(uint16_t)));
            if (status && (*status & kPlayingBit)) {
                NYX_LOG(error) << "Image Download: not started, the controller is playing back";
                return false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lk(p_->downloadLock);
        if (p_->DownloadBusyLocked()) return false;
        p_->downloadBusy = true;
    }
    // Late outcomes of an earlier download are not this one's. Done before the worker can see
    // the request, so that nothing of this download is forgotten.
    p_->receiver->Forget();
    {
        std::lock_guard<std::mutex> lk(p_->pendingLock);
        p_->downloadedUuid = s->uuid;
    }
    Impl& d = *p_;
    // Signalled under the lock: from here on a handler of this run may destroy the download,
    // so nothing of it is touched once the lock is let go.
    std::lock_guard<std::mutex> lk(d.downloadLock);
    d.downloadJob = std::move(s);
    d.downloadSignal.notify_one();
    return true;
}

bool ImageDownload::StartVerify() {
    if (RefusedOnReadingThread(p_->connection, "Image Verify")) return false;
    if (RefusedForAnotherUnit(p_->system, "Image Verify")) return false;
    if (p_->connection == nullptr || !p_->connection->IsOpen()) {
        NYX_LOG(error) << "Image Verify: not started, the system is not connected";
        return false;
    }
    std::optional<Snapshot> s = p_->TakeSnapshot(false);
    if (!s) {
        NYX_LOG(error) << "Image Verify: not started, no identified controller";
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(p_->pendingLock);
        if (p_->downloadedUuid) s->uuid = *p_->downloadedUuid;
    }
    // A memory read-back needs the image's entry: without one there is nothing to compare with.
    if (s->fastTransfer && EntryOf(s->table, s->uuid) == nullptr) {
        NYX_LOG(error) << "Image Verify: not started, the image [" << s->name
                       << "] is not in the controller's image table";
        return false;
    }
    Impl& d = *p_;
    // Signalled under the lock, as a download's start is.
    std::lock_guard<std::mutex> lk(d.verifyLock);
    if (d.verifyBusy) {
        NYX_LOG(warning) << "Image Verify: not started, a verification is in progress";
        return false;
    }
    d.verifyBusy = true;
    d.verifier.Reset();
    d.verifyJob = std::move(s);
    d.verifySignal.notify_one();
    return true;
}

int ImageDownload::GetVerifyError() {
    return p_->verifier.NextError();
}

void ImageDownload::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void ImageDownload::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
