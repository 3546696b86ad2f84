// The console dialogue: find a unit, connect, show what it is, and set its clock output.
#pragma once

#include <functional>
#include <istream>
#include <ostream>

namespace Nyx::App {

/// Runs the dialogue once, reading answers from `in` and writing to `out`; `waitForKey` ends
/// it. Returns the program's exit code: 0, also when the user's input ends early.
int RunDialogue(std::istream& in, std::ostream& out, const std::function<void()>& waitForKey);

}  // namespace Nyx::App
