/*
 * Limits how long a routine waits: a bound is worked out from message count and time-outs, the
 * wait polls against it, and the reason it ended can be printed.
 */
#include "routines/BoundedWait.h"

#include <thread>

namespace Nyx::App {

namespace {
constexpr std::chrono::milliseconds kStep{50};
constexpr std::size_t kSetUpExchanges = 4;
}  // namespace

std::chrono::milliseconds OperationBound(const ConnectionTimeouts& timeouts, std::size_t messages) {
    const auto perMessage = timeouts.send + timeouts.receive;
    // With 1000 ms to send, 2000 ms to receive and 6 messages the bound is 3000 * (4 + 6) = 30000
    // ms.
    return perMessage * static_cast<long long>(kSetUpExchanges + messages);
}

ConnectionTimeouts TimeoutsOf(const IConnectionManager* connection) {
    return connection != nullptr ? connection->GetTimeouts() : ConnectionTimeouts{};
}

WaitEnd WaitWhileBusy(const std::function<bool()>& busy, const IConnectionManager* connection,
                      std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Asked first, so an operation that has finished counts as Ended even if the connection
        // closed or the bound passed meanwhile.
        if (!busy()) return WaitEnd::Ended;
        if (connection == nullptr || !connection->IsOpen()) return WaitEnd::ConnectionLost;
        if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::TimedOut;
        std::this_thread::sleep_for(kStep);
    }
}

void ReportWaitEnd(std::ostream& out, WaitEnd end, const std::string& operation,
                   std::chrono::milliseconds bound) {
    if (end == WaitEnd::ConnectionLost)
        out << operation << " FAILED: the connection to the unit was lost" << std::endl;
    else if (end == WaitEnd::TimedOut)
        out << operation << " FAILED: no outcome within " << bound.count() << " ms" << std::endl;
}

}  // namespace Nyx::App
