// A synthesiser's compensation look-up table in memory: 2^depth cells spread evenly over a
// frequency range, filled from functions, from another table or from a look-up-table file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/data/CompensationFunction.h"
#include "nyx/data/CompensationPoint.h"
#include "nyx/types/TrackedDeque.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// 2^depth compensation cells from the lower to the upper frequency, the first cell at lower
/// and the last at upper.
///
/// Sizes: a depth n from 0 to 24 (a larger n, up to 2^24, is taken as a cell count and rounded
/// down to a power of two); anything else throws std::invalid_argument rather than building a
/// table of billions of cells. The NyxSystem given to a constructor is only read for its
/// synthesiser's LUTDepth, LowerFreq and UpperFreq.
///
/// Phase is in degrees throughout: in the cells, in a function's points and in the curves made
/// from them. A cell keeps any value; the device encoding takes it modulo 360 (a negative one
/// wrapped into 0 to 360) as a share of the synthesiser's phase word.
class NYX_API CompensationTable : public TrackedDeque<CompensationPoint> {
  public:
    /// How a curve meets the values already in the cells; any value but COMBINE replaces.
    enum ApplyMode : int { REPLACE = 0, COMBINE = 1 };

    /// The deepest table the kit builds.
    static constexpr int kMaxDepth = 24;

    /// As for a default system: 4096 empty cells over 0 to 250 MHz.
    CompensationTable();
    /// Empty cells at the depth and over the range of the system's synthesiser.
    explicit CompensationTable(const NyxSystem& system);
    /// Empty cells at depth n (see above) from lower to upper.
    CompensationTable(int n, const MHz& lower, const MHz& upper);

    /// Sized as above, then filled from the look-up-table file's table for the channel (the first
    /// table when the file has no such channel; all channels reads the first). A file that is not
    /// valid or does not overlap the range leaves the cells empty. Throws std::runtime_error when
    /// the file passed its header check but cannot be opened again.
    CompensationTable(const NyxSystem& system, const std::string& file, const RFChannel& channel);
    /// As above, at depth n from lower to upper.
    CompensationTable(int n, const MHz& lower, const MHz& upper, const std::string& file,
                      const RFChannel& channel);

    /// Sized as above; a table of the same depth and range is copied whole (cells, name, UUID,
    /// time), any other is resampled onto this table's cells (empty when the ranges do not meet).
    CompensationTable(const NyxSystem& system, const CompensationTable& other);
    /// As above, at depth n from lower to upper.
    CompensationTable(int n, const MHz& lower, const MHz& upper, const CompensationTable& other);

    /// Deep copy: cells, depth, range, name, UUID and time.
    CompensationTable(const CompensationTable& other);
    CompensationTable& operator=(const CompensationTable& other);
    ~CompensationTable();

    /// The number of cells, 2^Depth.
    std::size_t Size() const;
    /// log2 of Size.
    int Depth() const;
    /// Frequency of the cell; 0 MHz for an index at or beyond Size.
    MHz FrequencyAt(unsigned int index) const;
    /// Frequency of the first cell.
    MHz GetLowerFrequency() const;
    /// Frequency of the last cell.
    MHz GetUpperFrequency() const;

    /// ApplyFeature for amplitude, phase, digital and analogue values in turn; always true.
    bool ApplyFunction(const CompensationFunction& function, ApplyMode mode = REPLACE);
    /// Generates the feature's curve over the cells (the first point given for a frequency wins)
    /// and stores it, or in COMBINE mode scales amplitude (cell % / 100 times the curve), phase
    /// (cell degrees / 360 times the curve, in degrees) and analogue values (times the curve)
    /// by it and ORs it into digital values; always true.
    bool ApplyFeature(const CompensationFunction& function, CompensationFeature feature,
                      ApplyMode mode = REPLACE);

    /// Appends the 8-byte device encoding of cell index, scaled for the system's synthesiser.
    void AppendDeviceEncoding(const NyxSystem& system, std::size_t index,
                              std::vector<std::uint8_t>& out) const;

  private:
    // Amplitude, phase and analogue values interpolated, each source cell's digital bits delivered
    // to exactly one cell; false, cells unchanged, when the ranges do not overlap.
    bool ResampleFrom(const CompensationTable& other);

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> tp_;
};

/// Appends the 8-byte device encoding of one cell: phase, amplitude, digital and analogue words,
/// each 16-bit little endian, at the widths of the system's synthesiser.
NYX_API void AppendDeviceEncoding(const NyxSystem& system, const CompensationPoint& point,
                                  std::vector<std::uint8_t>& out);

/// Index of the cell of count cells over lower to upper (MHz) that holds f: 0 below lower,
/// count - 1 above upper, else the cell at or just below f.
NYX_API unsigned int FrequencyToLUTIndex(double upper, double lower, const MHz& f,
                                         unsigned int count);

}  // namespace Nyx
