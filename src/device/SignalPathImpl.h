// What the signal path's operations share: its state, and the first test every operation makes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "connection/exchange/CallsUnderWay.h"
#include "connection/exchange/ResponseReceiver.h"
#include "connection/exchange/WorkerThread.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/SignalPath.h"
#include "nyx/messages/EventTriggers.h"

namespace Nyx {

struct SignalPath::Impl {
    explicit Impl(NyxSystem& system);
    /// Once the readback thread has ended.
    ~Impl();
    /// No readback is raised from now on; the thread ends after the raise it is in.
    void Stop();

    /// The connection to send through, or null when the system has no valid synthesiser (or
    /// no connection): the operation then sends nothing.
    IConnectionManager* Ready() const;
    /// As `Ready`, for a public call: when it gives null, one log line says why the call sends
    /// nothing.
    IConnectionManager* Ready(const char* call) const;
    /// One log line saying why the call sends nothing; false.
    static bool Refuse(const char* call, const char* why);
    /// Why a masked register write sends nothing.
    static const char* const kNotUpdated;

    bool RequestReadback(int which);

    NyxSystem& system;
    // Taken once: outcomes arrive on the connection's threads, which must not read the system
    // while its owner changes it.
    IConnectionManager* const connection;
    const std::chrono::milliseconds period{250};

    std::mutex m;
    std::condition_variable cv;
    bool running = true;
    // Readback reads in flight: message id -> readback (0 or 1).
    std::map<int, int> pending;
    // Values waiting to be raised, one per readback.
    std::array<std::optional<int>, 2> slots;
    // Readback requests under way: their values wait until the request has returned.
    CallsUnderWay calls{m, cv};

    SignalPathEventTrigger trigger;
    WorkerThread worker;
    std::unique_ptr<ResponseReceiver> receiver;

  private:
    void OnOutcome(int messageId, ResponseOutcome outcome);
    void ReadbackWorker();
};

}  // namespace Nyx
