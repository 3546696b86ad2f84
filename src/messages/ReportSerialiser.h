// Builds the link frame of a report.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/messages/IOReport.h"

namespace Nyx {

class ReportSerialiser {
  public:
    /// Header exactly as stored (a read carries the wanted LEN and no payload), payload, CRC-16
    /// low byte first. A payload over 64 bytes gives an empty frame: the unit would take the
    /// stored LEN at its word and read the rest of the stream as payload.
    void Serialise(const IOReport& report) { bytes_ = Frame(report); }
    const std::vector<uint8_t>& GetBytes() const { return bytes_; }

    /// The frame on its own, holding exactly its bytes; an empty one is logged as an error.
    static std::vector<uint8_t> Frame(const IOReport& report);

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace Nyx
