/*
 * Builds a table of 2^depth compensation cells spread over a MHz range and fills it from a file,
 * from another table or from a function of frequency points. The cells live in the TrackedDeque
 * base, while depth and range sit in a separate Impl, so the two have to change together. A
 * function is turned into one curve per feature and written cell by cell; a table of another size
 * or range is resampled. The encoding functions at the end turn a single cell into the words the
 * synthesiser's capabilities call for.
 */
#include "nyx/data/CompensationTable.h"

#include <cmath>
#include <ctime>
#include <map>
#include <stdexcept>

#include "data/LUTFileFormat.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/types/Conversions.h"

namespace Nyx {

namespace {

// Runs while the base-class arguments are evaluated, so a bad depth throws before any cell is
// allocated.
int CheckedDepth(int depth) {
    if (depth < 0 || depth > CompensationTable::kMaxDepth) {
        throw std::invalid_argument("Invalid compensation table size");
    }
    return depth;
}

// A depth up to 32 is a depth; a larger n is a cell count, rounded down to a power of two.
int DepthFor(int n) {
    // Negative values also take this branch and are rejected by CheckedDepth. A count of 1000
    // skips it, is halved nine times before reaching 1, and gives depth 9, a table of 512 cells.
    if (n <= 32) return CheckedDepth(n);
    int depth = 0;
    for (unsigned int v = static_cast<unsigned int>(n); v > 1; v >>= 1) ++depth;
    return CheckedDepth(depth);
}

std::size_t CellsFor(int depth) {
    // The one is a size_t so that the shift happens in that width and not in int.
    return std::size_t{1} << depth;
}

int SystemDepth(const NyxSystem& system) {
    return CheckedDepth(system.GetSynthesiser().GetCapabilities().LUTDepth);
}

double SystemLower(const NyxSystem& system) {
    return static_cast<double>(system.GetSynthesiser().GetCapabilities().LowerFreq);
}

double SystemUpper(const NyxSystem& system) {
    return static_cast<double>(system.GetSynthesiser().GetCapabilities().UpperFreq);
}

// Curve values become digital words only where the conversion is defined: negative, NaN and
// out-of-range values give 0.
std::uint32_t ToUint32(double v) {
    // The negated test catches NaN, which fails every comparison. 4294967296 is 2^32, the first
    // value too large for the result; below it the fraction is dropped, so 7.9 gives 7.
    if (!(v >= 0.0) || v >= 4294967296.0) return 0;
    return static_cast<std::uint32_t>(v);
}

// Brings each feature to double so that one curve generator serves all four. A 32-bit digital word
// fits in a double exactly.
double FeatureValue(const CompensationPoint& point, CompensationFeature feature) {
    switch (feature) {
        case CompensationFeature::AMPLITUDE:
            return static_cast<double>(point.GetAmplitude());
        case CompensationFeature::PHASE:
            return static_cast<double>(point.GetPhase());
        case CompensationFeature::SYNC_DIG:
            return static_cast<double>(point.GetSyncDig());
        case CompensationFeature::SYNC_ANLG:
            return point.GetSyncAnlg();
    }
    return 0.0;
}

}  // namespace

struct CompensationTable::Impl {
    Impl(CompensationTable* o, int d, double lo, double hi)
        : owner(o), depth(d), lower(lo), upper(hi) {}
    CompensationTable* owner;
    // The constructors create 2^depth cells in the base to match this value.
    int depth;
    double lower;  // MHz
    double upper;  // MHz
};

CompensationTable::CompensationTable() : CompensationTable(NyxSystem()) {}

// The base is built before tp_, so the cell count cannot come from tp_->depth; the depth is read
// from the system once for the base and again for Impl.
CompensationTable::CompensationTable(const NyxSystem& system)
    : TrackedDeque<CompensationPoint>(CellsFor(SystemDepth(system)), CompensationPoint(),
                                      "[no name]", std::time(nullptr)),
      tp_(std::make_unique<Impl>(this, SystemDepth(system), SystemLower(system),
                                 SystemUpper(system))) {}

CompensationTable::CompensationTable(int n, const MHz& lower, const MHz& upper)
    : TrackedDeque<CompensationPoint>(CellsFor(DepthFor(n)), CompensationPoint(), "[no name]",
                                      std::time(nullptr)),
      tp_(std::make_unique<Impl>(this, DepthFor(n), static_cast<double>(lower),
                                 static_cast<double>(upper))) {}

CompensationTable::CompensationTable(const NyxSystem& system, const std::string& file,
                                     const RFChannel& channel)
    : CompensationTable(system) {
    // The delegated constructor has already sized the table and set its range, which the cell
    // reader is handed through *this.
    detail::ReadLUTCells(*this, file, channel);
}

CompensationTable::CompensationTable(int n, const MHz& lower, const MHz& upper,
                                     const std::string& file, const RFChannel& channel)
    : CompensationTable(n, lower, upper) {
    detail::ReadLUTCells(*this, file, channel);
}

CompensationTable::CompensationTable(const NyxSystem& system, const CompensationTable& other)
    : CompensationTable(system) {
    // With equal depth and range, each cell stands for the same frequency in both tables and can
    // be copied as it is. Otherwise the values have to be recalculated for this table's
    // frequencies; if the ranges do not overlap, the cells keep their defaults.
    if (tp_->depth == other.tp_->depth && tp_->lower == other.tp_->lower &&
        tp_->upper == other.tp_->upper) {
        TrackedDeque<CompensationPoint>::operator=(other);
    } else {
        ResampleFrom(other);
    }
}

CompensationTable::CompensationTable(int n, const MHz& lower, const MHz& upper,
                                     const CompensationTable& other)
    : CompensationTable(n, lower, upper) {
    if (tp_->depth == other.tp_->depth && tp_->lower == other.tp_->lower &&
        tp_->upper == other.tp_->upper) {
        TrackedDeque<CompensationPoint>::operator=(other);
    } else {
        ResampleFrom(other);
    }
}

// Impl is built afresh and not copied, so that its owner pointer refers to this table and not to
// the source.
CompensationTable::CompensationTable(const CompensationTable& other)
    : TrackedDeque<CompensationPoint>(other),
      tp_(std::make_unique<Impl>(this, other.tp_->depth, other.tp_->lower, other.tp_->upper)) {}

CompensationTable& CompensationTable::operator=(const CompensationTable& other) {
    if (this != &other) {
        // Field by field, so that owner stays as it is. Depth and range must change along with the
        // cells, because FrequencyAt combines the stored range with the current cell count.
        tp_->depth = other.tp_->depth;
        tp_->lower = other.tp_->lower;
        tp_->upper = other.tp_->upper;
        TrackedDeque<CompensationPoint>::operator=(other);
    }
    return *this;
}

CompensationTable::~CompensationTable() = default;

std::size_t CompensationTable::Size() const {
    return size();
}

int CompensationTable::Depth() const {
    return tp_->depth;
}

MHz CompensationTable::FrequencyAt(unsigned int index) const {
    return LUTIndexToFrequency(tp_->upper, tp_->lower, index, static_cast<unsigned int>(Size()));
}

MHz CompensationTable::GetLowerFrequency() const {
    return MHz(tp_->lower);
}

MHz CompensationTable::GetUpperFrequency() const {
    return MHz(tp_->upper);
}

// Each feature is applied on its own pass because the function can give it a different
// interpolation style.
bool CompensationTable::ApplyFunction(const CompensationFunction& function, ApplyMode mode) {
    ApplyFeature(function, CompensationFeature::AMPLITUDE, mode);
    ApplyFeature(function, CompensationFeature::PHASE, mode);
    ApplyFeature(function, CompensationFeature::SYNC_DIG, mode);
    ApplyFeature(function, CompensationFeature::SYNC_ANLG, mode);
    return true;
}

// Collects one feature of the function's points in a map, which sorts them by frequency, then has
// a curve generated over this table's range with the cell count as its length, and writes the
// curve into the cells. In COMBINE mode the new value is merged with what the cell holds;
// otherwise it replaces it.
bool CompensationTable::ApplyFeature(const CompensationFunction& function,
                                     CompensationFeature feature, ApplyMode mode) {
    std::map<double, double> points;
    for (const CompensationPointSpecification& spec : function) {
        const double f = static_cast<double>(spec.GetFrequency());
        // A NaN frequency has no place on the axis (and would break the map's ordering).
        if (std::isnan(f)) continue;
        points.emplace(f, FeatureValue(spec.GetPoint(), feature));  // the first at a frequency wins
    }
    std::vector<double> curve;
    GenerateCompensationCurve(points, MHz(tp_->lower), MHz(tp_->upper), function.GetStyle(feature),
                              curve, static_cast<unsigned int>(Size()));

    const bool combine = mode == COMBINE;
    // Bounded by the curve, so an empty curve leaves the cells as they were.
    for (std::size_t i = 0; i < curve.size(); ++i) {
        CompensationPoint& cell = (*this)[i];
        double v = curve[i];
        switch (feature) {
            case CompensationFeature::AMPLITUDE:
                // Amplitudes combine as percentages: a cell at 50 with a curve value of 80 becomes
                // 40.
                if (combine) v = static_cast<double>(cell.GetAmplitude()) / 100.0 * v;
                cell.SetAmplitude(Percent(v));
                break;
            case CompensationFeature::PHASE:
                if (combine) v = static_cast<double>(cell.GetPhase()) / 360.0 * v;
                cell.SetPhase(Degrees(v));
                break;
            case CompensationFeature::SYNC_DIG:
                // Combining ORs the bits, so bits already set in the cell stay set: 0101 with 0010
                // gives 0111.
                cell.SetSyncDig(combine ? (ToUint32(v) | cell.GetSyncDig()) : ToUint32(v));
                break;
            case CompensationFeature::SYNC_ANLG:
                // Levels multiply, so 0.5 with 0.5 gives 0.25, and SetSyncAnlg then limits the
                // result to 0 to 1.
                if (combine) v = v * cell.GetSyncAnlg();
                cell.SetSyncAnlg(v);
                break;
        }
    }
    return true;
}

// Fills this table from one with another size or range. For each cell it finds the source cell at
// or just below the cell's frequency and interpolates towards the next one, while digital words
// are gathered instead of interpolated. Returns false and changes nothing when the ranges do not
// overlap; ranges that share just one end frequency count as overlapping.
bool CompensationTable::ResampleFrom(const CompensationTable& other) {
    if (other.tp_->lower > tp_->upper || tp_->lower > other.tp_->upper) return false;
    const std::size_t m = other.Size();
    const std::size_t n = Size();
    const auto m_cells = static_cast<unsigned int>(m);
    std::size_t c = 0;  // source cursor: source cells up to it have delivered their digital bits
    for (std::size_t r = 0; r < n; ++r) {
        const MHz f = FrequencyAt(static_cast<unsigned int>(r));
        // Frequencies outside the source range give its first or last cell, so the index is valid
        // for a source that has cells.
        const unsigned int a = FrequencyToLUTIndex(other.tp_->upper, other.tp_->lower, f, m_cells);
        const CompensationPoint& sa = other[a];
        CompensationPoint& cell = (*this)[r];
        if (a + 1 < m) {
            const CompensationPoint& sb = other[a + 1];
            const double fa = static_cast<double>(other.FrequencyAt(a));
            const double fb = static_cast<double>(other.FrequencyAt(a + 1));
            const double fx = static_cast<double>(f);
            cell.SetAmplitude(
                Percent(LinearInterpolate(fa, static_cast<double>(sa.GetAmplitude()), fb,
                                          static_cast<double>(sb.GetAmplitude()), fx)));
            cell.SetPhase(Degrees(LinearInterpolate(fa, static_cast<double>(sa.GetPhase()), fb,
                                                    static_cast<double>(sb.GetPhase()), fx)));
            cell.SetSyncAnlg(LinearInterpolate(fa, sa.GetSyncAnlg(), fb, sb.GetSyncAnlg(), fx));
        } else {
            // The last source cell has no upper neighbour to interpolate towards, so its values
            // are taken unchanged.
            cell.SetAmplitude(sa.GetAmplitude());
            cell.SetPhase(sa.GetPhase());
            cell.SetSyncAnlg(sa.GetSyncAnlg());
        }
        // Digital values are events, not levels: each source cell's bits reach one cell only.
        std::uint32_t d = 0;
        // If a takes the values 0, 2, 4 and 7 for four successive cells, they collect source cells
        // 0, 1 to 2, 3 to 4 and 5 to 7. When a repeats, as it does when a small table fills a
        // larger one, the later cell gets 0. This relies on visiting the cells in ascending
        // frequency.
        for (; c <= a; ++c) d |= other[c].GetSyncDig();
        cell.SetSyncDig(d);
    }
    return true;
}

void CompensationTable::AppendDeviceEncoding(const NyxSystem& system, std::size_t index,
                                             std::vector<std::uint8_t>& out) const {
    // The qualification is needed because the member's own name hides the free function.
    Nyx::AppendDeviceEncoding(system, (*this)[index], out);
}

// Appends exactly eight bytes to out and keeps what is already there: phase, amplitude, digital
// and analogue words, each 16 bits wide.
void AppendDeviceEncoding(const NyxSystem& system, const CompensationPoint& point,
                          std::vector<std::uint8_t>& out) {
    const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
    const auto phase = static_cast<std::uint16_t>(PhaseToLUTWord(system, point.GetPhase()));
    const auto amplitude =
        static_cast<std::uint16_t>(AmplitudeToLUTWord(system, point.GetAmplitude()));

    // The mask is a 16-bit quantity: 16 bits or more keep the whole word.
    const int dig_bits = caps.LUTSyncDigBits;
    // With 8 bits the mask is 0x00FF, so a digital word of 0x1234 is sent as 0x0034. Testing for
    // 16 or more first also keeps the shift from reaching the width of the integer.
    const std::uint16_t dig_mask =
        dig_bits <= 0
            ? 0
            : (dig_bits >= 16 ? 0xFFFF : static_cast<std::uint16_t>((1u << dig_bits) - 1));
    const auto dig = static_cast<std::uint16_t>(point.GetSyncDig() & dig_mask);

    double v = point.GetSyncAnlg();
    if (!(v >= 0.0)) v = 0.0;  // NaN too
    if (v > 1.0) v = 1.0;
    std::uint16_t anlg = 0;
    if (caps.LUTSyncAnlgBits > 0) {
        // Scales 0 to 1 onto the full range of the word and rounds to nearest: with 12 bits, 0.5
        // gives floor(4095 * 0.5 + 0.5) = 2048.
        const double x = std::floor((std::pow(2.0, caps.LUTSyncAnlgBits) - 1.0) * v + 0.5);
        // 18446744073709551616 is 2^64; a double at or above it cannot be converted to a 64-bit
        // integer, so the word stays 0.
        if (x >= 0.0 && x < 18446744073709551616.0)
            anlg = static_cast<std::uint16_t>(static_cast<std::uint64_t>(x) & 0xFFFF);
    }

    // Low byte first: 0x1234 is appended as 0x34, 0x12.
    for (const std::uint16_t word : {phase, amplitude, dig, anlg}) {
        out.push_back(static_cast<std::uint8_t>(word & 0xFF));
        out.push_back(static_cast<std::uint8_t>(word >> 8));
    }
}

// Maps a frequency linearly onto 0 to count - 1 and rounds down, limiting it to the ends of the
// range. With 50 to 150 MHz and 5 cells, 110 MHz gives 0.6 * 4 = 2.4, hence cell 2.
unsigned int FrequencyToLUTIndex(double upper, double lower, const MHz& f, unsigned int count) {
    // Without this, count - 1 would wrap round to the largest unsigned value.
    if (count == 0) return 0;
    const double fm = static_cast<double>(f);
    if (fm < lower) return 0;
    if (fm > upper) return count - 1;
    const double index = (fm - lower) / (upper - lower) * static_cast<double>(count - 1);
    // A range of zero width (or a NaN anywhere) has no cell position: the first cell.
    if (!(index >= 0.0)) return 0;
    // Keeps an infinite or rounded-up position from going past the last cell or into an undefined
    // conversion.
    if (index >= static_cast<double>(count - 1)) return count - 1;
    return static_cast<unsigned int>(index);
}

}  // namespace Nyx
