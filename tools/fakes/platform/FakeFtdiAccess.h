// An in-memory FTDI bus for tests and the demo. Each fake device is a byte pipe: what the host
// writes goes to the device's write handler (the simulated unit, or a test), and what the far
// side pushes becomes the host's receive queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FtdiAccess.h"

namespace Nyx {

class FakeFtdiDevice {
  public:
    using WriteHandler = std::function<void(const uint8_t* data, size_t size)>;

    FakeFtdiDevice(std::string serialNumber, std::string description);
    ~FakeFtdiDevice();
    FakeFtdiDevice(const FakeFtdiDevice&) = delete;
    FakeFtdiDevice& operator=(const FakeFtdiDevice&) = delete;

    const std::string& SerialNumber() const;

    /// Called for every host write that the device accepted, on the writer's thread and outside
    /// the fake's locks, so the handler may push a reply at once.
    void SetWriteHandler(WriteHandler handler);
    /// Bytes for the host to read; signals the receive notification.
    void PushToHost(const uint8_t* data, size_t size);
    void PushToHost(const std::vector<uint8_t>& bytes);

    /// Marks the device as held open by another program: listed with the open flag, not
    /// openable.
    void SetOpenElsewhere(bool open);
    /// Makes opening fail (the device stays listed).
    void SetOpenFails(bool fails);
    /// Accepts at most this many bytes per write call (0: none at all, as a stuck device).
    void SetWriteLimit(size_t maxPerCall);
    /// Makes every write call fail with IoError.
    void SetWriteFails(bool fails);

    bool IsOpenByHost() const;
    int OpenCount() const;
    int PurgeCount() const;
    /// Latency timer last set by the host (16 until set, as on the bridge).
    int LatencyTimer() const;
    /// Every byte the host has written, in order.
    std::vector<uint8_t> Written() const;

    struct State;
    std::shared_ptr<State> state_;
};

class FakeFtdiAccess : public IFtdiAccess {
  public:
    FakeFtdiAccess();
    ~FakeFtdiAccess() override;

    /// Adds a device at the end of the bus; the device list shows it from the next listing on.
    std::shared_ptr<FakeFtdiDevice> AddDevice(const std::string& serialNumber,
                                              const std::string& description = "Fake FTDI");
    void RemoveDevice(const std::shared_ptr<FakeFtdiDevice>& device);
    /// Makes CreateDeviceList fail (count 0).
    void SetListFails(bool fails);

    FtdiStatus CreateDeviceList(uint32_t& count) override;
    FtdiStatus GetDeviceInfo(uint32_t index, FtdiDeviceInfo& info) override;
    FtdiStatus OpenBySerialNumber(const std::string& serialNumber,
                                  std::unique_ptr<IFtdiDevice>& device) override;
    void SetSerialFilter(SerialFilter filter) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
