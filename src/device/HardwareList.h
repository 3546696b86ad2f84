// Board lookup in the hardware list (table hwlist of the built-in hardware database).
#pragma once

#include <cstdint>
#include <string>

#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"

namespace Nyx {

class NyxSystem;

namespace HardwareList {

/// "SELECT Type, * FROM hwlist WHERE Magic = " and the magic number in decimal. The first
/// result column is therefore Type, followed by every column of the table.
std::string LookupQuery(std::uint16_t magic);

/// A valid description filled from one result row of LookupQuery (values may be null). Flag
/// columns that hold a number compare it with the given version's major number, ChannelComp
/// with its revision.
NyxController ControllerFromRow(int columns, char** values, char** names, const FWVersion& version);
NyxSynthesiser SynthesiserFromRow(int columns, char** values, char** names,
                                  const FWVersion& version);

/// sqlite3_exec row handler; the context is the NyxSystem whose descriptions a "Controller" or
/// "Synthesiser" row replaces (with the firmware version that description already holds).
/// Returns nonzero, aborting the query, for a row that is not a LookupQuery row.
int RowCallback(void* system, int columns, char** values, char** names);

/// Runs LookupQuery on the built-in database with RowCallback on the system. True when the
/// query ran, also when no row matched; logs and returns false otherwise.
bool Query(NyxSystem& system, int magic);

}  // namespace HardwareList
}  // namespace Nyx
