// Downloads an image into the connected unit and verifies it there, reporting on the console.
#pragma once

#include <iostream>
#include <ostream>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"

namespace Nyx::App {

/// True when the image was downloaded and read back as written. A failed download is not
/// verified. The failing values of a verification are listed after its outcome line: byte
/// offsets do not exist on the block-read path, so block addresses are named as such there.
bool TestImageDownload(NyxSystem& system, const Image& image, std::ostream& out = std::cout);

}  // namespace Nyx::App
