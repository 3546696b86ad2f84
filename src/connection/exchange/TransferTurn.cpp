#include "connection/exchange/TransferTurn.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>

#include "connection/exchange/Exchange.h"

namespace Nyx {

struct TransferTurn::Shared {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;  // guarded by m
    std::thread::id holder;  // guarded by m: the thread of the operation that holds it
    std::mutex descriptions;
};

namespace {

// How often a waiting operation asks whether it is being stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

// One entry per connection ever used: connection managers are few and live as long as their
// connection list.
std::shared_ptr<TransferTurn::Shared> Of(IConnectionManager* connection) {
    static std::mutex registryMutex;
    static std::map<IConnectionManager*, std::shared_ptr<TransferTurn::Shared>> registry;
    std::lock_guard<std::mutex> lk(registryMutex);
    std::shared_ptr<TransferTurn::Shared>& s = registry[connection];
    if (!s) s = std::make_shared<TransferTurn::Shared>();
    return s;
}

}  // namespace

TransferTurn::TransferTurn(IConnectionManager* connection, const std::function<bool()>& goOn)
    : connection_(connection), shared_(Of(connection)) {
    std::unique_lock<std::mutex> lk(shared_->m);
    // The holder's own thread (a handler of its events) would wait for itself.
    if (shared_->held && shared_->holder == std::this_thread::get_id()) return;
    while (shared_->held) {
        if (shared_->cv.wait_for(lk, kStopCheck, [this] { return !shared_->held; })) break;
        lk.unlock();
        const bool stay = !goOn || goOn();
        lk.lock();
        if (!stay) return;
    }
    shared_->held = true;
    shared_->holder = std::this_thread::get_id();
    held_ = true;
}

TransferTurn::~TransferTurn() {
    if (!held_) return;
    // The connection frees the slot before any handler hears the end; the bound is there for a
    // connection that does not.
    if (connection_ != nullptr) connection_->AwaitTransferSlot(MessageBound(*connection_));
    LeaveUnused();
}

void TransferTurn::LeaveUnused() {
    if (!held_) return;
    held_ = false;
    {
        std::lock_guard<std::mutex> lk(shared_->m);
        shared_->held = false;
        shared_->holder = std::thread::id();
    }
    shared_->cv.notify_all();
}

bool TransferTurn::HeldOnThisThread(IConnectionManager* connection) {
    const std::shared_ptr<Shared> shared = Of(connection);
    std::lock_guard<std::mutex> lk(shared->m);
    return shared->held && shared->holder == std::this_thread::get_id();
}

std::unique_lock<std::mutex> TransferTurn::LockDescriptions(IConnectionManager* connection) {
    return std::unique_lock<std::mutex>(Of(connection)->descriptions);
}

}  // namespace Nyx
