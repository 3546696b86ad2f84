// Loops random data through the synthesiser's EEPROM and checks that it comes back unchanged.
#pragma once

#include <iostream>
#include <ostream>

#include "nyx/connection/NyxSystem.h"

namespace Nyx::App {

/// 33 rounds of writing random bytes to a random range of EEPROM target 0 and reading them
/// back. The ranges lie inside a scratch area that the synthesiser's file table leaves free,
/// and the area's bytes are put back at the end: files and the table are never touched. Runs
/// nothing, and says so, when the table cannot be trusted or has no room. True when every
/// round came back equal; on the first that did not, the bytes written and read go to
/// "report.dat" and "response.dat" in the current directory.
bool TestEEPROMLoop(NyxSystem& system, std::ostream& out = std::cout);

}  // namespace Nyx::App
