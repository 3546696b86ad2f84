#pragma once
// A host with no serial ports, no FTDI bridges and no USB devices, for tests that create the
// kit's own modules: the modules take these backends instead of the real ones, so no real port
// or device is ever listed or opened. Each backend counts how often a module looked, which shows
// that a module did search (and searched here). Everything is put back on destruction.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/FakeFtdiAccess.h"
#include "platform/FakeUsbAccess.h"
#include "platform/PlatformRegistry.h"
#include "platform/SerialPorts.h"

namespace Nyx::Testing {

class EmptyBackends {
  public:
    EmptyBackends() {
        PlatformRegistry::SetSerialPortLister(serial_);
        PlatformRegistry::SetFtdiAccess(ftdi_);
        PlatformRegistry::SetUsbAccess(usb_);
    }
    EmptyBackends(const EmptyBackends&) = delete;
    EmptyBackends& operator=(const EmptyBackends&) = delete;

    int SerialListings() const { return serial_->listings; }
    int FtdiListings() const { return ftdi_->listings; }
    int UsbListings() const { return usb_->listings; }

  private:
    struct NoSerialPorts : ISerialPortLister {
        bool List(std::vector<std::string>& names) override {
            ++listings;
            names.clear();
            return true;
        }
        std::atomic<int> listings{0};
    };
    struct NoFtdiBridges : FakeFtdiAccess {
        FtdiStatus CreateDeviceList(uint32_t& count) override {
            ++listings;
            return FakeFtdiAccess::CreateDeviceList(count);
        }
        std::atomic<int> listings{0};
    };
    struct NoUsbDevices : FakeUsbAccess {
        int DeviceCount() override {
            ++listings;
            return FakeUsbAccess::DeviceCount();
        }
        std::atomic<int> listings{0};
    };

    // Remembers the entries in force before the fakes replace them.
    PlatformRegistry::Scope scope_;
    std::shared_ptr<NoSerialPorts> serial_ = std::make_shared<NoSerialPorts>();
    std::shared_ptr<NoFtdiBridges> ftdi_ = std::make_shared<NoFtdiBridges>();
    std::shared_ptr<NoUsbDevices> usb_ = std::make_shared<NoUsbDevices>();
};

}  // namespace Nyx::Testing
