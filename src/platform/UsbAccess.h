// Access to the USB bridge with bulk and interrupt endpoints, shaped after what the Cypress
// transport does with it: count and open the devices, pick an alternate setting whose endpoints
// fit, and run asynchronous transfers on those endpoints with time-outs and cancellation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Nyx {

enum class UsbEndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

enum class UsbTransferStatus {
    Pending,
    Completed,
    TimedOut,
    Cancelled,
    Stalled,
    NoDevice,
    Overflow,
    Error,
};

/// One transfer begun on an endpoint. Dropping the last reference to a pending transfer cancels
/// it; its buffer stays alive until the backend has finished with it.
class IUsbTransfer {
  public:
    virtual ~IUsbTransfer() = default;
    /// Waits up to `limit` for the transfer to end; true when it has ended (in any way).
    virtual bool Wait(std::chrono::milliseconds limit) = 0;
    virtual UsbTransferStatus Status() const = 0;
    /// Bytes moved; for an in-transfer the first this many bytes of Buffer() were received.
    virtual size_t Transferred() const = 0;
    /// The transfer's own buffer: the bytes sent, or the room for the bytes received. Read it
    /// only after the transfer has ended.
    virtual const std::vector<uint8_t>& Buffer() const = 0;
    /// Asks for cancellation; the transfer then ends as Cancelled unless it ended first.
    virtual void Cancel() = 0;
};

class IUsbEndpoint {
  public:
    using Completion = std::function<void()>;

    virtual ~IUsbEndpoint() = default;
    virtual uint8_t Address() const = 0;  // bit 7 set for an in-endpoint
    virtual UsbEndpointType Type() const = 0;
    bool IsIn() const { return (Address() & 0x80) != 0; }

    /// The time-out of Transfer (1000 ms until set).
    virtual void SetTimeout(std::chrono::milliseconds timeout) = 0;
    virtual std::chrono::milliseconds Timeout() const = 0;

    /// Begins a transfer. For an out-endpoint `buffer` holds the bytes to send; for an
    /// in-endpoint its size is the number of bytes asked for. `timeout` 0 means none: the
    /// transfer runs until it ends or is cancelled. `onDone`, when given, runs once the transfer
    /// has ended, on a backend thread: it must only record and signal. Returns nullptr when the
    /// transfer cannot be begun.
    virtual std::shared_ptr<IUsbTransfer> Begin(std::vector<uint8_t> buffer,
                                                std::chrono::milliseconds timeout,
                                                Completion onDone = nullptr) = 0;
    /// A whole transfer within the endpoint's time-out. For an out-endpoint writes `size` bytes
    /// from `data`; for an in-endpoint reads up to `size` bytes into it. `transferred` gets the
    /// byte count. True only when the transfer completed.
    virtual bool Transfer(uint8_t* data, size_t size, size_t& transferred) = 0;
    /// Cancels every transfer pending on this endpoint and waits (bounded) until they ended.
    virtual void Abort() = 0;
};

/// One open device.
class IUsbDevice {
  public:
    virtual ~IUsbDevice() = default;
    /// Number of alternate settings of the interface in use (at least 1 while open).
    virtual int AltSettingCount() = 0;
    virtual bool SelectAltSetting(int setting) = 0;
    /// The bulk, interrupt and isochronous endpoints of the current setting (the control
    /// endpoint is not listed). The pointers stay valid while the device is open.
    virtual std::vector<std::shared_ptr<IUsbEndpoint>> Endpoints() = 0;
    virtual bool IsOpen() const = 0;
    /// Cancels every pending transfer, releases the interface and closes; idempotent.
    virtual void Close() = 0;
};

class IUsbAccess {
  public:
    virtual ~IUsbAccess() = default;
    /// Devices present whose vendor and product id are the ones looked for; 0 when there are
    /// none or the library cannot be used.
    virtual int DeviceCount() = 0;
    /// Opens device `index` of the devices counted (in bus order); nullptr on failure.
    virtual std::unique_ptr<IUsbDevice> Open(int index) = 0;
    /// Resets device `index` (a port reset, after which it enumerates again).
    virtual bool Reset(int index) = 0;
};

}  // namespace Nyx
