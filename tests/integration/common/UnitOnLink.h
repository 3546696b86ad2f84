#pragma once
// The world "a unit on the in-process link": a simulated unit, its socketpair front and a kit
// connection over it, connected with time-outs of seconds and the logging core off. Suites derive
// their fixtures from UnitOnLink and assert on what reached the unit (unit.Log()) and on the
// message events the kit raised (EventRecorder).

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "unitsim/LinkFront.h"
#include "unitsim/Unit.h"
#include "unitsim/link/LinkConnection.h"

namespace Nyx::Testing {

// One raised event, whichever form it came in.
struct RecordedEvent {
    int event = -1;
    int param = 0;
    int param2 = 0;
    std::vector<uint8_t> bytes;
    int form = 0;  // 1: one int, 2: two ints, 3: int and bytes
    bool operator==(const RecordedEvent& o) const {
        return event == o.event && param == o.param && param2 == o.param2 && bytes == o.bytes &&
               form == o.form;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RecordedEvent& e) {
    os << "{event " << e.event << ", form " << e.form << ", " << e.param << ", " << e.param2;
    for (auto b : e.bytes) os << " " << static_cast<int>(b);
    return os << "}";
}

// Records every event it is subscribed to, in arrival order, and lets a test wait for them.
class EventRecorder : public IEventHandler {
  public:
    // A wait ends as soon as what it waits for has come; the bound only ends a test that would
    // otherwise hang, so it is far beyond what a loaded machine takes.
    static constexpr std::chrono::milliseconds kEventWait{20000};

    void EventAction(void*, const int event, const int param) override {
        Add({event, param, 0, {}, 1});
    }
    void EventAction(void*, const int event, const int param, const int param2) override {
        Add({event, param, param2, {}, 2});
    }
    void EventAction(void*, const int event, const int param, std::vector<uint8_t> bytes) override {
        Add({event, param, 0, std::move(bytes), 3});
    }

    // Subscribes to the given events (all 15 when empty).
    void Attach(IConnectionManager& cm, std::vector<int> events = {}) {
        if (events.empty())
            for (int e = 0; e < 15; ++e) events.push_back(e);
        for (int e : events) cm.MessageEventSubscribe(e, this);
        attached_.push_back({&cm, events});
    }
    void Detach() {
        for (auto& [cm, events] : attached_)
            for (int e : events) cm->MessageEventUnsubscribe(e, this);
        attached_.clear();
    }
    ~EventRecorder() override { Detach(); }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lk(m_);
        return events_;
    }
    std::vector<RecordedEvent> Of(int event) const {
        std::vector<RecordedEvent> out;
        for (auto& e : Events())
            if (e.event == event) out.push_back(e);
        return out;
    }
    // Waits until `pred` holds over the events so far; false after the time-out.
    bool WaitFor(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                 std::chrono::milliseconds timeout = kEventWait) const {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
    }
    bool WaitForCount(int event, std::size_t n,
                      std::chrono::milliseconds timeout = kEventWait) const {
        return WaitFor(
            [&](const std::vector<RecordedEvent>& ev) {
                std::size_t c = 0;
                for (auto& e : ev) c += e.event == event;
                return c >= n;
            },
            timeout);
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(m_);
        events_.clear();
    }

  protected:
    virtual void OnEvent(const RecordedEvent&) {}

  private:
    void Add(RecordedEvent e) {
        {
            std::lock_guard<std::mutex> lk(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
        OnEvent(e);
    }

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::pair<IConnectionManager*, std::vector<int>>> attached_;
};

// Time-outs for tests that are not about them: seconds, which a reply from the in-process unit
// never needs, not even on a loaded machine under a sanitizer. They cost nothing while things
// work (every wait ends when what it waits for comes); a test of time-outs sets its own short
// ones (ShortTimeouts()), and a test that leaves a request unanswered sets a short receive
// time-out, or the closing Disconnect waits for it.
struct LinkTimeouts {
    int sendMs = 10000;
    int receiveMs = 10000;
    int freeMs = 30000;
};

// For tests of what happens when a reply does not come: the request fails quickly.
inline LinkTimeouts ShortTimeouts() {
    return {200, 300, 2000};
}

// From now on the connection's send and receive time-outs are short ones, for a test of replies
// that do not come (or come late); its free time-out stays as it was.
template <class Connection>
void ShortenTimeouts(Connection& cm) {
    const LinkTimeouts t = ShortTimeouts();
    cm.SetTimeouts(t.sendMs, t.receiveMs, static_cast<int>(cm.GetTimeouts().free.count()), 0);
}

class UnitOnLink : public ::testing::Test {
  protected:
    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        ConnectLink();
    }
    void TearDown() override { cm.Disconnect(); }

    void ConnectLink(LinkTimeouts t = {}) {
        cm.SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        cm.Connect("link");
        ASSERT_TRUE(cm.IsOpen());
    }
    // Short send and receive time-outs from now on, for replies that do not come.
    void UseShortTimeouts() { ShortenTimeouts(cm); }

    Nyx::Sim::Unit unit;
    Nyx::Sim::LinkFront front{unit};
    Nyx::Sim::LinkConnection cm{front};
};

}  // namespace Nyx::Testing
