#include "RegisterWrite.h"

#include <chrono>
#include <thread>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/FunctionCodes.h"
#include "nyx/messages/HostReport.h"

namespace Nyx::App {

namespace {

using namespace std::chrono_literals;

// The connection fails a message on its own once its send and receive time-outs have passed;
// the bound only guards against a connection that never says so.
std::chrono::milliseconds Bound(const IConnectionManager& connection) {
    const ConnectionTimeouts t = connection.GetTimeouts();
    return t.send + t.receive + 1000ms;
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
    HostReport request(FunctionCode::ControllerRegisters, Access::Write, reg);
    request.SetPayload<unsigned short>(value);
    const int id = connection.SendMsg(request);
    if (id < 0) return WriteOutcome::NotConnected;

    const auto deadline = std::chrono::steady_clock::now() + Bound(connection);
    for (;;) {
        const DeviceReport reply = connection.GetResponse(id);
        if (reply.Done()) return Judge(reply);
        if (!connection.IsOpen()) return WriteOutcome::NotConnected;
        // A message the connection failed never completes: its time-outs end the wait.
        if (std::chrono::steady_clock::now() >= deadline) return WriteOutcome::NoReply;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace Nyx::App
