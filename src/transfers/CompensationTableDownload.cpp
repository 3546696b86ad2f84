#include "nyx/transfers/CompensationTableDownload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/WorkerThread.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/transfers/BulkVerifier.h"
#include "nyx/data/VerifyChunk.h"
#include "transfers/CompensationLayout.h"
#include "transfers/RequestPass.h"
#include "transfers/StoreFile.h"

namespace Nyx {

namespace {

// At most this much table data is unanswered while downloading, and read back before the
// verifier is let to catch up; reads are paced so that the unit's replies never pile up.
constexpr int kDownloadCredit = 512;
constexpr int kVerifyCredit = 1024;
constexpr auto kDrainPoll = std::chrono::milliseconds(50);
constexpr auto kReadGap = std::chrono::milliseconds(5);

constexpr uint16_t kGlobalMode = 0x0000;
constexpr uint16_t kChannelMode = 0x000F;

}  // namespace

struct CompensationTableDownload::Impl {
    // Turns the verifier's outcome into this download's verify events.
    class VerifyResult : public IEventHandler {
      public:
        explicit VerifyResult(Impl* owner) : owner_(owner) {}
        using IEventHandler::EventAction;
        void EventAction(void* /*sender*/, const int event, const int param) override {
            // Raised on the download's own verify thread, so that every handler of the download
            // runs on a thread the download owns (and may destroy it from there).
            std::optional<std::pair<int, int>> end;
            if (event == BulkVerifierEvent::AllChunksMatched) {
                end.emplace(CompensationEvent::VerifySucceeded, 0);
            } else if (event == BulkVerifierEvent::ChunksFailed) {
                // The count the verifier ended with: a verification started from another
                // thread once this one is free resets the verifier's list.
                end.emplace(CompensationEvent::VerifyFailed, param);
            }
            if (!end) return;
            {
                std::lock_guard<std::mutex> lk(owner_->m);
                owner_->verifyEnd = end;
            }
            owner_->cv.notify_all();
        }

      private:
        Impl* const owner_;
    };

    Impl(NyxSystem& sys, const CompensationTable& t, const RFChannel& ch)
        : system(sys),
          table(t),
          channel(ch.IsAll() ? 0 : static_cast<int>(ch)),
          connection(sys.GetConnection()),
          verifier(sys),
          verifyResult(this) {}

    // Prepares the table once; false when it cannot be built or addressed.
    bool Prepare();
    // The checks both starts make: an open connection, a synthesiser, a table that fits, and for
    // one channel the synthesiser's support for it. Why the operation cannot start, or nothing
    // when it can.
    const char* Unready();
    bool Running();
    // Frees the download for the next start once per run: a later call for the same run,
    // made after another start has claimed the object, leaves that start's claim alone.
    void ReleaseRun(unsigned run) {
        std::lock_guard<std::mutex> lk(m);
        if (releasedRun >= run) return;
        releasedRun = run;
        downloadBusy = false;
    }
    // The synthesiser-register writes that select the table's compensation mode, in order.
    std::vector<HostReport> ModeWrites() const;
    bool Pause(std::chrono::milliseconds d);
    void DownloadWorker();
    void VerifyWorker();
    // Frees the verification, then raises its outcome: a handler may start the next one.
    void EndVerify(int event, int param);

    NyxSystem& system;
    const CompensationTable& table;
    const int channel;  // 0: all channels
    IConnectionManager* const connection;
    CompensationEventTrigger trigger;

    std::mutex prepareLock;
    bool prepared = false;
    bool preparable = true;
    CompensationLayout layout;
    std::vector<std::vector<uint8_t>> requests;  // the device bytes of each request, in order

    std::mutex m;
    std::condition_variable cv;
    bool running = true;
    bool downloadRequested = false;
    bool downloadBusy = false;
    unsigned downloadRun = 0;   // runs begun; each opens the pass of the same number
    unsigned releasedRun = 0;   // the last run freed
    bool verifyRequested = false;
    bool verifyBusy = false;
    std::optional<std::pair<int, int>> verifyEnd;  // the verifier's outcome, to raise
    // Until the owner's destructor: events are raised.
    std::atomic<bool> open{true};

    BulkVerifier verifier;
    VerifyResult verifyResult;
    std::unique_ptr<RequestPass> pass;
    WorkerThread downloadThread;
    WorkerThread verifyThread;
};

namespace {
constexpr const char* kDoesNotFit = "the table does not fit the synthesiser's compensation memory";
}  // namespace

bool CompensationTableDownload::Impl::Prepare() {
    std::lock_guard<std::mutex> lk(prepareLock);
    if (prepared) return true;
    if (!preparable) return false;
    try {
        const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
        const CompensationTable ready =
            channel == 0 ? CompensationTable(system, table)
                         : CompensationTable(caps.LUTDepth - 2, caps.LowerFreq, caps.UpperFreq,
                                             table);
        layout.channel = channel;
        layout.cells = ready.Size();
        if (!layout.Fits()) {
            preparable = false;
            return false;
        }
        requests.clear();
        requests.reserve(layout.Requests());
        for (std::size_t r = 0; r < layout.Requests(); ++r)
            requests.push_back(layout.RequestBytes(system, ready, r));
    } catch (const std::exception&) {
        // A depth the table cannot take (a synthesiser with a depth below 2 for one channel).
        preparable = false;
        return false;
    }
    prepared = true;
    return true;
}

const char* CompensationTableDownload::Impl::Unready() {
    if (connection == nullptr || !connection->IsOpen()) return "the system is not connected";
    if (!system.GetSynthesiser().IsValid()) return "no identified synthesiser";
    if (!Prepare()) return kDoesNotFit;
    if (channel == 0) return nullptr;
    const std::optional<uint16_t> mode =
        FetchWord(connection, ReadRequest(FunctionCode::SynthesiserRegisters,
                                          SynthesiserRegister::CompensationMode, 2));
    if (!mode) return "the synthesiser's compensation mode could not be read";
    if ((*mode & SynthesiserRegister::ChannelCompensationSupport) == 0)
        return "the synthesiser has no compensation of one channel";
    return nullptr;
}

std::vector<HostReport> CompensationTableDownload::Impl::ModeWrites() const {
    constexpr uint8_t fc = FunctionCode::SynthesiserRegisters;
    if (channel == 0)
        return {
            WriteValueRequest<uint16_t>(fc, SynthesiserRegister::CompensationMode, kGlobalMode)};
    // The mask makes the mode write change only this channel's bit.
    const auto mask = static_cast<uint16_t>(1u << (channel - 1));
    return {WriteValueRequest<uint16_t>(fc, SynthesiserRegister::WriteMask, mask),
            WriteValueRequest<uint16_t>(fc, SynthesiserRegister::CompensationMode, kChannelMode)};
}

bool CompensationTableDownload::Impl::Running() {
    std::lock_guard<std::mutex> lk(m);
    return running;
}

bool CompensationTableDownload::Impl::Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(m);
    return !cv.wait_for(lk, d, [this] { return !running; });
}

void CompensationTableDownload::Impl::DownloadWorker() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [this] { return downloadRequested || !running; });
            if (!running) return;
            downloadRequested = false;
        }
        // Free for the next start as soon as the pass's end is settled, before its events can
        // be raised: a caller that starts again on the end event is never refused. The pass's
        // event thread frees it too, just before it raises an end that comes while this run
        // is still sending.
        unsigned run;
        {
            std::lock_guard<std::mutex> lk(m);
            run = ++downloadRun;
        }
        const auto release = [this, run] { ReleaseRun(run); };
        const auto stop = [this] { return !Running() || !connection->IsOpen(); };
        pass->Begin();
        // The mode writes are followed to their answers before any cell is written: a refused
        // mask would let the mode write change every channel's bit, and cells written under a
        // mode the synthesiser refused are not the table it uses.
        const std::vector<HostReport> modeWrites = ModeWrites();
        bool moded = true;
        for (std::size_t w = 0; w < modeWrites.size(); ++w) {
            const bool final = requests.empty() && w + 1 == modeWrites.size();
            const int id = connection->SendMsg(modeWrites[w]);
            if (final || id < 1) release();
            pass->Sent(id, final);
            if (id < 1 || !pass->WaitDrained(kDrainPoll, stop) || pass->Failed()) {
                moded = false;
                break;
            }
        }
        if (!moded || requests.empty()) {
            pass->End();
            release();
            continue;
        }
        const int cost =
            static_cast<int>(layout.CellsPerRequest() * CompensationLayout::kCellBytes);
        int credit = kDownloadCredit;
        for (std::size_t r = 0; r < requests.size(); ++r) {
            if (credit < 1) {
                pass->WaitDrained(kDrainPoll, stop);
                credit = kDownloadCredit;
            }
            // Nothing more is written once a write has failed: the run has ended with it.
            if (!Running() || pass->Failed()) break;
            credit -= cost;
            const auto address = static_cast<uint16_t>(layout.Address(layout.FirstCell(r)));
            const int id =
                connection->SendMsg(WriteRequest(FunctionCode::Compensation, address, requests[r]));
            const bool last = r + 1 == requests.size();
            if (last || id < 1) release();
            pass->Sent(id, last);
            if (id < 1) break;
        }
        pass->End();
        release();
    }
}

void CompensationTableDownload::Impl::VerifyWorker() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [this] { return verifyRequested || verifyEnd || !running; });
            if (!running) return;
            if (verifyEnd) {
                const std::pair<int, int> end = *verifyEnd;
                verifyEnd.reset();
                lk.unlock();
                EndVerify(end.first, end.second);
                continue;
            }
            verifyRequested = false;
        }
        if (requests.empty()) {
            EndVerify(CompensationEvent::VerifySucceeded, 0);
            continue;
        }
        const int cost = static_cast<int>(layout.CellsPerRequest() * CompensationLayout::kCellBytes);
        int credit = kVerifyCredit;
        bool stopped = false;
        for (std::size_t r = 0; r < requests.size(); ++r) {
            if (!Pause(kReadGap)) {
                stopped = true;
                break;
            }
            if (credit < 1) {
                verifier.WaitUntilDone();
                credit = kVerifyCredit;
            }
            credit -= cost;
            const auto address = static_cast<uint16_t>(layout.Address(layout.FirstCell(r)));
            const auto length = static_cast<uint16_t>(requests[r].size());
            const int id = connection->SendMsg(
                ReadRequest(FunctionCode::Compensation, address, length));
            verifier.AddChunk(std::make_shared<VerifyChunk>(id, requests[r], address));
            // A closed connection answers nothing more; what was added still ends the batch.
            if (id < 1) break;
        }
        // Still busy until the verifier has ended the batch: a start taken before would reset
        // the verifier under this batch, which would then end as matched with its reads unread.
        if (!stopped) verifier.MarkLastChunk();
    }
}

void CompensationTableDownload::Impl::EndVerify(int event, int param) {
    {
        std::lock_guard<std::mutex> lk(m);
        verifyBusy = false;
    }
    if (open) trigger.Trigger(this, event, param);
}

CompensationTableDownload::CompensationTableDownload(NyxSystem& system,
                                                     const CompensationTable& table,
                                                     const RFChannel& channel)
    : p_(std::make_unique<Impl>(system, table, channel)) {
    Impl* impl = p_.get();
    impl->pass = std::make_unique<RequestPass>(
        impl->connection, impl->trigger, impl,
        RequestPass::Events{CompensationEvent::DownloadFinished, CompensationEvent::DownloadError,
                            /*finishedOnFinalFailure=*/false, /*endOnFailure=*/true},
        // A refused or error-flagged write left its cells in the synthesiser as they were.
        FlaggedReply::Failed, [impl](unsigned pass) { impl->ReleaseRun(pass); });
    impl->verifier.Subscribe(BulkVerifierEvent::AllChunksMatched, &impl->verifyResult);
    impl->verifier.Subscribe(BulkVerifierEvent::ChunksFailed, &impl->verifyResult);
    impl->downloadThread.Start([impl] { impl->DownloadWorker(); });
    impl->verifyThread.Start([impl] { impl->VerifyWorker(); });
}

CompensationTableDownload::~CompensationTableDownload() {
    p_->open = false;
    {
        std::lock_guard<std::mutex> lk(p_->m);
        p_->running = false;
    }
    p_->cv.notify_all();
    p_->pass->Stop();
    CloseReplies(p_->verifier);
    p_->verifier.Unsubscribe(BulkVerifierEvent::AllChunksMatched, &p_->verifyResult);
    p_->verifier.Unsubscribe(BulkVerifierEvent::ChunksFailed, &p_->verifyResult);
    Retire(p_, {&p_->downloadThread, &p_->verifyThread, &p_->pass->Thread()});
}

bool CompensationTableDownload::StartDownload() {
    if (RefusedOnReadingThread(p_->connection, "Compensation Table Download")) return false;
    if (RefusedForAnotherUnit(p_->system, "Compensation Table Download")) return false;
    const auto refuse = [](const char* why) {
        NYX_LOG(error) << "Compensation Table Download: not started, " << why;
        return false;
    };
    constexpr const char* kBusy = "a download is running";
    {
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->downloadBusy) return refuse(kBusy);
    }
    if (const char* why = p_->Unready()) return refuse(why);
    {
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->downloadBusy) return refuse(kBusy);
        p_->downloadBusy = true;
    }
    std::lock_guard<std::mutex> lk(p_->m);
    p_->downloadRequested = true;
    p_->cv.notify_all();
    return true;
}

bool CompensationTableDownload::StartVerify() {
    if (RefusedOnReadingThread(p_->connection, "Compensation Table Verify")) return false;
    if (RefusedForAnotherUnit(p_->system, "Compensation Table Verify")) return false;
    const auto refuse = [](const char* why) {
        NYX_LOG(error) << "Compensation Table Verify: not started, " << why;
        return false;
    };
    constexpr const char* kBusy = "a verification is running";
    {
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->verifyBusy) return refuse(kBusy);
    }
    if (const char* why = p_->Unready()) return refuse(why);
    {
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->verifyBusy) return refuse(kBusy);
        p_->verifyBusy = true;
    }
    p_->verifier.Reset();
    std::lock_guard<std::mutex> lk(p_->m);
    p_->verifyRequested = true;
    p_->cv.notify_all();
    return true;
}

int CompensationTableDownload::GetVerifyError() {
    return p_->verifier.NextError();
}

void CompensationTableDownload::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void CompensationTableDownload::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

int CompensationTableDownload::Store(bool isDefault, const std::string& name) {
    if (!p_->Prepare()) {
        NYX_LOG(error) << "Compensation Table Download: not stored, " << kDoesNotFit;
        return -1;
    }
    std::vector<uint8_t> body;
    for (const auto& r : p_->requests) body.insert(body.end(), r.begin(), r.end());
    return StoreFile(p_->system, FileType::CompensationTable, body, isDefault, name);
}

}  // namespace Nyx
