// FTDI device access on libftdi1. Devices are looked for by the ids in the platform registry (or
// the ids given), so nothing else on the bus is ever opened. Opening a device detaches the
// kernel's serial driver (ftdi_sio) from it for as long as it is open, and gives it back on
// close: while the kit holds a unit, its /dev/ttyUSB node is gone.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/FtdiAccess.h"
#include "platform/UsbIds.h"

namespace Nyx {

class LibFtdiAccess : public IFtdiAccess {
  public:
    /// Looks for the ids the platform registry holds at the time of each listing and open.
    LibFtdiAccess();
    explicit LibFtdiAccess(std::vector<UsbId> ids);
    ~LibFtdiAccess() override;

    FtdiStatus CreateDeviceList(uint32_t& count) override;
    FtdiStatus GetDeviceInfo(uint32_t index, FtdiDeviceInfo& info) override;
    FtdiStatus OpenBySerialNumber(const std::string& serialNumber,
                                  std::unique_ptr<IFtdiDevice>& device) override;
    void SetSerialFilter(SerialFilter filter) override;

    struct Impl;

  private:
    std::shared_ptr<Impl> p_;
};

}  // namespace Nyx
