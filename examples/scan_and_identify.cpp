// Finds the units the connection modules can reach and says what each one is.
//
// The Ethernet scan broadcasts on every network interface that is up: run this only where that
// is welcome (README, "A first program").
#include <cstdio>
#include <exception>
#include <vector>

#include "nyx/connection/ConnectionList.h"

int main() {
    try {
        // Reads the settings folder's connection.xml: modules whose <scan> is false stay idle.
        Nyx::ConnectionList list;
        std::vector<Nyx::NyxSystem> systems = list.Scan();
        if (systems.empty()) {
            std::printf("no unit found\n");
            return 1;
        }
        for (Nyx::NyxSystem& system : systems) {
            std::printf("unit on %s\n", system.GetPort().c_str());
            system.Connect();
            if (!system.IsOpen()) {
                std::printf("  could not be opened\n");
                continue;
            }
            const Nyx::NyxController& controller = system.GetController();
            const Nyx::NyxSynthesiser& synthesiser = system.GetSynthesiser();
            if (controller.IsValid())
                std::printf("  controller %s (%s), firmware revision %d\n",
                            controller.GetModel().c_str(), controller.GetDescription().c_str(),
                            controller.GetVersion().revision);
            if (synthesiser.IsValid())
                std::printf("  synthesiser %s (%s), firmware revision %d\n",
                            synthesiser.GetModel().c_str(), synthesiser.GetDescription().c_str(),
                            synthesiser.GetVersion().revision);
            for (const Nyx::ImageTableEntry& entry : controller.GetImageTable())
                std::printf("  stored image \"%s\", %u points\n", entry.GetName().c_str(),
                            static_cast<unsigned>(entry.GetPoints()));
            system.Disconnect();
        }
        return 0;
    } catch (const std::exception& e) {
        // Only the settings folder can stop the kit from starting.
        std::fprintf(stderr, "scan_and_identify: %s\n", e.what());
        return 1;
    }
}
