// Stores a sequence in the connected controller, reporting on the console.
#pragma once

#include <iostream>
#include <ostream>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"

namespace Nyx::App {

/// True when the download started and reported no error. `fast` asks for the memory-transfer
/// road; a kit without it takes the entry-by-entry road, which has ended when the download call
/// returns.
bool TestSequenceDownload(NyxSystem& system, const ImageSequence& sequence, bool fast,
                          std::ostream& out = std::cout);

}  // namespace Nyx::App
