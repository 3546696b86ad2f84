// One unit in its own network namespace behind the Ethernet transport, as the transport worlds
// of tests/integration/contract are: for the tests shared with them.
#pragma once

#include <boost/log/core.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "common/UnitOnLink.h"
#include "e2e/common/Netns.h"
#include "nyx/connection/CM_ENET.h"
#include "unitsim/ethernet/EthernetFront.h"

namespace Nyx::Testing {

using namespace std::chrono_literals;

class UnitWorld {
  public:
    // The unit closing its end is found by the receiver; a TCP link cannot be made to take no
    // byte at once.
    static constexpr bool kReceiverFindsALostLink = true;
    static constexpr bool kStallsWrites = false;
    UnitWorld() { boost::log::core::get()->set_logging_enabled(false); }
    ~UnitWorld() {
        cm_.reset();
        unit_.reset();
    }
    bool Open() {
        if (!NetnsSkipReason().empty()) return false;
        NetnsLayout layout;
        if (!layout.Read() || layout.namespaces.empty()) return false;
        unit_ = std::make_unique<SimUnit>(layout.namespaces[0], layout.addresses[0], "NyxE1",
                                          Sim::EthernetConfig{});
        if (!unit_->front->Ok()) return false;
        cm_ = std::make_unique<CM_ENET>();
        cm_->SetTimeouts(200, 500, 5000, 300);
        cm_->Discover(TrackedList<std::string>());
        Reconnect();
        return cm_->IsOpen();
    }
    IConnectionManager& Cm() { return *cm_; }
    Sim::Unit& Unit() { return *unit_->unit; }
    std::string Port() const { return "NyxE1"; }
    void Reconnect() { cm_->Connect(Port()); }
    void Destroy() { cm_.reset(); }
    int Padded(int size) const { return size <= 0 ? 512 : (size + 511) / 512 * 512; }
    // The unit's memory is full after two blocks: the third is refused.
    void FailNextTransfer() { unit_->front->SetMaxFileSize(1024); }
    void SlowTransfers() { unit_->front->SetTftpBlockDelay(5ms); }
    bool TransferRunning() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (unit_->front->TftpBlocksReceived() < 2) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    void LoseLink() {
        // The unit takes the connection on its own thread: hanging up before it has done so
        // would close nothing, and the session it opens afterwards would answer.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!unit_->front->Serving() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        unit_->front->Close();
        unit_->front->WaitUntilClosed(5s);
    }

    void StallWrites(bool) {}

  private:
    std::unique_ptr<SimUnit> unit_;
    std::unique_ptr<CM_ENET> cm_;
};

}  // namespace Nyx::Testing
