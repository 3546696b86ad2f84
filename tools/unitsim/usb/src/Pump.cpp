/*
 * Queues packets per channel with a due time, and one thread hands them to the sink once that time
 * has come. Posting clamps each due time to the channel's previous one, so a channel keeps its
 * posting order while different channels run independently. Queues, due times and held bytes share
 * one mutex, which is released around the sink calls.
 */
#include "Pump.h"

#include <algorithm>
#include <vector>

namespace Nyx::Sim {

Pump::Pump(Sink sink) : sink_(std::move(sink)), thread_([this] { Run(); }) {}

// Packets still queued are dropped. The join happens outside the lock because Run needs it to see
// the stop flag.
Pump::~Pump() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Pump::PostLocked(int channel, Bytes bytes, Clock::time_point due,
                      std::shared_ptr<const StallGate> stall) {
    auto& last = lastDue_[channel];
    // If the channel's last packet is due at 50 ms, one asked for at 20 ms also becomes due at 50
    // ms.
    due = std::max(due, last);
    last = due;
    queues_[channel].push_back({due, std::move(bytes), std::move(stall)});
}

void Pump::Post(int channel, Bytes bytes, Clock::time_point notBefore) {
    {
        std::lock_guard<std::mutex> lk(m_);
        PostLocked(channel, std::move(bytes), notBefore);
    }
    cv_.notify_all();
}

Pump::Clock::time_point Pump::Enqueue(Plan plan, int replyChannel, int interruptChannel) {
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lk(m_);
        due = std::max(Clock::now() + plan.latency, lastDue_[replyChannel]);
        if (plan.mergeWithNext) {
            // Nothing is queued for a merged reply; its bytes go in front of the first chunk of
            // the next plan that is not merged.
            for (auto& c : plan.chunks) held_.insert(held_.end(), c.bytes.begin(), c.bytes.end());
        } else {
            for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
                Bytes bytes = std::move(plan.chunks[i].bytes);
                if (i == 0 && !held_.empty()) {
                    bytes.insert(bytes.begin(), held_.begin(), held_.end());
                    held_.clear();
                }
                // Delays add up: latency 10 ms with chunk delays 0, 5 and 5 ms gives 10, 15 and 20
                // ms.
                due += plan.chunks[i].delay;
                PostLocked(replyChannel, std::move(bytes), due, plan.stall);
            }
        }
        if (interruptChannel >= 0)
            for (auto& f : plan.interrupts)
                PostLocked(interruptChannel, std::move(f), due, plan.stall);
    }
    cv_.notify_all();
    return due;
}

void Pump::Run() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stop_) {
        const auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        std::vector<std::pair<int, Bytes>> ready;
        for (auto& entry : queues_) {
            const int channel = entry.first;
            auto& q = entry.second;
            const auto stalled = [&q] { return q.front().stall && !q.front().stall->Released(); };
            // Only the front is tested, so a stalled packet also holds back everything behind it
            // on its channel, but not the other channels.
            while (!q.empty() && q.front().due <= now && !stalled()) {
                ready.emplace_back(channel, std::move(q.front().bytes));
                q.pop_front();
            }
            if (q.empty()) continue;
            // A stall's release is looked for every few milliseconds.
            next = std::min(next, stalled()
                                      ? std::max(q.front().due, now + std::chrono::milliseconds(5))
                                      : q.front().due);
        }
        if (!ready.empty()) {
            lk.unlock();
            for (auto& [channel, bytes] : ready) sink_(channel, std::move(bytes));
            lk.lock();
            // The queues may have changed while the lock was released, so they are scanned again
            // before any wait.
            continue;
        }
        cv_.wait_until(lk, next);
    }
}

}  // namespace Nyx::Sim
