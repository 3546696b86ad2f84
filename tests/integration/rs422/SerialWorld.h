#pragma once
// The world "a unit behind a pseudo-terminal": a simulated unit served on a pty's master, the
// injected port list that names its slave, and an RS-422 connection made after the list is in
// place, with short time-outs and the logging core off.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/UnitOnLink.h"
#include "nyx/connection/CM_RS422.h"
#include "platform/PlatformRegistry.h"
#include "unitsim/MemoryBlocks.h"
#include "unitsim/PtyFront.h"
#include "unitsim/SettingsBlocks.h"
#include "unitsim/Unit.h"

namespace Nyx::Testing {

// Exposes the port lock, so that a test can hold the port as the receiver or another writer
// would.
class SerialConnection : public CM_RS422 {
  public:
    using CM_RS422::LockPort;
    using CM_RS422::UnlockPort;
    using CM_RS422::UnparsedBytesBound;
    using CM_RS422::UnparsedBytesPeak;
};

struct SerialTimeouts {
    int sendMs = 200;
    int receiveMs = 300;
    int freeMs = 2000;
};

class SerialWorld : public ::testing::Test {
  protected:
    SerialWorld() { boost::log::core::get()->set_logging_enabled(false); }

    void SetUp() override {
        ASSERT_TRUE(front.Valid()) << "no pseudo-terminal";
        Sim::InstallMemoryBlocks(unit);
        UsePorts({front.DevicePath()});
    }
    void TearDown() override {
        recorder.Detach();
        if (cm) cm->Disconnect();
    }

    // A new connection that sees the given port list.
    void UsePorts(const std::vector<std::string>& ports, SerialTimeouts t = {}) {
        recorder.Detach();
        cm.reset();
        PlatformRegistry::SetSerialPortLister(std::make_shared<FixedSerialPortLister>(ports));
        cm = std::make_unique<SerialConnection>();
        cm->SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        recorder.Attach(*cm);
    }

    std::string PortString() const {
        return std::string(Sim::Settings::DefaultName) + ":" + Path();
    }
    std::string Path() const { return front.DevicePath(); }

    void ConnectUnit() {
        cm->Connect(PortString());
        ASSERT_TRUE(cm->IsOpen());
        unit.Log().Clear();
    }

    std::vector<Sim::Request> Sent(int fc) const { return unit.Log().Matching(fc); }

    PlatformRegistry::Scope registry;
    Sim::Unit unit;
    Sim::PtyFront front{unit};
    EventRecorder recorder;
    std::unique_ptr<SerialConnection> cm;
};

}  // namespace Nyx::Testing
