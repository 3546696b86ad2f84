// Downloads a compensation table into the connected synthesiser and verifies it there,
// reporting on the console.
#pragma once

#include <iostream>
#include <ostream>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx::App {

/// For all RF channels at once. True when the table was downloaded and read back as written.
bool TestCompensationTableDownload(NyxSystem& system, const CompensationTable& table,
                                   std::ostream& out = std::cout);
/// For one RF channel (all channels with `RFChannel()`).
bool TestCompensationTableDownload(NyxSystem& system, const RFChannel& channel,
                                   const CompensationTable& table, std::ostream& out = std::cout);

}  // namespace Nyx::App
