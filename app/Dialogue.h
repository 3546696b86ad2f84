// The console dialogue: find a unit, connect, show what it is, and set its clock output.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>

#include "routines/RoutineChoice.h"

namespace Nyx::App {

/// Runs the dialogue once, reading answers from `in` and writing to `out`; `waitForKey` ends
/// it. Returns the program's exit code: 0, also when the user's input ends early.
int RunDialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey);

/// The same dialogue up to the unit's identity; then, in place of the clock output, the test
/// routine runs on the connected system. Exit code 0 when it passed, 1 when it failed or no
/// system was chosen.
int RunDialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey,
                const RoutineChoice& routine);

}  // namespace Nyx::App
