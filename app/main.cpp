// Connection Manager Test App: finds a unit, connects, shows what it is and sets its clock
// output; everything is asked on the console. With "--test <routine>" it runs one of the kit's
// test routines on the chosen unit instead of setting the clock output.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Dialogue.h"
#include "KeyWait.h"

int main(int argc, char** argv) {
    using Nyx::App::CommandLine;
    const std::string program = argc > 0 ? argv[0] : "connection-manager-test-app";
    const CommandLine line = Nyx::App::ParseCommandLine(
        argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>());
    switch (line.action) {
        case CommandLine::Action::Help:
            Nyx::App::PrintHelp(std::cout, program);
            return Nyx::App::kExitDone;
        case CommandLine::Action::Refused:
            // Before anything starts: no settings folder, no log, no scan.
            std::cerr << program << ": " << line.refusal << "\n";
            Nyx::App::PrintUsage(std::cerr, program);
            std::cerr << "(" << program << " --help says more: settings, log, exit codes)"
                      << std::endl;
            return Nyx::App::kExitBadArguments;
        case CommandLine::Action::Run:
            break;
    }
    try {
        const auto waitForKey = [] { Nyx::WaitForKey(0); };
        if (line.routine)
            return Nyx::App::RunDialogue(std::cin, std::cout, waitForKey, *line.routine);
        return Nyx::App::RunDialogue(std::cin, std::cout, waitForKey);
    } catch (const std::exception& e) {
        // Only the settings folder can stop the kit from starting; say why instead of aborting.
        std::cout << std::flush;
        std::cerr << "connection-manager-test-app: " << e.what() << std::endl;
        return Nyx::App::kExitFailed;
    }
}
