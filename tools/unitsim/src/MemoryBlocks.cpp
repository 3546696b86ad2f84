#include "unitsim/MemoryBlocks.h"

namespace Nyx::Sim {

namespace {

uint32_t Offset(uint32_t block) {
    return block * static_cast<uint32_t>(Blocks::Size);
}

Answer BlockHandler(UnitState& s, const Request& r) {
    RegisterSpace& memory = s.Space(Blocks::SpaceKey);
    const uint32_t offset = Offset(BlockNumber(r));
    if (r.read) {
        if (r.len > Blocks::Size) return Answer::Refuse();
        return Answer::Ack(memory.Read(offset, r.len));
    }
    if (r.payload.size() > Blocks::Size) return Answer::Refuse();
    memory.Write(offset, r.payload);
    return Answer::Ack();
}

}  // namespace

void InstallMemoryBlocks(Unit& unit) {
    unit.SetHandler(Blocks::Fc, BlockHandler);
}

Bytes ReadBlocks(const Unit& unit, uint32_t firstBlock, std::size_t bytes) {
    return unit.Read(Blocks::SpaceKey, Offset(firstBlock), bytes);
}

void WriteBlocks(Unit& unit, uint32_t firstBlock, const Bytes& bytes) {
    unit.Write(Blocks::SpaceKey, Offset(firstBlock), bytes);
}

}  // namespace Nyx::Sim
