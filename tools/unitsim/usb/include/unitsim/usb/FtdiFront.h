#pragma once
// The unit behind a fake FTDI bridge: what the host writes to the bridge is the unit's request
// stream, and the unit's replies become the bridge's receive queue. The bridge's byte stream is
// the only path, so interrupt reports the unit raises are dropped.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/FakeFtdiAccess.h"
#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class FtdiFront {
  public:
    // Borrows the unit, which must outlive the front; takes over the device's write handler
    // until destroyed.
    FtdiFront(Unit& unit, std::shared_ptr<Nyx::FakeFtdiDevice> device);
    ~FtdiFront();
    FtdiFront(const FtdiFront&) = delete;
    FtdiFront& operator=(const FtdiFront&) = delete;

    // Host bytes into the unit's request stream, as the write handler passes them; for a test
    // that puts its own handler in front of the unit.
    void Feed(const uint8_t* data, std::size_t size);
    // Raw bytes into the reply stream, after the replies already due.
    void InjectIntoStream(Bytes bytes);
    // Bytes the unit skipped looking for a request start, and frames it dropped as invalid.
    std::size_t SkippedBytes() const;
    std::size_t BadFrames() const;

    const std::shared_ptr<Nyx::FakeFtdiDevice>& Device() const { return device_; }

  private:
    struct Core;
    std::shared_ptr<Nyx::FakeFtdiDevice> device_;
    std::shared_ptr<Core> core_;
};

}  // namespace Nyx::Sim
