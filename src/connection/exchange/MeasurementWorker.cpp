#include "connection/exchange/MeasurementWorker.h"

#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/StatusPoll.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(5);
}  // namespace

MeasurementWorker::MeasurementWorker(IConnectionManager* connection, uint16_t bit, Read read,
                                     End end)
    : connection_(connection),
      bit_(bit),
      read_(std::move(read)),
      end_(std::move(end)),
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
    {
        std::lock_guard<std::mutex> lk(m_);
        if (id != startId_ || startTaken_) return;
        startTaken_ = taken;
    }
    wake_.notify_all();
}

bool MeasurementWorker::Measure(int startId) {
    {
        std::unique_lock<std::mutex> lk(m_);
        // The write's outcome comes within the connection's own bound for one message.
        wake_.wait_for(lk, MessageBound(*connection_) * 2,
                       [&] { return startTaken_.has_value() || !running_; });
        if (!running_ || startId_ != startId || !startTaken_.value_or(false)) return false;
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
