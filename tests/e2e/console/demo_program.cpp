// A user's own program for the demo's --program: it starts the kit as every program does, says
// which arguments it was given, and saves a project to the file named by the first, so that a
// save the kit refuses leaves the kit's log line saying why; then asks for a tone buffer's
// verification, which the kit answers with a warning.
#include <cstdio>

#include "nyx/connection/ConnectionList.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/transfers/ToneBufferDownload.h"

int main(int argc, char** argv) {
    Nyx::ConnectionList connections;
    for (int i = 1; i < argc; ++i) std::printf("argument %d: %s\n", i, argv[i]);
    if (argc > 1 && !Nyx::ImageProject().Save(argv[1])) std::printf("not saved: %s\n", argv[1]);
    Nyx::NyxSystem nowhere;
    Nyx::ToneBuffer tones("demo tones");
    if (!Nyx::ToneBufferDownload(nowhere, tones).StartVerify()) std::printf("not verified\n");
    return 0;
}
