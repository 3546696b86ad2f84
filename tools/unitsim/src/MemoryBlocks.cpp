/*
 * Serves memory reads and writes that are addressed by block or record number. Block numbers count
 * from the base of the block window, record numbers from address 0, and ImageBlockHandler chooses
 * between them by controller. The block path also counts the bytes moved through an open window
 * and notes the end of the transfer.
 */
#include "unitsim/MemoryBlocks.h"

#include "unitsim/ImageTable.h"

namespace Nyx::Sim {

namespace {

// The 64-bit result keeps a high block number from wrapping to a low address before Fits sees it.
uint64_t BlockAddress(const ControllerMemory& m, uint32_t block) {
    return m.BlockWindow().base + static_cast<uint64_t>(block) * Blocks::Size;
}

Answer BlockHandler(UnitState& s, const Request& r) {
    ControllerMemory& memory = s.memory;
    const uint64_t address = BlockAddress(memory, BlockNumber(r));
    const std::size_t n = r.read ? r.len : r.payload.size();
    if (n > Blocks::Size || !ControllerMemory::Fits(address, n)) return Answer::Refuse();
    const auto at = static_cast<uint32_t>(address);
    Answer a = Answer::Ack();
    if (r.read) {
        a = Answer::Ack(memory.Read(at, n));
    } else {
        memory.Write(at, r.payload);
    }
    // The window ends once its length has gone through in its own direction.
    ControllerMemory::Window& w = memory.BlockWindow();
    // Requests against the window's direction do not count, and a window of length 0 does not end
    // this way. With a length of 100 and requests of 64 bytes, the second brings done to 128, and
    // the end reports 128.
    if (w.open && w.length > 0 && w.upload == r.read) {
        w.done += n;
        if (w.done >= w.length) {
            w.open = false;
            memory.End(s, TransferEnd{TransferPath::Blocks, w.upload, w.base, w.done, {}});
        }
    }
    return a;
}

// Ignores the block window and notes no transfer end.
Answer RecordHandler(UnitState& s, const Request& r) {
    const std::size_t n = r.read ? r.len : r.payload.size();
    const uint64_t address = static_cast<uint64_t>(r.addr) * Records::Size;
    if (n > Records::MaxPerRequest || !ControllerMemory::Fits(address, n)) return Answer::Refuse();
    const auto at = static_cast<uint32_t>(address);
    if (r.read) return Answer::Ack(s.memory.Read(at, n));
    s.memory.Write(at, r.payload);
    return Answer::Ack();
}

}  // namespace

Answer ImageBlockHandler(UnitState& s, const Request& r) {
    return HasFastTransfer(s.config.controllerMagic) ? BlockHandler(s, r) : RecordHandler(s, r);
}

void InstallMemoryBlocks(Unit& unit) {
    unit.SetHandler(Blocks::Fc, BlockHandler);
}

// A start address that does not fit gives zeros of the requested length.
Bytes ReadBlocks(const Unit& unit, uint32_t firstBlock, std::size_t bytes) {
    return unit.Inspect([&](const UnitState& s) {
        const uint64_t at = BlockAddress(s.memory, firstBlock);
        return ControllerMemory::Fits(at, 0) ? s.memory.Read(static_cast<uint32_t>(at), bytes)
                                             : Bytes(bytes, 0);
    });
}

void WriteBlocks(Unit& unit, uint32_t firstBlock, const Bytes& bytes) {
    unit.WithState([&](UnitState& s) {
        const uint64_t at = BlockAddress(s.memory, firstBlock);
        // Bytes that do not fit as a whole are not written at all.
        if (ControllerMemory::Fits(at, bytes.size()))
            s.memory.Write(static_cast<uint32_t>(at), bytes);
    });
}

Bytes ReadRecords(const Unit& unit, uint32_t first, std::size_t bytes) {
    return unit.Inspect([&](const UnitState& s) {
        const uint64_t at = static_cast<uint64_t>(first) * Records::Size;
        return ControllerMemory::Fits(at, 0) ? s.memory.Read(static_cast<uint32_t>(at), bytes)
                                             : Bytes(bytes, 0);
    });
}

}  // namespace Nyx::Sim
