// The hardware database carried inside the kit: board models (hwlist), crystal materials
// (xtalparam) and acousto-optic devices (aodevice).
#pragma once

#include "nyx/Export.h"

struct sqlite3;

namespace Nyx {

/// Opens the built-in hardware database read-only, straight from the kit's memory.
///
/// Returns a connection the caller owns and closes with sqlite3_close, or null when the database
/// cannot be opened (nothing is logged: each caller decides what that means for it). Any number
/// of connections may be open at once, from any threads.
NYX_API sqlite3* OpenHardwareDatabase();

}  // namespace Nyx
