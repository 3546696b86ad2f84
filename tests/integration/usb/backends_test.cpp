// The modules on the real libftdi1 and libusb backends, on a machine without units: they are
// made, find nothing and open nothing, without an error.

#include "UsbWorld.h"
#include "platform/LibFtdiAccess.h"
#include "platform/LibUsbAccess.h"

namespace Nyx::Testing {
namespace {

class RealBackends : public ::testing::Test {
  protected:
    RealBackends() {
        boost::log::core::get()->set_logging_enabled(false);
        PlatformRegistry::RestoreDefaults();
    }
    PlatformRegistry::Scope registry;
};

TEST_F(RealBackends, FtdiModuleFindsNoUnit) {
    uint32_t present = 0;
    PlatformRegistry::FtdiAccess()->CreateDeviceList(present);
    CM_FTDI cm;
    cm.SetTimeouts(100, 200, 1000, 0);
    // Only bridges whose serial number marks a unit are ever opened; without any, nothing is.
    for (uint32_t i = 0; i < present; ++i) {
        FtdiDeviceInfo info;
        if (PlatformRegistry::FtdiAccess()->GetDeviceInfo(i, info) == FtdiStatus::Ok &&
            CM_FTDI::IsAcceptedSerialNumber(info.serialNumber))
            GTEST_SKIP() << "a unit's bridge is attached";
    }
    EXPECT_TRUE(cm.Discover(NoMask()).empty());
    cm.Connect("Nyx0001");
    EXPECT_FALSE(cm.IsOpen());
}

TEST_F(RealBackends, CypressModuleFindsNoUnit) {
    if (PlatformRegistry::UsbAccess()->DeviceCount() > 0)
        GTEST_SKIP() << "a device with the bridge's ids is attached";
    CM_CYUSB cm;
    cm.SetTimeouts(100, 200, 1000, 0);
    EXPECT_TRUE(cm.Discover(NoMask()).empty());
    cm.Connect("NyxSim01:USB");
    EXPECT_FALSE(cm.IsOpen());
}

}  // namespace
}  // namespace Nyx::Testing
