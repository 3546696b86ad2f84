// Firmware text comes from a file the user picked: any bytes at all.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "device/IntelHexReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Nyx::IntelHexReader reader(in);
    // Every two hex digits of the text make at most one byte, and the block sizes the worker
    // asks for vary between 16 and 64.
    std::size_t total = 0;
    for (std::size_t n = 16;; n = n == 64 ? 16 : n + 16) {
        std::vector<uint8_t> block;
        const auto r = reader.Take(block, n);
        if (block.size() > n) __builtin_trap();
        total += block.size();
        if (total > size / 2 + 4) __builtin_trap();
        if (r == Nyx::IntelHexReader::Result::Full) continue;
        if (r == Nyx::IntelHexReader::Result::Error && !block.empty()) __builtin_trap();
        break;
    }
    return 0;
}
