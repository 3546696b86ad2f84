// Access to the FTDI USB bridges, shaped after what the FTDI transport does with them: list the
// devices with their serial numbers, open one by serial number, and move bytes through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Nyx {

/// 0 is success, as the transport tests it; the others say why an operation failed.
enum class FtdiStatus : int {
    Ok = 0,
    NotOpen,     // the device was closed
    NotFound,    // no listed device has that serial number or index
    OpenFailed,  // found, but the library or the kernel would not open it
    IoError,     // a USB transfer failed
    InvalidArgument,
    NotPermitted,  // the serial number did not pass the access's filter
    Unavailable,   // the library could not be initialised
};

struct FtdiDeviceInfo {
    static constexpr uint32_t FlagOpen = 0x1;  // open (by this process or another)

    uint32_t flags = 0;
    uint32_t type = 0;
    uint32_t id = 0;  // vendor id << 16 | product id
    uint32_t locationId = 0;
    std::string serialNumber;  // at most 15 characters, as the bridge's descriptor holds them
    std::string description;   // at most 63 characters
};

/// Purge mask bits.
constexpr uint32_t FtdiPurgeRx = 0x1;
constexpr uint32_t FtdiPurgeTx = 0x2;
/// Event status bit: characters were received since the status was last asked for.
constexpr uint32_t FtdiEventRxChar = 0x1;

/// One open device. Read and Write may run on different threads at once.
class IFtdiDevice {
  public:
    virtual ~IFtdiDevice() = default;

    /// Empties the receive and/or transmit buffers (FtdiPurgeRx | FtdiPurgeTx).
    virtual FtdiStatus Purge(uint32_t mask) = 0;
    /// The bridge holds back a short packet for this long before sending it to the host; the
    /// default 16 ms would add as much to every exchange.
    virtual FtdiStatus SetLatencyTimer(uint8_t milliseconds) = 0;
    /// Bytes waiting to be read, bytes not yet sent, and the event status (FtdiEventRxChar).
    virtual FtdiStatus GetQueueStatus(uint32_t& rxBytes, uint32_t& txBytes,
                                      uint32_t& eventStatus) = 0;
    /// The receive notification: waits up to `timeout` for bytes that arrived since the last
    /// wait returned true (an auto-reset event). True when there were any.
    virtual bool WaitForReceive(std::chrono::milliseconds timeout) = 0;
    /// Reads up to `size` bytes of those already received; never waits.
    virtual FtdiStatus Read(uint8_t* buffer, uint32_t size, uint32_t& bytesRead) = 0;
    /// Writes up to `size` bytes; `bytesWritten` says how many the device accepted.
    virtual FtdiStatus Write(const uint8_t* data, uint32_t size, uint32_t& bytesWritten) = 0;
    /// Idempotent; the destructor closes too.
    virtual FtdiStatus Close() = 0;
};

class IFtdiAccess {
  public:
    using SerialFilter = std::function<bool(const std::string& serialNumber)>;

    virtual ~IFtdiAccess() = default;

    /// Builds the device list afresh and returns how many devices it holds (0 when there are
    /// none or the library cannot be used).
    virtual FtdiStatus CreateDeviceList(uint32_t& count) = 0;
    /// Details of entry `index` of the last list.
    virtual FtdiStatus GetDeviceInfo(uint32_t index, FtdiDeviceInfo& info) = 0;
    /// Opens the device with this serial number. Refuses (NotPermitted) a serial number that the
    /// filter rejects, so that no caller can take over an unrelated device of the same bridge.
    virtual FtdiStatus OpenBySerialNumber(const std::string& serialNumber,
                                          std::unique_ptr<IFtdiDevice>& device) = 0;
    /// Sets the test every serial number must pass before its device is opened; an empty filter
    /// lets every device be opened.
    virtual void SetSerialFilter(SerialFilter filter) = 0;
};

}  // namespace Nyx
