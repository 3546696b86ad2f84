// The transports' worlds that need no root: the in-process link, the two USB transports on their
// fake buses and RS-422 on a pseudo-terminal, each with a simulated unit behind it.
#pragma once

#include <boost/log/core.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "common/WaitUntil.h"
#include "nyx/connection/CM_CYUSB.h"
#include "nyx/connection/CM_FTDI.h"
#include "nyx/connection/CM_RS422.h"
#include "platform/FakeFtdiAccess.h"
#include "platform/FakeUsbAccess.h"
#include "platform/PlatformRegistry.h"
#include "platform/SerialPorts.h"
#include "unitsim/LinkFront.h"
#include "unitsim/MemoryBlocks.h"
#include "unitsim/PtyFront.h"
#include "unitsim/SettingsBlocks.h"
#include "unitsim/link/LinkConnection.h"
#include "unitsim/usb/BulkMemory.h"
#include "unitsim/usb/FtdiFront.h"
#include "unitsim/usb/UsbFront.h"

namespace Nyx::Testing {
namespace TransportWorlds {

using namespace std::chrono_literals;
using Sim::Fault;

// Short time-outs for a fast suite, long enough for a loaded sanitizer run.
constexpr int kSendMs = 200;
constexpr int kReceiveMs = 400;
constexpr int kFreeMs = 2000;
// Opening waits for the unit's identification, which no test here is about: a loaded machine
// must not fail it on the short time-outs above, set once the world is open.
constexpr int kOpenReceiveMs = 10000;

// Called at the end of each world's Open(): whether or not the connect worked, it swaps the long
// receive time-out for the short one, so later transfers run on kReceiveMs.
template <class Cm>
bool Opened(Cm& cm) {
    cm.SetTimeouts(kSendMs, kReceiveMs, kFreeMs, 0);
    return cm.IsOpen();
}

// Rounds up to whole blocks by integer division: with 64-byte blocks 64 stays 64 and 65 becomes
// (65 + 63) / 64 * 64 = 128. A size of zero or less still takes one block.
inline int PaddedTo(int size, int block) {
    return size <= 0 ? block : (size + block - 1) / block * block;
}

// The block links: the unit's function code 18 carries every 64-byte block.
struct BlockSteps {
    static int Padded(int size) { return PaddedTo(size, 64); }
    // The fault is tied to address 1, while Slow() below matches on the function code alone.
    static void FailNext(Sim::Unit& u) { u.Inject(Fault::NoReply().At(Sim::Blocks::Fc, 1)); }
    // 20 ms a reply stays far below kReceiveMs, so a slowed transfer takes longer but its replies
    // still arrive in time.
    static void Slow(Sim::Unit& u) { u.Inject(Fault::Late(20ms).On(Sim::Blocks::Fc).Always()); }
    // Two logged blocks show that the transfer is past its first one. The count covers the whole
    // log, so blocks left there by an earlier transfer count as well.
    static bool Running(Sim::Unit& u) {
        return WaitUntil([&] { return u.Log().Matching(Sim::Blocks::Fc).size() >= 2; });
    }
};

// The worlds share no base class. Each offers the same member names instead, so a typed test can
// take any of them as its parameter; a member added to one for such a test is needed in the others
// too.
class LinkWorld {
  public:
    static constexpr bool kReceiverFindsALostLink = false;
    static constexpr bool kStallsWrites = true;
    LinkWorld() {
        // This switch is process-wide, and no destructor here turns logging back on.
        boost::log::core::get()->set_logging_enabled(false);
        Sim::InstallMemoryBlocks(unit_);
    }
    // Connects on the long receive time-out, because the identification happens inside Connect();
    // Opened() then sets the short ones.
    bool Open() {
        cm_->SetTimeouts(kSendMs, kOpenReceiveMs, kFreeMs, 0);
        cm_->Connect("link");
        return Opened(*cm_);
    }
    IConnectionManager& Cm() { return *cm_; }
    Sim::Unit& Unit() { return unit_; }
    std::string Port() const { return "link"; }
    void Reconnect() { cm_->Connect(Port()); }
    // Leaves cm_ null, so Cm(), Open(), Reconnect() and StallWrites() must not be called
    // afterwards.
    void Destroy() { cm_.reset(); }
    int Padded(int size) const { return BlockSteps::Padded(size); }
    void FailNextTransfer() { BlockSteps::FailNext(unit_); }
    void SlowTransfers() { BlockSteps::Slow(unit_); }
    bool TransferRunning() { return BlockSteps::Running(unit_); }
    // Waits up to 5 s for the front to close, so that the test goes on with the link already down.
    void LoseLink() {
        front_.Close();
        front_.WaitUntilClosed(5s);
    }
    void StallWrites(bool stall) { cm_->StallWrites(stall); }

  private:
    // The order of these members matters: the front is built on the unit and the connection on the
    // front, and destruction runs the other way, so neither outlives what it refers to.
    Sim::Unit unit_;
    Sim::LinkFront front_{unit_};
    std::unique_ptr<Sim::LinkConnection> cm_ = std::make_unique<Sim::LinkConnection>(front_);
};

class FtdiWorld {
  public:
    static constexpr bool kReceiverFindsALostLink = false;
    static constexpr bool kStallsWrites = true;
    FtdiWorld() {
        boost::log::core::get()->set_logging_enabled(false);
        // The fake bus is registered before CM_FTDI is made, so the manager meets it whenever it
        // looks the access up.
        PlatformRegistry::SetFtdiAccess(bus_);
        Sim::InstallMemoryBlocks(unit_);
        // The serial number given here must match the one in Open() and Port(), or the connect
        // finds no device.
        device_ = bus_->AddDevice("Nyx0001", "USB Lite");
        front_ = std::make_unique<Sim::FtdiFront>(unit_, device_);
        cm_ = std::make_unique<CM_FTDI>();
    }
    // Connection first, then the front that serves it; the unit, device and bus are still alive at
    // that point. registry_ is declared first and so goes last.
    ~FtdiWorld() {
        cm_.reset();
        front_.reset();
    }
    bool Open() {
        cm_->SetTimeouts(kSendMs, kOpenReceiveMs, kFreeMs, 0);
        cm_->Connect("Nyx0001");
        return Opened(*cm_);
    }
    IConnectionManager& Cm() { return *cm_; }
    Sim::Unit& Unit() { return unit_; }
    std::string Port() const { return "Nyx0001"; }
    void Reconnect() { cm_->Connect(Port()); }
    void Destroy() { cm_.reset(); }
    int Padded(int size) const { return BlockSteps::Padded(size); }
    void FailNextTransfer() { BlockSteps::FailNext(unit_); }
    void SlowTransfers() { BlockSteps::Slow(unit_); }
    bool TransferRunning() { return BlockSteps::Running(unit_); }
    // The device stays on the bus and the loss shows through failing writes.
    void LoseLink() { device_->SetWriteFails(true); }
    // A limit of 0 lets no byte through, so a write hangs instead of failing; the largest size_t
    // lifts the limit again.
    void StallWrites(bool stall) {
        device_->SetWriteLimit(stall ? 0 : std::numeric_limits<std::size_t>::max());
    }

  private:
    PlatformRegistry::Scope registry_;
    std::shared_ptr<FakeFtdiAccess> bus_ = std::make_shared<FakeFtdiAccess>();
    Sim::Unit unit_;
    std::shared_ptr<FakeFtdiDevice> device_;
    std::unique_ptr<Sim::FtdiFront> front_;
    std::unique_ptr<CM_FTDI> cm_;
};

class CypressWorld {
  public:
    static constexpr bool kReceiverFindsALostLink = false;
    static constexpr bool kStallsWrites = true;
    CypressWorld() {
        boost::log::core::get()->set_logging_enabled(false);
        PlatformRegistry::SetUsbAccess(bus_);
        // Port() is built from the same constant, so the unit must carry this name to be found
        // under it.
        Sim::SetUnitName(unit_, Sim::Settings::DefaultName);
        bus_->AddDevice(device_);
        front_ = std::make_unique<Sim::UsbFront>(unit_, device_);
        cm_ = std::make_unique<CM_CYUSB>();
    }
    ~CypressWorld() {
        cm_.reset();
        front_.reset();
    }
    // Discovery comes first and must find exactly the one fake device; otherwise Open() gives up
    // without connecting.
    bool Open() {
        cm_->SetTimeouts(kSendMs, kOpenReceiveMs, kFreeMs, 0);
        if (cm_->Discover(TrackedList<std::string>()).size() != 1) return false;
        Reconnect();
        return Opened(*cm_);
    }
    IConnectionManager& Cm() { return *cm_; }
    Sim::Unit& Unit() { return unit_; }
    std::string Port() const { return std::string(Sim::Settings::DefaultName) + ":USB"; }
    void Reconnect() { cm_->Connect(Port()); }
    void Destroy() { cm_.reset(); }
    // Transfers are padded to 1024 bytes here: 1025 becomes 2048, and 0 becomes 1024.
    int Padded(int size) const { return PaddedTo(size, 1024); }
    // The announcement of the first MiB goes unanswered.
    void FailNextTransfer() { unit_.Inject(Fault::NoReply().On(Sim::Bulk::Fc)); }
    // The delay falls on the announcements, not on every small block, so it can be longer than on
    // the block links. It is still half of kReceiveMs.
    void SlowTransfers() { unit_.Inject(Fault::Late(200ms).On(Sim::Bulk::Fc).Always()); }
    // One announcement is enough here, where the block links wait for two requests.
    bool TransferRunning() {
        return WaitUntil([&] { return !unit_.Log().Matching(Sim::Bulk::Fc).empty(); });
    }
    // The device stops reading requests.
    void LoseLink() { device_->SetHoldOut(0x01, true); }
    // Uses the same hold as LoseLink(), so StallWrites(false) would also bring a lost link back.
    void StallWrites(bool stall) { device_->SetHoldOut(0x01, stall); }

  private:
    PlatformRegistry::Scope registry_;
    std::shared_ptr<FakeUsbAccess> bus_ = std::make_shared<FakeUsbAccess>();
    Sim::Unit unit_;
    std::shared_ptr<FakeUsbDevice> device_ = std::make_shared<FakeUsbDevice>();
    std::unique_ptr<Sim::UsbFront> front_;
    std::unique_ptr<CM_CYUSB> cm_;
};

class SerialWorld {
  public:
    // The one world here that sets this: LoseLink() hangs up the pseudo-terminal, which a reader
    // notices without having to write.
    static constexpr bool kReceiverFindsALostLink = true;
    static constexpr bool kStallsWrites = true;
    SerialWorld() {
        boost::log::core::get()->set_logging_enabled(false);
        Sim::InstallMemoryBlocks(unit_);
        // front_ is a member initialised before this body runs, so its device path is already
        // known. The fixed lister offers that path alone, which keeps the machine's real ports out
        // of the test.
        PlatformRegistry::SetSerialPortLister(
            std::make_shared<FixedSerialPortLister>(std::vector<std::string>{front_.DevicePath()}));
        cm_ = std::make_unique<CM_RS422>();
    }
    ~SerialWorld() { cm_.reset(); }
    bool Open() {
        // Without a usable pseudo-terminal there is no path to connect to, so the test sees a
        // failed open.
        if (!front_.Valid()) return false;
        cm_->SetTimeouts(kSendMs, kOpenReceiveMs, kFreeMs, 0);
        Reconnect();
        return Opened(*cm_);
    }
    IConnectionManager& Cm() { return *cm_; }
    Sim::Unit& Unit() { return unit_; }
    // The port is the unit's name, a colon and the device path, where the Cypress world has the
    // fixed ending "USB".
    std::string Port() const {
        return std::string(Sim::Settings::DefaultName) + ":" + front_.DevicePath();
    }
    void Reconnect() { cm_->Connect(Port()); }
    void Destroy() { cm_.reset(); }
    int Padded(int size) const { return BlockSteps::Padded(size); }
    void FailNextTransfer() { BlockSteps::FailNext(unit_); }
    void SlowTransfers() { BlockSteps::Slow(unit_); }
    bool TransferRunning() { return BlockSteps::Running(unit_); }
    void LoseLink() { front_.HangUp(); }
    void StallWrites(bool stall) { front_.HoldHostWrites(stall); }

  private:
    PlatformRegistry::Scope registry_;
    Sim::Unit unit_;
    Sim::PtyFront front_{unit_};
    std::unique_ptr<CM_RS422> cm_;
};

}  // namespace TransportWorlds
}  // namespace Nyx::Testing
