// A reply from a unit, filled one received byte at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/messages/IOReport.h"

namespace Nyx {

/// A reply. `ParseByte` feeds received bytes to its frame parser; once the frame is complete (good
/// or bad CRC) further bytes are ignored. Header fields show what has been received so far.
class NYX_API DeviceReport : public IOReport {
  public:
    /// An empty report, parser waiting for a start byte.
    DeviceReport();
    /// Copies header, payload and parser state.
    DeviceReport(const DeviceReport& other);
    DeviceReport& operator=(const DeviceReport& other);
    /// As the copies, but the payload is taken rather than copied; the source stays a usable
    /// report with its header and parser state and an empty payload.
    DeviceReport(DeviceReport&& other);
    DeviceReport& operator=(DeviceReport&& other);
    ~DeviceReport() override;

    /// Feeds one received byte to the frame parser; ignored once the frame is complete.
    void ParseByte(uint8_t byte);
    /// Back to waiting for a start byte; whatever was received stays until the next start byte.
    void ResetParser();

    /// Frame complete, whatever its CRC.
    bool Done() const;
    /// Frame complete but its CRC does not match.
    bool IsCrcError() const;
    /// The last byte examined as a frame start was not one.
    bool IsStartError() const;

    // Controller flag bits in `HDR`.
    /// Interlock alarm: 0x80 set.
    bool IsInterlockAlarm() const;
    /// Error flag: 0x10 set.
    bool HasErrorFlag() const;
    /// Refused: 0x20 set while 0x40 (acknowledged) is clear.
    bool IsNAK() const;
    /// Neither acknowledged (0x40) nor refused (0x20).
    bool IsUnacknowledged() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// The one test of a good reply: complete, CRC right, acknowledged, not refused and without the
/// error flag. An interlock alarm alone does not spoil a reply.
NYX_API bool IsGoodReply(const DeviceReport& reply);

}  // namespace Nyx
