// Look-up-table files from anywhere: the header check and the cell reader must stay within the
// file and allocate nothing the file does not justify.
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nyx/data/CompensationTable.h"
#include "nyx/data/CompensationTableImporter.h"

namespace {
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

std::string TempPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/nyx-fuzz-" + std::to_string(::getpid()) +
           ".lut";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = TempPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    const Nyx::CompensationTableImporter importer(path);
    if (importer.IsValid()) {
        const Nyx::CompensationTable global = importer.RetrieveGlobalLUT();
        const Nyx::CompensationTable channel = importer.RetrieveChannelLUT(Nyx::RFChannel(2));
        (void)global;
        (void)channel;
    }
    // A table of its own range reads the file however its range relates.
    const Nyx::CompensationTable table(4, Nyx::MHz(0), Nyx::MHz(250), path, Nyx::RFChannel(3));
    (void)table;
    return 0;
}
