#pragma once
// The unit behind a fake USB device with the unit's endpoints: requests arrive on bulk 0x01 and
// each reply goes back as one packet on bulk 0x81; interrupt reports go on interrupt endpoint
// 0x83, one report per packet; memory moves on bulk 0x02 and 0x82 after a function-code-20
// announcement (BulkMemory).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/FakeUsbAccess.h"
#include "unitsim/Codec.h"
#include "unitsim/Unit.h"
#include "unitsim/usb/BulkMemory.h"

namespace Nyx::Sim {

namespace UsbEndpoint {
constexpr uint8_t MessageOut = 0x01;
constexpr uint8_t MessageIn = 0x81;
constexpr uint8_t MemoryOut = 0x02;
constexpr uint8_t MemoryIn = 0x82;
constexpr uint8_t InterruptIn = 0x83;
}  // namespace UsbEndpoint

class UsbFront {
  public:
    // Borrows the unit, which must outlive the front; installs the announcement handler on it
    // and takes over the device's out-handler until destroyed.
    UsbFront(Unit& unit, std::shared_ptr<Nyx::FakeUsbDevice> device);
    ~UsbFront();
    UsbFront(const UsbFront&) = delete;
    UsbFront& operator=(const UsbFront&) = delete;

    BulkMemory& Memory();

    // One interrupt report on 0x83, whatever the unit's mask says.
    void SendInterrupt(uint16_t type, const Bytes& payload = {});
    void SendInterruptFrame(Bytes frame);
    // One raw packet on the reply endpoint, after the replies already due.
    void InjectReplyPacket(Bytes packet);

    // Upload data goes out in packets of at most this many bytes (0: one packet per chunk).
    void SetUploadPacketSize(std::size_t bytes);
    // Uploads answer with one empty packet instead of their data (a device that sends nothing).
    void SetUploadSendsNothing(bool nothing);

    std::size_t SkippedBytes() const;
    const std::shared_ptr<Nyx::FakeUsbDevice>& Device() const { return device_; }

  private:
    struct Core;
    int sink_ = 0;
    std::shared_ptr<Nyx::FakeUsbDevice> device_;
    std::shared_ptr<Core> core_;
};

}  // namespace Nyx::Sim
