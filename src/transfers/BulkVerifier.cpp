#include "nyx/transfers/BulkVerifier.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "connection/exchange/ResponseReceiver.h"
#include "connection/exchange/WorkerThread.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

namespace {
constexpr auto kDonePoll = std::chrono::milliseconds(50);
}  // namespace

struct BulkVerifier::Impl {
    explicit Impl(IConnectionManager* cm) : connection(cm) {
        running = true;
        worker.Start([this] { VerifyWorker(); });
        receiver = std::make_unique<ResponseReceiver>(
            connection, [this](int id, ResponseOutcome outcome) { OnOutcome(id, outcome); });
        // The reads of a batch are queued before their chunks are added, so their outcomes must
        // be kept until then; ids are never reused, so an outcome kept once cannot meet the
        // wrong chunk.
        receiver->BeginBatch();
    }

    // Run by the owner's destructor, on whichever thread: no outcome arrives and no event is
    // raised from here on.
    void Stop() {
        receiver.reset();
        {
            std::lock_guard<std::mutex> lk(responseLock);
            running = false;
        }
        responseSignal.notify_all();
    }

    void OnOutcome(int id, ResponseOutcome outcome) {
        {
            std::lock_guard<std::mutex> lk(responseLock);
            outcomes.emplace_back(id, outcome);
        }
        responseSignal.notify_one();
    }

    void Wake() {
        // Under the lock: the batch may end, and a handler destroy the verifier, once it is let
        // go.
        std::lock_guard<std::mutex> lk(responseLock);
        wakeRequested = true;
        responseSignal.notify_one();
    }

    // One event to raise once the locks are released.
    struct Ending {
        int event;
        int param;
    };

    // Under the verify lock: the batch ends when its end is marked and nothing is pending.
    std::optional<Ending> TakeEnding() {
        if (!marked || !pending.empty()) return std::nullopt;
        marked = false;
        const int failures = static_cast<int>(failing.size());
        if (failures == 0) return Ending{BulkVerifierEvent::AllChunksMatched, 0};
        return Ending{BulkVerifierEvent::ChunksFailed, failures};
    }

    // Under the verify lock.
    std::shared_ptr<VerifyChunk> TakePending(int id) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [id](const auto& c) { return c->GetMessageId() == id; });
        if (it == pending.end()) return nullptr;
        std::shared_ptr<VerifyChunk> chunk = *it;
        pending.erase(it);
        return chunk;
    }

    void Handle(int id, ResponseOutcome outcome) {
        std::shared_ptr<VerifyChunk> chunk;
        {
            std::lock_guard<std::mutex> lk(verifyLock);
            chunk = TakePending(id);
        }
        if (!chunk) return;  // a chunk dropped by a reset
        bool matched = false;
        if (outcome == ResponseOutcome::Answered && connection != nullptr) {
            // A reply the connection no longer holds comes back empty and fails the compare.
            // What a refused or flagged read carries is not the memory's: it matches nothing.
            const DeviceReport reply = connection->GetResponse(id);
            matched = IsGoodReply(reply) &&
                      chunk->Matches(reply.GetPayload<std::vector<unsigned char>>());
        }
        std::lock_guard<std::mutex> lk(verifyLock);
        if (!matched) failing.push_back(chunk->GetAddress());
        doneSignal.notify_all();
    }

    void VerifyWorker() {
        std::unique_lock<std::mutex> lk(responseLock);
        while (running) {
            responseSignal.wait(lk,
                                [this] { return !running || wakeRequested || !outcomes.empty(); });
            if (!running) return;
            wakeRequested = false;
            std::deque<std::pair<int, ResponseOutcome>> batch;
            batch.swap(outcomes);
            lk.unlock();
            // Arrival order: the unit answers in request order, so failures found here are
            // collected in block order.
            for (const auto& [id, outcome] : batch) Handle(id, outcome);
            std::optional<Ending> ending;
            {
                std::lock_guard<std::mutex> vl(verifyLock);
                ending = TakeEnding();
            }
            lk.lock();
            // A handler may destroy the verifier: the loop then ends without another look.
            if (ending && running) {
                lk.unlock();
                trigger.Trigger(this, ending->event, ending->param);
                lk.lock();
            }
        }
    }

    IConnectionManager* const connection;
    BulkVerifierEventTrigger trigger;

    std::mutex verifyLock;  // pending, marked, failing
    std::condition_variable doneSignal;
    std::list<std::shared_ptr<VerifyChunk>> pending;
    bool marked = false;
    std::deque<int> failing;

    std::mutex responseLock;  // outcomes, running, wakeRequested
    std::condition_variable responseSignal;
    std::deque<std::pair<int, ResponseOutcome>> outcomes;
    bool running = false;
    bool wakeRequested = false;

    std::unique_ptr<ResponseReceiver> receiver;
    WorkerThread worker;
};

BulkVerifier::BulkVerifier(NyxSystem& system)
    : system_(system), p_(std::make_unique<Impl>(system.GetConnection())) {}

void CloseReplies(BulkVerifier& verifier) {
    if (verifier.p_->receiver) verifier.p_->receiver->Close();
}

BulkVerifier::~BulkVerifier() {
    p_->Stop();
    Retire(p_, {&p_->worker});
}

void BulkVerifier::AddChunk(std::shared_ptr<VerifyChunk> chunk) {
    if (!chunk) return;
    const int id = chunk->GetMessageId();
    {
        std::lock_guard<std::mutex> lk(p_->verifyLock);
        p_->marked = false;
        if (id < 1) {
            // Never queued, so never answered: it fails now rather than keep the batch open.
            p_->failing.push_back(chunk->GetAddress());
            return;
        }
        p_->pending.push_back(std::move(chunk));
    }
    // An outcome that came first is handed over now, on this thread, into the worker's queue.
    p_->receiver->Track(id);
}

void BulkVerifier::MarkLastChunk() {
    {
        std::lock_guard<std::mutex> lk(p_->verifyLock);
        p_->marked = true;
    }
    // Every reply may have been handled already: the worker decides whether the batch ended.
    p_->Wake();
}

void BulkVerifier::WaitUntilDone() {
    IConnectionManager* cm = p_->connection;
    std::unique_lock<std::mutex> lk(p_->verifyLock);
    while (!p_->pending.empty()) {
        if (cm == nullptr || !cm->IsOpen()) return;
        p_->doneSignal.wait_for(lk, kDonePoll);
    }
}

bool BulkVerifier::IsBusy() {
    std::lock_guard<std::mutex> lk(p_->verifyLock);
    return !p_->pending.empty();
}

void BulkVerifier::Reset() {
    p_->receiver->Forget();
    {
        std::lock_guard<std::mutex> lk(p_->responseLock);
        p_->outcomes.clear();
    }
    std::lock_guard<std::mutex> lk(p_->verifyLock);
    p_->pending.clear();
    p_->failing.clear();
    p_->marked = false;
    p_->doneSignal.notify_all();
}

int BulkVerifier::NextError() {
    std::lock_guard<std::mutex> lk(p_->verifyLock);
    if (p_->failing.empty()) return -1;
    const int address = p_->failing.front();
    p_->failing.pop_front();
    return address;
}

int BulkVerifier::ErrorCount() {
    std::lock_guard<std::mutex> lk(p_->verifyLock);
    return static_cast<int>(p_->failing.size());
}

void BulkVerifier::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void BulkVerifier::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
