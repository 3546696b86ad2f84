#include "connection/exchange/MeasurementWorker.h"

#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/StatusPoll.h"
#include "messages/privateutil.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(5);
}  // namespace

MeasurementWorker::MeasurementWorker(IConnectionManager* connection, uint16_t bit, Read read,
                                     End end, const char* owner, std::vector<HostReport> setup)
    : connection_(connection),
      bit_(bit),
      read_(std::move(read)),
      end_(std::move(end)),
      owner_(owner),
      setupWrites_(std::move(setup)),
      receiver_(connection, [this](int id, ResponseOutcome o) { OnOutcome(id, o); }) {
    thread_.Start([this] { Loop(); });
}

MeasurementWorker::~MeasurementWorker() {
    Stop();
}

void MeasurementWorker::Stop() {
    // Only the owner's destructor stops: from here on nothing of the connection is heard.
    receiver_.Close();
    {
        std::lock_guard<std::mutex> lk(m_);
        running_ = false;
    }
    wake_.notify_all();
    if (!thread_.IsCurrent()) thread_.Finish();
}

void MeasurementWorker::SendSetup() {
    if (connection_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (setup_ != Setup::NotSent) return;
        setup_ = setupWrites_.empty() ? Setup::Taken : Setup::Pending;
        setupIds_.clear();
        if (setup_ == Setup::Taken) return;
    }
    // The unit may answer before SendMsg returns; the batch keeps that outcome for Track.
    receiver_.BeginBatch();
    std::vector<int> ids;
    for (const HostReport& write : setupWrites_) {
        const int id = connection_->SendMsg(write);
        if (id < 1) break;
        ids.push_back(id);
    }
    const bool queued = ids.size() == setupWrites_.size();
    {
        std::lock_guard<std::mutex> lk(m_);
        if (queued) {
            setupIds_.insert(ids.begin(), ids.end());
        } else {
            // The connection took not all of it: it goes again with the next start.
            setup_ = Setup::NotSent;
        }
    }
    if (queued)
        for (int id : ids) receiver_.Track(id);
    receiver_.EndBatch();
}

MeasurementWorker::StartResult MeasurementWorker::Start(const std::function<void()>& onClaim) {
    if (connection_ == nullptr) return StartResult::NotSent;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (!running_) return StartResult::NotSent;
        if (busy_) return StartResult::AlreadyRunning;
        busy_ = true;
        startTaken_.reset();
        startId_ = 0;
        if (onClaim) onClaim();
    }
    SendSetup();
    {
        std::lock_guard<std::mutex> lk(m_);
        if (setup_ == Setup::Failed) {
            // The unit would measure nothing: no start is written, and the thread ends the
            // measurement with its failure.
            startId_ = kNoStartWrite;
            pendingStart_ = kNoStartWrite;
            wake_.notify_all();
            return StartResult::Started;
        }
    }
    // The unit may answer before SendMsg returns; the batch keeps that outcome for Track.
    receiver_.BeginBatch();
    const int id = connection_->SendMsg(
        WriteValueRequest<uint16_t>(FunctionCode::ControlWord, bit_, bit_));
    if (id == -1) {
        receiver_.EndBatch();
        std::lock_guard<std::mutex> lk(m_);
        busy_ = false;
        return StartResult::NotSent;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        startId_ = id;
    }
    receiver_.Track(id);
    receiver_.EndBatch();
    // The thread is let go last, under the lock: the measurement may end, and a handler destroy
    // the owner, as soon as the lock is released.
    std::lock_guard<std::mutex> lk(m_);
    pendingStart_ = id;
    wake_.notify_all();
    return StartResult::Started;
}

bool MeasurementWorker::Running() const {
    std::lock_guard<std::mutex> lk(m_);
    return busy_;
}

void MeasurementWorker::OnOutcome(int id, ResponseOutcome outcome) {
    const bool taken =
        outcome == ResponseOutcome::Answered && IsGoodReply(connection_->GetResponse(id));
    const char* fault = taken ? "" : ReplyFault(connection_, id);
    {
        std::lock_guard<std::mutex> lk(m_);
        if (setupIds_.erase(id) != 0) {
            if (setup_ != Setup::Pending) return;
            if (!taken) {
                setup_ = Setup::Failed;
                setupFault_ = fault;
            } else if (setupIds_.empty()) {
                setup_ = Setup::Taken;
            }
        } else {
            if (id != startId_ || startTaken_) return;
            startTaken_ = taken;
        }
    }
    wake_.notify_all();
}

bool MeasurementWorker::Measure(int startId) {
    {
        std::unique_lock<std::mutex> lk(m_);
        // The outcomes come within the connection's own bound for one message each, the
        // set-up's (queued before) first.
        wake_.wait_for(lk, MessageBound(*connection_) * 2, [&] {
            return !running_ || (setup_ != Setup::Pending &&
                                 (startId == kNoStartWrite || startTaken_.has_value()));
        });
        if (!running_) return false;
        if (setup_ != Setup::Taken) {
            const char* fault = setup_ == Setup::Failed ? setupFault_ : "did not come";
            lk.unlock();
            NYX_LOG(error) << owner_ << ": measurement failed, the unit did not take its set-up, "
                           << "its reply " << fault;
            return false;
        }
        if (startId == kNoStartWrite || startId_ != startId || !startTaken_.value_or(false))
            return false;
    }
    const auto pause = [this](std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lk(m_);
        return !wake_.wait_for(lk, d, [this] { return !running_; });
    };
    if (PollControlBitsClear(connection_, bit_, kPollInterval, MeasurementBound(*connection_),
                             pause) != StatusPollResult::Clear)
        return false;
    return read_();
}

void MeasurementWorker::Loop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        wake_.wait(lk, [this] { return pendingStart_ != 0 || !running_; });
        if (!running_) return;
        const int id = pendingStart_;
        pendingStart_ = 0;
        lk.unlock();
        bool ok = false;
        try {
            ok = Measure(id);
        } catch (...) {
            // Nothing may end the program from this thread: the measurement failed.
        }
        {
            std::lock_guard<std::mutex> g(m_);
            busy_ = false;
            startTaken_.reset();
        }
        try {
            end_(ok);
        } catch (...) {
        }
        lk.lock();
    }
}

}  // namespace Nyx
