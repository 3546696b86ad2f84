// A user's own program for the demo's --program: it starts the kit as every program does, says
// which arguments it was given, and saves a project to the file named by the first, so that a
// save the kit refuses leaves the kit's log line saying why.
#include <cstdio>

#include "nyx/connection/ConnectionList.h"
#include "nyx/data/ImageProject.h"

int main(int argc, char** argv) {
    Nyx::ConnectionList connections;
    for (int i = 1; i < argc; ++i) std::printf("argument %d: %s\n", i, argv[i]);
    if (argc > 1 && !Nyx::ImageProject().Save(argv[1])) std::printf("not saved: %s\n", argv[1]);
    return 0;
}
