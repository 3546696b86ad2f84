// Project files from anywhere: the readers must refuse what they cannot read without crashing,
// throwing or allocating from counts, and whatever they accept must save into a file they read
// back.
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nyx/data/ImageProject.h"

namespace {
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

std::string TempPath(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/nyx-fuzz-" + std::to_string(::getpid()) +
           suffix;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string input = TempPath("-in.xml");
    static const std::string saved = TempPath("-out.xml");
    if (FILE* f = std::fopen(input.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    Nyx::ImageProject project;
    if (!project.Load(input)) return 0;
    if (!project.Save(saved)) return 0;
    Nyx::ImageProject again;
    if (!again.Load(saved)) {
        std::fprintf(stderr, "a project read from a file saved into a file that does not load\n");
        std::abort();
    }
    return 0;
}
