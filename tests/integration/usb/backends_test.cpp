// The modules on the real libftdi1 and libusb backends. Listing the FTDI bridges reads their
// strings, and a discovery opens every device with the ids it looks for, so by default the ids
// are emptied: the real libraries run, list at most, and open nothing. With NYX_TEST_REAL_USB=1
// the factory ids are used, for a machine whose owner allows the tests to open its USB devices
// and which has no unit attached.

#include <cstdlib>
#include <cstring>

#include "UsbWorld.h"
#include "platform/LibFtdiAccess.h"
#include "platform/LibUsbAccess.h"

namespace Nyx::Testing {
namespace {

bool RealDevicesAllowed() {
    const char* v = std::getenv("NYX_TEST_REAL_USB");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

class RealBackends : public ::testing::TestWithParam<bool> {
  protected:
    RealBackends() {
        boost::log::core::get()->set_logging_enabled(false);
        PlatformRegistry::RestoreDefaults();
    }
    void SetUp() override {
        if (GetParam()) {
            if (!RealDevicesAllowed())
                GTEST_SKIP() << "opens the machine's USB devices; set NYX_TEST_REAL_USB=1 to run";
        } else {
            PlatformRegistry::SetFtdiIds({});
            PlatformRegistry::SetCypressIds({});
        }
    }
    PlatformRegistry::Scope registry;
};

TEST_P(RealBackends, FtdiModuleFindsNoUnit) {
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

TEST_P(RealBackends, CypressModuleFindsNoUnit) {
    if (PlatformRegistry::UsbAccess()->DeviceCount() > 0)
        GTEST_SKIP() << "a device with the bridge's ids is attached";
    CM_CYUSB cm;
    cm.SetTimeouts(100, 200, 1000, 0);
    EXPECT_TRUE(cm.Discover(NoMask()).empty());
    cm.Connect("NyxSim01:USB");
    EXPECT_FALSE(cm.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Ids, RealBackends, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "FactoryIds" : "NoIds");
});

}  // namespace
}  // namespace Nyx::Testing
