#include "RegisterWrite.h"

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <set>

#include "nyx/connection/CM_Common.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx::App {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kControllerRegisters = 0x11;
constexpr uint8_t kWrite = 0;

// Events that settle a message: its reply arrived (good, refused or damaged), or it failed.
constexpr int kSettlingEvents[] = {MessageEvent::SendTimeout,    MessageEvent::SendError,
                                   MessageEvent::ResponseOk,     MessageEvent::ResponseTimeout,
                                   MessageEvent::ResponseError,  MessageEvent::Reserved,
                                   MessageEvent::ResponseInvalid};

// Notes which messages the connection has settled. Runs on the connection's threads (the sender
// for send failures, with its send lock held), so it only records and wakes the waiter.
class SettleWatcher : public IEventHandler {
  public:
    void EventAction(void*, const int event, const int param) override {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            settled_.insert(param);
        }
        cv_.notify_all();
    }

    // Waits at most `step` for the message to settle; true once it has.
    bool WaitStep(int id, std::chrono::milliseconds step) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, step, [&] { return settled_.count(id) != 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<int> settled_;
};

// Subscribes the watcher for the life of one write; a trigger keeps plain pointers, so the
// watcher must be gone from it before it is destroyed.
class Subscription {
  public:
    Subscription(IConnectionManager& connection, SettleWatcher& watcher)
        : connection_(connection), watcher_(watcher) {
        for (int e : kSettlingEvents) connection_.MessageEventSubscribe(e, &watcher_);
    }
    ~Subscription() {
        for (int e : kSettlingEvents) connection_.MessageEventUnsubscribe(e, &watcher_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

  private:
    IConnectionManager& connection_;
    SettleWatcher& watcher_;
};

// The connection fails a message on its own after these time-outs; the bound only guards
// against a connection that never says so.
std::chrono::milliseconds Bound(IConnectionManager& connection) {
    if (auto* common = dynamic_cast<CM_Common*>(&connection))
        return common->SendTimeout() + common->ReceiveTimeout() + 1000ms;
    return 30000ms;
}

WriteOutcome Judge(const DeviceReport& reply) {
    if (IsGoodReply(reply)) return WriteOutcome::Done;
    if (reply.IsCrcError()) return WriteOutcome::BadReply;
    return WriteOutcome::Refused;
}

}  // namespace

std::string Describe(WriteOutcome outcome) {
    switch (outcome) {
        case WriteOutcome::Done:
            return {};
        case WriteOutcome::NotConnected:
            return "not connected";
        case WriteOutcome::NoReply:
            return "no reply from the unit";
        case WriteOutcome::Refused:
            return "refused by the unit";
        case WriteOutcome::BadReply:
            return "the reply was damaged";
    }
    return "unknown failure";
}

WriteOutcome WriteControllerRegister(IConnectionManager& connection, uint16_t reg, uint16_t value) {
    SettleWatcher watcher;
    Subscription subscription(connection, watcher);

    HostReport request(kControllerRegisters, kWrite, reg);
    request.SetPayload<unsigned short>(value);
    const int id = connection.SendMsg(request);
    if (id < 0) return WriteOutcome::NotConnected;

    const auto deadline = std::chrono::steady_clock::now() + Bound(connection);
    for (;;) {
        const DeviceReport reply = connection.GetResponse(id);
        if (reply.Done()) return Judge(reply);
        if (!connection.IsOpen()) return WriteOutcome::NotConnected;
        if (std::chrono::steady_clock::now() >= deadline) return WriteOutcome::NoReply;
        // The reply is stored before its event is raised: once the message has settled, one
        // more look tells a reply from a failure.
        if (watcher.WaitStep(id, 50ms)) {
            const DeviceReport last = connection.GetResponse(id);
            return last.Done() ? Judge(last) : WriteOutcome::NoReply;
        }
    }
}

}  // namespace Nyx::App
