#include "nyx/transfers/ToneBufferDownload.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/EventTriggers.h"
#include "connection/exchange/WorkerThread.h"
#include "transfers/RequestPass.h"
#include "transfers/StoreFile.h"
#include "transfers/ToneBufferFormat.h"

namespace Nyx {

namespace {

// The synthesiser takes 32 entries (1024 bytes of entry data) before the host waits for its
// answers; a short pause first lets it finish committing the last of them.
constexpr int kCreditBytes = 1024;
constexpr auto kCreditPause = std::chrono::milliseconds(200);
constexpr auto kDrainPoll = std::chrono::milliseconds(50);
constexpr auto kPairGap = std::chrono::milliseconds(5);

// Position of the iterator in the buffer, or -1 when it is none of its 257 positions.
int PositionOf(const ToneBuffer& buffer, ToneBuffer::const_iterator it) {
    const ToneBuffer::const_iterator begin = buffer.cbegin();
    for (std::size_t i = 0; i <= ToneBuffer::kSize; ++i)
        if (begin + static_cast<std::ptrdiff_t>(i) == it) return static_cast<int>(i);
    return -1;
}

}  // namespace

struct ToneBufferDownload::Impl {
    Impl(NyxSystem& sys, ToneBuffer& buf)
        : system(sys), buffer(buf), connection(sys.GetConnection()) {}

    void Worker();
    // Frees the download for the next start once per run: a later call for the same run, made
    // after another start has claimed the object, leaves that start's claim alone.
    void ReleaseRun(unsigned run);
    // Sleeps unless the download is being destroyed; false then.
    bool Pause(std::chrono::milliseconds d);
    bool Running();

    NyxSystem& system;
    ToneBuffer& buffer;
    IConnectionManager* const connection;
    ToneBufferEventTrigger trigger;

    std::mutex m;
    std::condition_variable cv;
    bool running = true;
    bool requested = false;
    bool busy = false;  // from an accepted start until its pass has sent its last entry
    unsigned busyRun = 0;  // the pass of the run that holds busy; 0 until its worker opens it
    std::vector<std::vector<uint8_t>> entries;
    uint16_t startIndex = 0;

    std::unique_ptr<RequestPass> pass;
    WorkerThread worker;
};

bool ToneBufferDownload::Impl::Running() {
    std::lock_guard<std::mutex> lk(m);
    return running;
}

bool ToneBufferDownload::Impl::Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(m);
    return !cv.wait_for(lk, d, [this] { return !running; });
}

void ToneBufferDownload::Impl::ReleaseRun(unsigned run) {
    std::lock_guard<std::mutex> lk(m);
    if (!busy || busyRun != run) return;
    busy = false;
    busyRun = 0;
}

void ToneBufferDownload::Impl::Worker() {
    for (;;) {
        std::vector<std::vector<uint8_t>> todo;
        uint16_t index;
        {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [this] { return requested || !running; });
            if (!running) return;
            requested = false;
            todo.swap(entries);
            index = startIndex;
        }
        // The object is free for the next start as soon as the pass's end is settled, before
        // its events can be raised: a caller that starts again on an end event is never
        // refused. The pass's event thread frees it too, just before it raises an end that
        // comes while this run is still sending.
        const unsigned run = pass->Begin();
        {
            std::lock_guard<std::mutex> lk(m);
            busyRun = run;
        }
        const auto release = [this, run] { ReleaseRun(run); };
        const auto stop = [this] {
            return !Running() || connection == nullptr || !connection->IsOpen();
        };
        int credit = kCreditBytes;
        for (std::size_t k = 0; k < todo.size(); ++k, ++index) {
            if (credit <= 0) {
                if (!Pause(kCreditPause)) break;
                pass->WaitDrained(kDrainPoll, stop);
                credit = kCreditBytes;
            }
            // Nothing more is sent once a write has failed: the run has ended with it.
            if (!Running() || pass->Failed()) break;
            credit -= static_cast<int>(todo[k].size());
            const int entryId = connection ? connection->SendMsg(WriteRequest(
                                                 FunctionCode::SynthesiserRegisters,
                                                 SynthesiserRegister::ToneEntry, todo[k]))
                                           : -1;
            if (entryId < 1) {
                release();
                pass->Sent(entryId, true);
                break;
            }
            pass->Sent(entryId, false);
            // The commit makes the staged bytes the entry: never after bytes the synthesiser
            // did not take, which would commit whatever its staging register held before.
            if (!pass->WaitDrained(kDrainPoll, stop) || pass->Failed()) break;
            const int indexId =
                connection->SendMsg(WriteValueRequest<uint16_t>(FunctionCode::SynthesiserRegisters,
                                                                SynthesiserRegister::ToneIndex,
                                                                index));
            const bool last = k + 1 == todo.size();
            if (last || indexId < 1) release();
            pass->Sent(indexId, last);
            if (last || indexId < 1) break;
            if (!Pause(kPairGap)) break;
        }
        pass->End();
        release();
    }
}

ToneBufferDownload::ToneBufferDownload(NyxSystem& system, ToneBuffer& buffer)
    : p_(std::make_unique<Impl>(system, buffer)) {
    Impl* impl = p_.get();
    impl->pass = std::make_unique<RequestPass>(
        impl->connection, impl->trigger, impl,
        RequestPass::Events{ToneBufferEvent::DownloadFinished, ToneBufferEvent::DownloadError,
                            /*finishedOnFinalFailure=*/false, /*endOnFailure=*/true},
        // A refused or error-flagged write left the entry out of the synthesiser's table.
        FlaggedReply::Failed, [impl](unsigned pass) { impl->ReleaseRun(pass); });
    p_->worker.Start([impl = p_.get()] { impl->Worker(); });
}

ToneBufferDownload::~ToneBufferDownload() {
    {
        std::lock_guard<std::mutex> lk(p_->m);
        p_->running = false;
    }
    p_->cv.notify_all();
    p_->pass->Stop();
    Retire(p_, {&p_->worker, &p_->pass->Thread()});
}

bool ToneBufferDownload::StartDownload() {
    return StartDownload(p_->buffer.cbegin(), p_->buffer.cend());
}

bool ToneBufferDownload::StartDownload(ToneBuffer::const_iterator entry) {
    const int at = PositionOf(p_->buffer, entry);
    if (at < 0 || at >= static_cast<int>(ToneBuffer::kSize)) {
        NYX_LOG(error) << "Tone Buffer Download: not started, the entry is not one of its buffer";
        return false;
    }
    return StartDownload(entry, entry + 1);
}

bool ToneBufferDownload::StartDownload(ToneBuffer::const_iterator first,
                                       ToneBuffer::const_iterator last) {
    if (RefusedOnReadingThread(p_->connection, "Tone Buffer Download")) return false;
    if (RefusedForAnotherUnit(p_->system, "Tone Buffer Download")) return false;
    if (p_->connection == nullptr || !p_->connection->IsOpen()) {
        NYX_LOG(error) << "Tone Buffer Download: not started, the system is not connected";
        return false;
    }
    if (!p_->system.GetSynthesiser().IsValid()) {
        NYX_LOG(error) << "Tone Buffer Download: not started, no identified synthesiser";
        return false;
    }
    const int from = PositionOf(p_->buffer, first);
    const int to = PositionOf(p_->buffer, last);
    if (from < 0 || to < from) {
        NYX_LOG(error) << "Tone Buffer Download: not started, the range is not one of its buffer";
        return false;
    }

    // Converted now, on the caller's thread: the worker never reads the system's description.
    std::vector<std::vector<uint8_t>> bytes;
    bytes.reserve(static_cast<std::size_t>(to - from));
    for (auto it = first; it != last; ++it) bytes.push_back(ToneEntryBytes(p_->system, *it));

    const bool empty = bytes.empty();
    {
        std::lock_guard<std::mutex> lk(p_->m);
        if (p_->busy) {
            NYX_LOG(warning) << "Tone Buffer Download: not started, a download is in progress";
            return false;
        }
        if (!empty) {
            p_->busy = true;
            p_->busyRun = 0;
            p_->requested = true;
            p_->entries = std::move(bytes);
            p_->startIndex = static_cast<uint16_t>(from);
            // Under the lock: a handler of this run may destroy the download once it is let go.
            p_->cv.notify_all();
        }
    }
    if (empty) {
        // Nothing to send is a complete download: it still ends with its finished event, raised
        // on the download's own thread like every other.
        p_->pass->FinishEmpty();
        return true;
    }
    return true;
}

bool ToneBufferDownload::StartVerify() {
    NYX_LOG(warning) << "Tone Buffer Download: no verification, a tone buffer is not read back";
    return false;
}

int ToneBufferDownload::GetVerifyError() {
    return -1;
}

void ToneBufferDownload::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void ToneBufferDownload::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

int ToneBufferDownload::Store(const std::string& name, bool isDefault) {
    return StoreFile(p_->system, FileType::ToneBuffer, ToneBufferFileBytes(p_->system, p_->buffer),
                     isDefault, name);
}

}  // namespace Nyx
