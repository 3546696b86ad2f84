#pragma once
// The controller's memory as the USB bridge's memory endpoints reach it. Function code 20
// announces each chunk (a write of the chunk's length and address, both 32-bit little-endian;
// ADDR 0: the host sends that many bytes on bulk 0x02 next, ADDR 1: the unit sends them on bulk
// 0x82); the data then bypasses the request/reply path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Bulk {
constexpr int Fc = 20;
constexpr uint16_t Download = 0;
constexpr uint16_t Upload = 1;
// Announcements reaching beyond the controller's memory are refused.
constexpr std::size_t MemorySize = Memory::Size;
}  // namespace Bulk

struct Announcement {
    bool upload = false;
    uint32_t length = 0;
    uint32_t address = 0;
};

// The announcement bookkeeping of the bulk endpoints over the unit's one memory. Thread-safe:
// its state is guarded by the unit's lock (the announcement handler runs under it, the other
// operations take it), so nothing here calls back into the unit with the lock held.
class BulkMemory {
  public:
    explicit BulkMemory(Unit& unit) : unit_(unit) {}

    // The function-code-20 handler.
    Answer Announce(UnitState& s, const Request& r);
    // Bytes the host sent on the memory out-endpoint; they land where the last download
    // announcement points, and bytes beyond what it announced are counted as stray. The end of
    // an announced chunk is a transfer end of the unit's memory.
    void Receive(const uint8_t* data, std::size_t size);
    // The bytes an upload announcement asked for, once.
    std::optional<Bytes> TakeUpload();

    std::vector<Announcement> Announcements() const;
    // The unit's memory.
    Bytes Read(uint32_t address, std::size_t size) const;
    void Write(uint32_t address, const Bytes& bytes);
    // Bytes of announced downloads still expected, and bytes that came unannounced.
    std::size_t Outstanding() const;
    std::size_t Stray() const;

  private:
    Unit& unit_;
    std::vector<Announcement> announcements_;
    Announcement chunk_;  // the download being received
    uint32_t writeAt_ = 0;
    std::size_t outstanding_ = 0;
    std::size_t stray_ = 0;
    std::optional<Bytes> upload_;
};

}  // namespace Nyx::Sim
