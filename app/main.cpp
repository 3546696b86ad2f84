// Connection Manager Test App: finds a unit, connects, shows what it is and sets its clock
// output; everything is asked on the console. With "--test <routine>" it runs one of the kit's
// test routines on the chosen unit instead of setting the clock output.

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "Dialogue.h"
#include "KeyWait.h"
#include "routines/RoutineChoice.h"

namespace {

void Usage(std::ostream& out, const char* program) {
    out << "usage: " << program << " [--test <routine>]\n"
        << "Scans for units, lets you pick one, shows what it is and sets its clock output;\n"
        << "with --test, runs one of the kit's test routines on it instead.\n"
        << "routines: " << Nyx::App::RoutineNames() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Nyx::App::RoutineChoice> routine;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(std::cout, argv[0]);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--test") == 0) {
        routine = Nyx::App::FindRoutine(argv[2]);
        if (!routine) {
            std::cerr << argv[0] << ": no test routine is named \"" << argv[2] << "\"\n";
            Usage(std::cerr, argv[0]);
            return 2;
        }
    } else if (argc != 1) {
        Usage(std::cerr, argv[0]);
        return 2;
    }
    try {
        const auto waitForKey = [] { Nyx::WaitForKey(0); };
        if (routine) return Nyx::App::RunDialogue(std::cin, std::cout, waitForKey, *routine);
        return Nyx::App::RunDialogue(std::cin, std::cout, waitForKey);
    } catch (const std::exception& e) {
        // Only the settings folder can stop the kit from starting; say why instead of aborting.
        std::cout << std::flush;
        std::cerr << "connection-manager-test-app: " << e.what() << std::endl;
        return 1;
    }
}
