// Connection Manager Test App: finds a unit, connects, shows what it is and sets its clock
// output. Takes no arguments; everything is asked on the console.

#include <exception>
#include <iostream>

#include "Dialogue.h"
#include "KeyWait.h"

int main() {
    try {
        return Nyx::App::RunDialogue(std::cin, std::cout, [] { Nyx::WaitForKey(0); });
    } catch (const std::exception& e) {
        // Only the settings folder can stop the kit from starting; say why instead of aborting.
        std::cout << std::flush;
        std::cerr << "connection-manager-test-app: " << e.what() << std::endl;
        return 1;
    }
}
