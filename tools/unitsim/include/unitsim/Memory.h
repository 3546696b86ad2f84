#pragma once
// The controller's one memory (ControllerMemory, in the unit's state) as tests and fronts reach
// it from outside the unit's lock. Every call takes the lock; reports raised by transfer-end
// hooks go to the fronts once it is released.
//
// Files are named as the transports name them: 32 lowercase hexadecimal digits of the item's
// UUID. A name is placed, in this order, by a resolver a handler added (sequence chunks), by
// the image table's entry with that UUID, by the place the name was given before, or in the
// scratch area.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/ControllerMemory.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

Bytes ReadMemory(const Unit& unit, uint32_t address, std::size_t n);
bool WriteMemory(Unit& unit, uint32_t address, const Bytes& bytes);

std::string FileName(const Uuid& uuid);
std::optional<Uuid> UuidOfFileName(const std::string& name);

// Under the unit's lock (handlers): where a name's bytes are, or go (`write`: a place is found
// for a new name and the name keeps it).
std::optional<Region> ResolveFile(UnitState& s, const std::string& name, bool write,
                                  std::size_t length);

// Puts a file in memory as set-up, without a transfer end (nothing reacts).
bool StoreFile(Unit& unit, const std::string& name, const Bytes& bytes);
// A file received over a transport: stored, then the transfer end runs the hooks.
bool ReceiveFile(Unit& unit, const std::string& name, const Bytes& bytes, TransferPath path);
// The bytes a name stands for; nullopt for a name the unit knows nothing of. `where` receives
// the place.
std::optional<Bytes> FetchFile(Unit& unit, const std::string& name, Region* where = nullptr);

// Records a transfer end from outside the lock and runs the hooks.
void NoteTransferEnd(Unit& unit, TransferEnd end);
int OnTransferEnd(Unit& unit, ControllerMemory::Hook hook);
std::vector<TransferEnd> TransfersEnded(const Unit& unit);

}  // namespace Nyx::Sim
