// Data sets the console program generates for its test routines.
#pragma once

#include <cstddef>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/data/ToneBuffer.h"

namespace Nyx::App {

/// Every point differs from its neighbours in frequency, amplitude and phase on every channel,
/// so that a misplaced or lost point shows in a read-back.
Image MakeTestImage(std::size_t points = 64);
/// Sized for the system's synthesiser, every cell differing from its neighbours.
CompensationTable MakeTestCompensationTable(const NyxSystem& system);
/// 256 distinct entries.
ToneBuffer MakeTestToneBuffer();
/// A few entries playing the image with different repeat counts.
ImageSequence MakeTestSequence(const Image& image);

}  // namespace Nyx::App
