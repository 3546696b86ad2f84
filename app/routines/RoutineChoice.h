// The test routine a user names on the command line, run on the system the dialogue connected.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "nyx/connection/NyxSystem.h"

namespace Nyx::App {

/// A routine with the data it runs on: true when it passed.
struct RoutineChoice {
    std::string name;
    std::function<bool(NyxSystem&, std::ostream&)> run;
};

/// The routine of that name: "image", "comp-table", "comp-table-1" to "comp-table-4",
/// "tone-buffer", "sequence", "sequence-fast", "eeprom-loop". Nothing for any other name.
std::optional<RoutineChoice> FindRoutine(const std::string& name);

/// The names, for the program's usage text.
const char* RoutineNames();

}  // namespace Nyx::App
