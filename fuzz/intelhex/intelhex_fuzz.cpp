// Firmware text comes from a file the user picked: any bytes at all.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "device/IntelHexReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    // A bound below the text's size, so that the size check is reached too.
    const std::size_t maxBytes = size / 4;
    const Nyx::HexImage image = Nyx::ReadHexImage(in, maxBytes);
    if (image.error != Nyx::HexFileError::None) {
        if (!image.bytes.empty()) __builtin_trap();
        return 0;
    }
    // Every two hex digits of the text make at most one byte; the image is whole words.
    if (image.dataBytes == 0 || image.dataBytes > maxBytes || image.dataBytes > size / 2)
        __builtin_trap();
    if (image.bytes.size() % 4 != 0 || image.bytes.size() < image.dataBytes ||
        image.bytes.size() > image.dataBytes + 3)
        __builtin_trap();
    return 0;
}
