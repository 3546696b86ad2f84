#include "nyx/transfers/DMASupervisor.h"

#include <thread>

#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace {
constexpr auto kPollPeriod = std::chrono::milliseconds(5);
}  // namespace

void DMASupervisor::EventAction(void* sender, const int event, const int param) {
    // The connection frees its slot before it raises a transfer's end, so the end of the
    // transfer before the one followed may still be on its way.
    if (sender != nullptr && (event == MessageEvent::TransferComplete ||
                              event == MessageEvent::TransferError) &&
        !static_cast<IConnectionManager*>(sender)->HearsTransferEnd(this))
        return;
    if (event == MessageEvent::TransferComplete) {
        bytes_.store(param);
        busy_.store(false);
        NYX_LOG(debug) << "Memory Transfer Complete " << param << " bytes transferred";
    } else if (event == MessageEvent::TransferError) {
        // The transport's count follows with 13; that ends the transfer.
        failed_.store(true);
        NYX_LOG(error) << "Memory Transfer Error";
    }
}

void DMASupervisor::Reset() {
    failed_.store(false);
    bytes_.store(0);
    busy_.store(true);
}

void DMASupervisor::Refused() {
    failed_.store(true);
    bytes_.store(0);
    busy_.store(false);
}

bool DMASupervisor::Wait(const IConnectionManager* connection,
                         std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (IsBusy()) {
        if (connection == nullptr || !connection->IsOpen()) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollPeriod);
    }
    return true;
}

}  // namespace Nyx
