// Fills a reply one received byte at a time and checks its CRC-16.
#pragma once

#include <cstdint>

#include "nyx/messages/IOReport.h"

namespace Nyx {

class ReportParser {
  public:
    enum Status {
        Idle = 0,        ///< nothing parsed yet
        StartError = 1,  ///< the last byte examined as a frame start was not one
        InProgress = 2,
        CompleteGood = 3,
        CompleteBadCrc = 4,
    };

    void ParseByte(IOReport& report, uint8_t byte);
    /// State and status back to 0; the rest is cleared by the next start byte.
    void Reset();
    int GetStatus() const { return status_; }

  private:
    int state_ = 0;
    int status_ = Idle;
    int count_ = 0;
    uint16_t receivedCrc_ = 0;
    // The CRC of the frame's bytes so far, carried on as they arrive: a reply keeps no copy of
    // its bytes for the check.
    uint16_t runningCrc_ = 0;
};

}  // namespace Nyx
