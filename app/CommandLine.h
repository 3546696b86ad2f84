// The application's command line: what it asks for, and what the program says about itself.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "routines/RoutineChoice.h"

namespace Nyx::App {

/// Exit codes of the program.
enum ExitCode : int {
    kExitDone = 0,         ///< the dialogue ended, or the test routine passed
    kExitFailed = 1,       ///< the routine failed, no unit was chosen for it, or the kit failed
    kExitBadArguments = 2  ///< the command line was refused; nothing was scanned
};

/// What the command line asks for.
struct CommandLine {
    enum class Action { Run, Help, Refused };
    Action action = Action::Run;
    /// With `Run`: the test routine to run in place of the clock output, if any.
    std::optional<RoutineChoice> routine;
    /// With `Refused`: the argument refused and why, in one line.
    std::string refusal;
};

/// Reads the arguments that follow the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

/// The usage line and the routines' names, for a refused command line.
void PrintUsage(std::ostream& out, const std::string& program);

/// Everything an installed user needs without the kit's README: usage, settings folder, log,
/// what a scan reaches and the exit codes.
void PrintHelp(std::ostream& out, const std::string& program);

}  // namespace Nyx::App
