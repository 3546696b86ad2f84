/*
 * Checks the process-wide registry that hands out platform services and USB id lists. A test opens
 * a Scope before it changes anything, and the Scope puts the earlier state back when it ends, so
 * replacements do not reach later tests. Within it, getters must return exactly what was set,
 * through the registry itself or through the public id functions. The remaining tests cover the
 * network interface lister and the text form of its addresses.
 */
#include <gtest/gtest.h>

#include "platform/FakeFtdiAccess.h"
#include "platform/FakeUsbAccess.h"
#include "platform/LibFtdiAccess.h"
#include "platform/LibUsbAccess.h"
#include "nyx/platform/UsbIds.h"
#include "platform/PlatformRegistry.h"

using Nyx::PlatformRegistry;

namespace {

TEST(PlatformRegistry, DefaultsAreTheLinuxImplementations) {
    PlatformRegistry::Scope scope;
    // A Scope alone keeps whatever was set before it, so the defaults are restored explicitly to
    // make the test independent of earlier state.
    PlatformRegistry::RestoreDefaults();
    auto ports = PlatformRegistry::SerialPortLister();
    // The getter returns an interface pointer; the cast shows which concrete class stands behind
    // it.
    EXPECT_NE(dynamic_cast<Nyx::SysfsSerialPortLister*>(ports.get()), nullptr);
    EXPECT_EQ(PlatformRegistry::SerialPortLister(), ports);  // one instance, not one per call
    EXPECT_NE(dynamic_cast<Nyx::LibFtdiAccess*>(PlatformRegistry::FtdiAccess().get()), nullptr);
    EXPECT_NE(dynamic_cast<Nyx::LibUsbAccess*>(PlatformRegistry::UsbAccess().get()), nullptr);
    EXPECT_NE(dynamic_cast<Nyx::SystemNetworkInterfaceLister*>(
                  PlatformRegistry::NetworkInterfaceLister().get()),
              nullptr);
    EXPECT_EQ(PlatformRegistry::FtdiIds(), PlatformRegistry::DefaultFtdiIds());
    EXPECT_EQ(PlatformRegistry::CypressIds(), (std::vector<Nyx::UsbId>{{0x04B4, 0x00F1}}));
    // The default list may grow, so the test asks for this one id instead of comparing the whole
    // list.
    bool hasFt232r = false;
    for (auto id : PlatformRegistry::DefaultFtdiIds())
        hasFt232r |= id.vendor == 0x0403 && id.product == 0x6001;
    EXPECT_TRUE(hasFt232r);
}

TEST(PlatformRegistry, ReplaceAndRestore) {
    // Taken before the Scope opens and compared by pointer after it closes: the same instance has
    // to come back, not a new one of the same type.
    auto realPorts = PlatformRegistry::SerialPortLister();
    {
        PlatformRegistry::Scope scope;
        auto ports = std::make_shared<Nyx::FixedSerialPortLister>(
            std::vector<std::string>{"/dev/pts/7", "/dev/pts/3"});
        auto ftdi = std::make_shared<Nyx::FakeFtdiAccess>();
        auto usb = std::make_shared<Nyx::FakeUsbAccess>();
        auto net = std::make_shared<Nyx::FixedNetworkInterfaceLister>(
            std::vector<Nyx::NetworkInterface>{{"veth0", 0x0A4D0001, 0xFFFFFF00, 0x0A4D00FF}});
        PlatformRegistry::SetSerialPortLister(ports);
        PlatformRegistry::SetFtdiAccess(ftdi);
        PlatformRegistry::SetUsbAccess(usb);
        PlatformRegistry::SetNetworkInterfaceLister(net);
        PlatformRegistry::SetFtdiIds({{0x1234, 0x5678}});
        // An empty id list is a setting of its own and stays empty, unlike a null service, which
        // brings the default back.
        PlatformRegistry::SetCypressIds({});

        EXPECT_EQ(PlatformRegistry::SerialPortLister(), ports);
        EXPECT_EQ(PlatformRegistry::FtdiAccess(), ftdi);
        EXPECT_EQ(PlatformRegistry::UsbAccess(), usb);
        EXPECT_EQ(PlatformRegistry::NetworkInterfaceLister(), net);
        EXPECT_EQ(PlatformRegistry::FtdiIds(), (std::vector<Nyx::UsbId>{{0x1234, 0x5678}}));
        EXPECT_TRUE(PlatformRegistry::CypressIds().empty());

        std::vector<std::string> names;
        ASSERT_TRUE(PlatformRegistry::SerialPortLister()->List(names));
        EXPECT_EQ(names, (std::vector<std::string>{"/dev/pts/7", "/dev/pts/3"}));  // as given
        std::vector<Nyx::NetworkInterface> itfs;
        ASSERT_TRUE(PlatformRegistry::NetworkInterfaceLister()->List(itfs));
        ASSERT_EQ(itfs.size(), 1u);
        // 0A, 4D, 00 and FF are 10, 77, 0 and 255.
        EXPECT_EQ(Nyx::Ipv4ToText(itfs[0].broadcast), "10.77.0.255");

        // Null puts the default back.
        PlatformRegistry::SetSerialPortLister(nullptr);
        EXPECT_NE(
            dynamic_cast<Nyx::SysfsSerialPortLister*>(PlatformRegistry::SerialPortLister().get()),
            nullptr);
    }
    EXPECT_EQ(PlatformRegistry::SerialPortLister(), realPorts);
    EXPECT_EQ(PlatformRegistry::FtdiIds(), PlatformRegistry::DefaultFtdiIds());
}

// What an installed program sets through the public header is what the USB backends read.
TEST(PlatformRegistry, PublicUsbIdsReachTheRegistry) {
    PlatformRegistry::Scope scope;
    PlatformRegistry::RestoreDefaults();
    EXPECT_EQ(Nyx::GetFtdiUsbIds(), Nyx::DefaultFtdiUsbIds());
    EXPECT_EQ(Nyx::GetCypressUsbIds(), Nyx::DefaultCypressUsbIds());
    EXPECT_EQ(Nyx::DefaultFtdiUsbIds(), PlatformRegistry::DefaultFtdiIds());

    // Both lists are set through the public functions and read from the registry, which would fail
    // if the two kept separate copies.
    Nyx::SetFtdiUsbIds({{0x0403, 0x7001}});
    Nyx::SetCypressUsbIds({{0x1234, 0x0001}, {0x1234, 0x0002}});
    EXPECT_EQ(PlatformRegistry::FtdiIds(), (std::vector<Nyx::UsbId>{{0x0403, 0x7001}}));
    EXPECT_EQ(PlatformRegistry::CypressIds(),
              (std::vector<Nyx::UsbId>{{0x1234, 0x0001}, {0x1234, 0x0002}}));
    EXPECT_EQ(Nyx::GetFtdiUsbIds(), PlatformRegistry::FtdiIds());
}

TEST(NetworkInterfaces, SystemListOnlyHoldsUsableIpv4) {
    Nyx::SystemNetworkInterfaceLister lister;
    // The vector starts with a made-up entry to show that List replaces the content instead of
    // appending to it.
    std::vector<Nyx::NetworkInterface> itfs{{"stale", 1, 2, 3}};
    ASSERT_TRUE(lister.List(itfs));
    // An empty list passes too, so the test also holds on a machine that has nothing but loopback.
    for (const auto& i : itfs) {
        EXPECT_NE(i.name, "stale");
        EXPECT_NE(i.address >> 24, 127u) << i.name;
        EXPECT_NE(i.broadcast, 0u) << i.name;
    }
}

TEST(NetworkInterfaces, AddressText) {
    struct Case {
        uint32_t address;
        const char* text;
    } cases[] = {{0, "0.0.0.0"},
                 {0x0A4D0001, "10.77.0.1"},
                 {0xFFFFFFFF, "255.255.255.255"},
                 {0x7F000001, "127.0.0.1"}};
    for (const auto& c : cases) EXPECT_EQ(Nyx::Ipv4ToText(c.address), c.text);
}

}  // namespace
