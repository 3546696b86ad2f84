#include "RegisterWrite.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx::App {

namespace {

using namespace std::chrono_literals;

// Notes which messages the connection has settled (reply arrived, good, refused or damaged, or
// the message failed) and wakes the waiter. The receiver calls it on the connection's threads,
// or inside `Track` when the outcome came first.
class Settled {
  public:
    void Note(int id) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            settled_.insert(id);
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

// The connection fails a message on its own after its time-outs; the bound only guards against
// a connection that never says so.
std::chrono::milliseconds Bound(IConnectionManager& connection) {
    return MessageBound(connection) + 1000ms;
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
    Settled settled;
    ResponseReceiver receiver(&connection,
                              [&settled](int id, ResponseOutcome) { settled.Note(id); });

    receiver.BeginBatch();
    const int id = connection.SendMsg(
        WriteValueRequest<unsigned short>(FunctionCode::ControllerRegisters, reg, value));
    receiver.Track(id);
    receiver.EndBatch();
    if (id < 0) return WriteOutcome::NotConnected;

    const auto deadline = std::chrono::steady_clock::now() + Bound(connection);
    for (;;) {
        const DeviceReport reply = connection.GetResponse(id);
        if (reply.Done()) return Judge(reply);
        if (!connection.IsOpen()) return WriteOutcome::NotConnected;
        if (std::chrono::steady_clock::now() >= deadline) return WriteOutcome::NoReply;
        // The reply is stored before its event is raised: once the message has settled, one
        // more look tells a reply from a failure.
        if (settled.WaitStep(id, 50ms)) {
            const DeviceReport last = connection.GetResponse(id);
            return last.Done() ? Judge(last) : WriteOutcome::NoReply;
        }
    }
}

}  // namespace Nyx::App
