// An in-memory USB bus for tests and the demo. A fake device has the endpoints of a unit (bulk
// 0x01/0x81 and 0x02/0x82, interrupt 0x83, unless told otherwise); what the host sends on an
// out-endpoint goes to the device's handler, and packets the far side pushes on an in-endpoint
// complete the host's in-transfers in the order the host began them. Completion callbacks run
// on the fake's own thread, as the real backend runs them on its event thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/UsbAccess.h"

namespace Nyx {

class FakeUsbDevice {
  public:
    struct EndpointSpec {
        uint8_t address;
        UsbEndpointType type;
    };
    using OutHandler = std::function<void(uint8_t endpoint, const uint8_t* data, size_t size)>;

    /// Bulk 0x01, 0x81, 0x02, 0x82 and interrupt 0x83.
    static std::vector<EndpointSpec> UnitEndpoints();

    /// One alternate setting with the unit's endpoints.
    FakeUsbDevice();
    /// One list of endpoints per alternate setting.
    explicit FakeUsbDevice(std::vector<std::vector<EndpointSpec>> settings);
    ~FakeUsbDevice();
    FakeUsbDevice(const FakeUsbDevice&) = delete;
    FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

    /// Called for every completed out-transfer, on the sending thread, outside the fake's
    /// locks: the handler may push a reply at once.
    void SetOutHandler(OutHandler handler);
    /// One packet for the host on in-endpoint `endpoint`. It completes the oldest pending
    /// in-transfer there, or waits for the next one. A packet longer than the transfer asked
    /// for leaves its remainder for the next transfer.
    void PushIn(uint8_t endpoint, std::vector<uint8_t> packet);
    /// While held, out-transfers on `endpoint` stay pending (a device that stopped reading);
    /// releasing completes them in order.
    void SetHoldOut(uint8_t endpoint, bool hold);
    /// Holds only the next out-transfer begun on `endpoint`, as `SetHoldOut` would; the ones
    /// after it pass.
    void HoldNextOut(uint8_t endpoint);
    /// The next `times` opens fail.
    void SetOpenFailures(int times);

    bool IsOpenByHost() const;
    int OpenCount() const;
    int ResetCount() const;
    /// In-transfers the host has pending on `endpoint`.
    size_t PendingIn(uint8_t endpoint) const;
    /// How often the host aborted the transfers on `endpoint`.
    int Aborts(uint8_t endpoint) const;
    /// Every byte the host sent on `endpoint`, in order.
    std::vector<uint8_t> Received(uint8_t endpoint) const;

    struct State;
    std::shared_ptr<State> state_;
};

class FakeUsbAccess : public IUsbAccess {
  public:
    FakeUsbAccess();
    ~FakeUsbAccess() override;

    /// Adds a device with the unit's endpoints at the end of the bus.
    std::shared_ptr<FakeUsbDevice> AddDevice();
    void AddDevice(std::shared_ptr<FakeUsbDevice> device);
    void RemoveDevice(const std::shared_ptr<FakeUsbDevice>& device);

    int DeviceCount() override;
    std::unique_ptr<IUsbDevice> Open(int index) override;
    bool Reset(int index) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
