/*
 * Generates the test data from index formulas without any randomness, so each run sends the same
 * values and a failure can be repeated. Image and tone buffer share one point formula; the
 * compensation table has its own and takes its size from the system.
 */
#include "routines/TestData.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "nyx/data/CompensationPoint.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx::App {

namespace {

// The channel shifts each value, so the channels of one entry differ too. For i = 1 and channel 2:
// 60 + 10.37 = 70.37, then 3.7, then 11 + 180 = 191.
FAP PointOf(std::size_t i, int channel) {
    const double d = static_cast<double>(i);
    return FAP(60.0 + std::fmod(d * 0.37 + channel * 5.0, 80.0), std::fmod(d * 1.7 + channel, 100.0),
               std::fmod(d * 11.0 + channel * 90.0, 360.0));
}

}  // namespace

Image MakeTestImage(std::size_t points) {
    Image image("console test image");
    for (std::size_t i = 0; i < points; ++i) {
        image.AddPoint(ImagePoint(PointOf(i, 0), PointOf(i, 1), PointOf(i, 2), PointOf(i, 3),
                                  static_cast<float>(std::fmod(i * 0.13, 1.0)),
                                  static_cast<float>(std::fmod(i * 0.29, 1.0)),
                                  static_cast<std::uint32_t>(i * 2654435761u)));
    }
    return image;
}

CompensationTable MakeTestCompensationTable(const NyxSystem& system) {
    CompensationTable table(system);
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const double d = static_cast<double>(i);
        // At i = 150 the first value wraps from 105 to 5, while the second, 195, has no wrap here.
        table[i] = CompensationPoint(Percent(std::fmod(d * 0.7, 100.0)), Degrees(d * 1.3),
                                     static_cast<std::uint32_t>(i * 37), std::fmod(d * 0.01, 1.0));
    }
    return table;
}

ToneBuffer MakeTestToneBuffer() {
    ToneBuffer buffer("console test tones");
    for (std::size_t i = 0; i < 256; ++i)
        buffer[i] = ImagePoint(PointOf(i, 0), PointOf(i, 1), PointOf(i, 2), PointOf(i, 3));
    return buffer;
}

ImageSequence MakeTestSequence(const Image& image) {
    ImageSequence sequence;
    // Four entries from the same image, differing only in their repeat count.
    for (int repeats = 1; repeats <= 4; ++repeats)
        sequence.push_back(std::make_shared<ImageSequenceEntry>(image, 0, repeats));
    return sequence;
}

}  // namespace Nyx::App
