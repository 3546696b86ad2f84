// USB device access on libusb-1.0 with asynchronous transfers. Only devices with the ids in the
// platform registry (or the ids given) are counted or opened, and of an opened device only the
// one interface the transport uses is claimed (a kernel driver bound to it is detached for as
// long as it is claimed). An event thread runs libusb's completions; callbacks run there.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/UsbAccess.h"
#include "platform/UsbIds.h"

namespace Nyx {

class LibUsbAccess : public IUsbAccess {
  public:
    /// Looks for the ids the platform registry holds at the time of each count and open.
    LibUsbAccess();
    explicit LibUsbAccess(std::vector<UsbId> ids, int interfaceNumber = 0);
    ~LibUsbAccess() override;
    LibUsbAccess(const LibUsbAccess&) = delete;
    LibUsbAccess& operator=(const LibUsbAccess&) = delete;

    /// False when libusb could not be initialised (no USB on this host); then nothing is found.
    bool Available() const;

    int DeviceCount() override;
    std::unique_ptr<IUsbDevice> Open(int index) override;
    bool Reset(int index) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> p_;
};

}  // namespace Nyx
