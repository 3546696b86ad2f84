// An open serial line as the RS-422 transport uses it: raw bytes at 115200 8N1, no echo and no
// line discipline, so every frame byte (0x00, 0x0d, 0x11, 0x13 included) passes unchanged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Nyx {

// Write and Read may run on different threads at once; Close must not race either (the transport
// closes after joining its workers).
class ISerialPort {
  public:
    virtual ~ISerialPort() = default;

    /// Writes as much of `data` as the line accepts within `timeout`. Returns the bytes written
    /// (0 when the line took nothing in time), or -1 when the port failed.
    virtual long Write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) = 0;
    /// Waits up to `timeout` for bytes and returns those available, up to `capacity`; 0 on a
    /// time-out, -1 when the port failed or was hung up.
    virtual long Read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) = 0;
    /// Idempotent; the destructor closes too.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
};

/// The termios implementation. The port is opened for exclusive use (TIOCEXCL), so a second
/// opener, the kit's own discovery included, gets EBUSY instead of sharing the line.
class PosixSerialPort : public ISerialPort {
  public:
    /// Opens and configures `devicePath`; nullptr when it cannot be opened or configured.
    static std::unique_ptr<PosixSerialPort> Open(const std::string& devicePath);

    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    long Write(const uint8_t* data, size_t size, std::chrono::milliseconds timeout) override;
    long Read(uint8_t* buffer, size_t capacity, std::chrono::milliseconds timeout) override;
    void Close() override;
    bool IsOpen() const override;

  private:
    explicit PosixSerialPort(int fd);
    int fd_;
};

/// Opens a serial line with the Linux implementation; nullptr on failure.
std::unique_ptr<ISerialPort> OpenSerialPort(const std::string& devicePath);

}  // namespace Nyx
