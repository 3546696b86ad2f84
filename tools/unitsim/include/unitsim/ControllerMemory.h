#pragma once
// The controller's one memory: images, sequence buffers and the records of controllers without
// FastTransfer all live here, whichever way they came in (function code 18 blocks, the USB
// bridge's bulk endpoints, TFTP files, the in-process link). Each path names a place its own
// way: blocks by their number from the start of the open block window, bulk transfers by
// address, TFTP by file name (the item's UUID), so a download over one front reads back over
// any other.
//
// Not thread-safe on its own: it lives in the unit's state and is used under the unit's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Codec.h"

namespace Nyx::Sim {

struct UnitState;

namespace Memory {
// Bytes the controller has; a transfer reaching beyond them is refused.
constexpr std::size_t Size = 64u << 20;
// Files the unit has no other place for (a TFTP name that is no image it knows) are kept from
// here on, out of the image table's way.
constexpr uint32_t ScratchBase = 32u << 20;
}  // namespace Memory

enum class TransferPath { Blocks, Bulk, Tftp, Link };

// One transfer (or one announced chunk of it, on the bulk path) that has ended.
struct TransferEnd {
    TransferPath path = TransferPath::Blocks;
    bool upload = false;  // the unit sent the bytes
    uint32_t address = 0;
    std::size_t bytes = 0;
    std::string name;  // the file name on the TFTP path
};

// A place in memory that a name stands for.
struct Region {
    uint32_t address = 0;
    std::size_t length = 0;
};

class ControllerMemory {
  public:
    // Unwritten bytes read as zero; bytes beyond the memory read as zero too.
    Bytes Read(uint32_t address, std::size_t n) const;
    // False (nothing written) when the bytes would reach beyond the memory.
    bool Write(uint32_t address, const Bytes& data);
    static bool Fits(uint64_t address, std::size_t n) { return address + n <= Memory::Size; }

    // Where function code 18 blocks go: the controller places them itself, from the address of
    // the image just added to the table (download) or the entry just read (upload), or the
    // sequence buffer just created. A window with a length ends (and reports the end) once
    // that many bytes went through it; later blocks still land from its base on.
    struct Window {
        uint32_t base = 0;
        std::size_t length = 0;  // 0: no end is reported
        bool upload = false;
        std::size_t done = 0;
        bool open = false;
    };
    void OpenWindow(uint32_t base, std::size_t length, bool upload);
    Window& BlockWindow() { return window_; }
    const Window& BlockWindow() const { return window_; }

    // Names the unit gave to places (TFTP files it received or a handler named).
    std::optional<Region> Named(const std::string& name) const;
    void Name(const std::string& name, Region r);
    // A fresh place in the scratch area; nullopt when it is full.
    std::optional<uint32_t> Allocate(std::size_t length);

    // Turns a name into a place before the unit's own rules do (e.g. the chunks of a sequence
    // buffer). `write` tells a store from a fetch.
    using Resolver =
        std::function<std::optional<Region>(UnitState&, const std::string& name, bool write)>;
    int AddResolver(Resolver r);
    const std::map<int, Resolver>& Resolvers() const { return resolvers_; }

    // Called under the unit's lock whenever a transfer ends, so the unit can react (table
    // entries, the interrupts that follow a chunk). Hooks run in the order they were added.
    using Hook = std::function<void(UnitState&, const TransferEnd&)>;
    int AddHook(Hook h);
    // Removes a hook or a resolver.
    void Remove(int id);
    // Records the end and runs the hooks.
    void End(UnitState& s, TransferEnd e);
    const std::vector<TransferEnd>& Ended() const { return ended_; }

  private:
    static constexpr std::size_t kPage = 4096;
    std::map<uint32_t, Bytes> pages_;  // sparse: a whole memory per unit would be wasteful
    Window window_;
    std::map<std::string, Region> names_;
    uint32_t scratchNext_ = Memory::ScratchBase;
    std::map<int, Resolver> resolvers_;
    std::map<int, Hook> hooks_;
    int nextId_ = 1;
    std::vector<TransferEnd> ended_;
};

}  // namespace Nyx::Sim
