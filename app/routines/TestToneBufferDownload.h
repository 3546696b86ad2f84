// Downloads a tone buffer into the connected synthesiser, reporting on the console.
#pragma once

#include <iostream>
#include <ostream>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ToneBuffer.h"

namespace Nyx::App {

/// True when the download started and none of its requests failed.
bool TestToneBufferDownload(NyxSystem& system, ToneBuffer& buffer, std::ostream& out = std::cout);

}  // namespace Nyx::App
