#pragma once
// The controller's memory as the USB bridge's memory endpoints reach it. Function code 20
// announces each chunk (a write of the chunk's length and address, both 32-bit little-endian;
// ADDR 0: the host sends that many bytes on bulk 0x02 next, ADDR 1: the unit sends them on bulk
// 0x82); the data then bypasses the request/reply path.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Bulk {
constexpr int Fc = 20;
constexpr uint16_t Download = 0;
constexpr uint16_t Upload = 1;
// Announcements reaching beyond this are refused: the model keeps its memory in one buffer.
constexpr std::size_t MemorySize = 64u << 20;
}  // namespace Bulk

struct Announcement {
    bool upload = false;
    uint32_t length = 0;
    uint32_t address = 0;
};

// Thread-safe. The announcement handler runs under the unit's lock and takes this object's;
// nothing here calls back into the unit.
class BulkMemory {
  public:
    // The function-code-20 handler.
    Answer Announce(const Request& r);
    // Bytes the host sent on the memory out-endpoint; they land where the last download
    // announcement points, and bytes beyond what it announced are counted as stray.
    void Receive(const uint8_t* data, std::size_t size);
    // The bytes an upload announcement asked for, once.
    std::optional<Bytes> TakeUpload();

    std::vector<Announcement> Announcements() const;
    Bytes Read(uint32_t address, std::size_t size) const;
    void Write(uint32_t address, const Bytes& bytes);
    // Bytes of announced downloads still expected, and bytes that came unannounced.
    std::size_t Outstanding() const;
    std::size_t Stray() const;

  private:
    mutable std::mutex m_;
    std::vector<uint8_t> memory_;
    std::vector<Announcement> announcements_;
    uint32_t writeAt_ = 0;
    std::size_t outstanding_ = 0;
    std::size_t stray_ = 0;
    std::optional<Bytes> upload_;
};

}  // namespace Nyx::Sim
