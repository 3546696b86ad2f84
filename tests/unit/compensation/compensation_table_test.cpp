/*
 * Builds compensation tables of various sizes and ranges, fills them from curves or from other
 * tables, and compares the resulting cells and encoded bytes with values worked out by hand. Data
 * runs from a CompensationFunction through ApplyFeature or ApplyFunction into the cells, and from
 * there through AppendDeviceEncoding into a byte vector. The helpers supply the inputs: a system
 * with chosen capabilities, a curve that is constant over the table, and a ramp whose cells can be
 * told apart. Resampling is checked against FrequencyToLUTIndex, so the index tests underpin the
 * resampling tests.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/device/FileSystemTable.h"

namespace {

using namespace Nyx;

// The comma expression switches logging off as a side effect of initialising the constant, so no
// fixture is needed. The logging core is shared by the whole process, so this reaches beyond the
// tests here.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Only the synthesiser is set; the system's other parts keep their defaults. The table constructor
// and the encoder take their widths and limits from these capabilities.
NyxSystem SystemWith(const NyxSynthesiser::Capabilities& caps) {
    NyxSystem system;
    system.SetSynthesiser(NyxSynthesiser("S", "", caps, FWVersion(), {}, nullptr));
    return system;
}

// Two points with the same value far outside every table: a LINEAR curve that is the constant.
CompensationFunction Constant(CompensationFeature feature, double value) {
    // The two points lie at -1 and 1000 MHz, so each cell of a 0 to 100 MHz table falls between
    // them and interpolates to the same value.
    CompensationFunction f;
    for (double f_mhz : {-1.0, 1000.0}) {
        CompensationPoint q;
        switch (feature) {
            case CompensationFeature::AMPLITUDE:
                q.SetAmplitude(Percent(value));
                break;
            case CompensationFeature::PHASE:
                q.SetPhase(Degrees(value));
                break;
            case CompensationFeature::SYNC_DIG:
                q.SetSyncDig(static_cast<std::uint32_t>(value));
                break;
            case CompensationFeature::SYNC_ANLG:
                // The constructor keeps the value as given, while SetSyncAnlg would limit it to
                // 0..1. That lets the 2.0 of the clamping case reach the table, which has to do
                // the limiting itself.
                q = CompensationPoint(Percent(0), Degrees(0), 0, value);
                break;
        }
        f.push_back(CompensationPointSpecification(q, MHz(f_mhz)));
    }
    // Set for each feature because the defaults differ: SYNC_DIG starts as SPOT, which would fill
    // single cells instead of all of them.
    f.SetStyle(feature, CompensationFunction::LINEAR);
    return f;
}

TEST(CompensationTable, Sizing) {
    // A small n is the depth itself, a larger one a number of cells that is rounded down to a
    // power of two. So 12 gives depth 12 and 4096 cells, 33 gives depth 5 and 32 cells, and 1000
    // gives depth 9 and 512 cells. Depth 0 is a table of one cell.
    struct Case {
        int n;
        int depth;
    } cases[] = {{4096, 12}, {12, 12}, {33, 5}, {1000, 9}, {0, 0}, {1, 1}, {2, 2}};
    for (const Case& c : cases) {
        const CompensationTable t(c.n, MHz(0), MHz(250));
        EXPECT_EQ(t.Depth(), c.depth) << c.n;
        EXPECT_EQ(t.Size(), std::size_t{1} << c.depth) << c.n;
    }
    // Depths the kit refuses rather than allocating billions of cells.
    for (int n : {-1, -100, 25, 31, 32, 1 << 25, std::numeric_limits<int>::max()}) {
        EXPECT_THROW(CompensationTable(n, MHz(0), MHz(250)), std::invalid_argument) << n;
    }
    // As a cell count, 70000 lies between 2^16 = 65536 and 2^17, so the depth is 16.
    EXPECT_EQ(CompensationTable(70000, MHz(0), MHz(250)).Depth(), 16);

    const CompensationTable def;
    EXPECT_EQ(def.Size(), 4096u);
    EXPECT_DOUBLE_EQ(def.GetLowerFrequency(), 0.0);
    EXPECT_DOUBLE_EQ(def.GetUpperFrequency(), 250.0);
    EXPECT_EQ(def.Name(), "[no name]");
    EXPECT_TRUE(def[0] == CompensationPoint(Percent(0), Degrees(0), 0, 0.0));

    NyxSynthesiser::Capabilities caps;
    // From a system, the value is used as a depth: 10 gives 2^10 = 1024 cells.
    caps.LUTDepth = 10;
    caps.LowerFreq = MHz(60);
    caps.UpperFreq = MHz(120);
    const CompensationTable sized(SystemWith(caps));
    EXPECT_EQ(sized.Size(), 1024u);
    EXPECT_DOUBLE_EQ(sized.GetLowerFrequency(), 60.0);
    EXPECT_DOUBLE_EQ(sized.GetUpperFrequency(), 120.0);
    // The depth limit holds on this route too, so a device reporting 40 causes an exception and no
    // allocation.
    caps.LUTDepth = 40;
    EXPECT_THROW(CompensationTable{SystemWith(caps)}, std::invalid_argument);
}

TEST(CompensationTable, CellFrequenciesAndIndices) {
    const CompensationTable t(4096, MHz(0), MHz(250));
    EXPECT_DOUBLE_EQ(t.FrequencyAt(0), 0.0);
    EXPECT_NEAR(t.FrequencyAt(4095), 250.0, 1e-9);
    // One past the last cell gives 0 MHz and does not continue the range.
    EXPECT_DOUBLE_EQ(t.FrequencyAt(4096), 0.0);

    // The index is the position in the range times count - 1, cut to a whole number: 125 of 250
    // MHz gives 0.5 * 4095 = 2047.5 and so cell 2047. Frequencies outside the range go to the
    // nearest end. The upper limit is passed before the lower one.
    struct Case {
        double f;
        unsigned int index;
    } cases[] = {
        {-0.001, 0},   {0.0, 0},      {250.001, 4095},
        {250.0, 4095}, {125.0, 2047}, {250.0 / 4095 * 7.5, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrequencyToLUTIndex(250, 0, MHz(c.f), 4096), c.index) << c.f;
    // Degenerate ranges and counts give the first cell, never a wild conversion.
    EXPECT_EQ(FrequencyToLUTIndex(100, 100, MHz(100), 16), 0u);
    // NaN fails every comparison, so clamping alone would not catch it, and converting it to an
    // integer is undefined.
    EXPECT_EQ(FrequencyToLUTIndex(250, 0, MHz(std::nan("")), 16), 0u);
    // With no cells there is no last index to clamp to.
    EXPECT_EQ(FrequencyToLUTIndex(250, 0, MHz(10), 0), 0u);
}

// What COMBINE does depends on the feature. Amplitudes multiply as percentages (80 % of 50 % is 40
// %), phases multiply as fractions of a turn (90 * 180 / 360 = 45), digital words are ORed (0x30
// with 0x0F is 0x3F) and analogue values multiply. REPLACE overwrites the one feature and leaves
// the others alone. Amplitude and analogue values are limited on the way in, but a phase of 400
// degrees is kept unwrapped.
TEST(CompensationTable, ApplyReplaceAndCombine) {
    struct Case {
        const char* what;
        CompensationFeature feature;
        CompensationTable::ApplyMode mode;
        CompensationPoint before;
        double curve;
        CompensationPoint after;
    } cases[] = {
        {"amplitude combine",
         CompensationFeature::AMPLITUDE,
         CompensationTable::COMBINE,
         {Percent(80)},
         50,
         {Percent(40)}},
        {"phase combine",
         CompensationFeature::PHASE,
         CompensationTable::COMBINE,
         {Percent(0), Degrees(90)},
         180,
         {Percent(0), Degrees(45)}},
        {"digital combine",
         CompensationFeature::SYNC_DIG,
         CompensationTable::COMBINE,
         {Percent(0), Degrees(0), 0x30},
         0x0F,
         {Percent(0), Degrees(0), 0x3F}},
        {"analogue combine",
         CompensationFeature::SYNC_ANLG,
         CompensationTable::COMBINE,
         {Percent(0), Degrees(0), 0, 0.5},
         0.5,
         {Percent(0), Degrees(0), 0, 0.25}},
        {"amplitude replace clamps",
         CompensationFeature::AMPLITUDE,
         CompensationTable::REPLACE,
         {Percent(80)},
         150,
         {Percent(100)}},
        {"phase replace keeps other values",
         CompensationFeature::PHASE,
         CompensationTable::REPLACE,
         {Percent(80), Degrees(10), 7, 0.5},
         400,
         {Percent(80), Degrees(400), 7, 0.5}},
        {"digital replace",
         CompensationFeature::SYNC_DIG,
         CompensationTable::REPLACE,
         {Percent(0), Degrees(0), 0x30},
         0x0F,
         {Percent(0), Degrees(0), 0x0F}},
        {"analogue replace clamps",
         CompensationFeature::SYNC_ANLG,
         CompensationTable::REPLACE,
         {},
         2.0,
         {Percent(0), Degrees(0), 0, 1.0}},
        {"any mode but COMBINE replaces",
         CompensationFeature::AMPLITUDE,
         static_cast<CompensationTable::ApplyMode>(7),
         {Percent(80)},
         50,
         {Percent(50)}},
    };
    for (const Case& c : cases) {
        CompensationTable t(3, MHz(0), MHz(100));
        for (std::size_t i = 0; i < t.Size(); ++i) t[i] = c.before;
        EXPECT_TRUE(t.ApplyFeature(Constant(c.feature, c.curve), c.feature, c.mode));
        for (std::size_t i = 0; i < t.Size(); ++i) {
            // The comparison covers all four values of a point, so a change to a feature other
            // than the applied one fails here as well.
            EXPECT_TRUE(t[i] == c.after)
                << c.what << " cell " << i << ": " << static_cast<double>(t[i].GetAmplitude())
                << " " << static_cast<double>(t[i].GetPhase()) << " " << t[i].GetSyncDig() << " "
                << t[i].GetSyncAnlg();
        }
    }
}

TEST(CompensationTable, DigitalCurveValuesWithoutAWordGiveZero) {
    // LINEXTEND can run a digital curve negative or past 32 bits; those cells get 0.
    CompensationFunction f;
    // The default SPOT style never extrapolates, so it could not produce the out-of-range values
    // wanted here.
    f.SetStyle(CompensationFeature::SYNC_DIG, CompensationFunction::LINEXTEND);
    f.push_back(
        CompensationPointSpecification(CompensationPoint(Percent(0), Degrees(0), 0), MHz(50)));
    // The line climbs 2^32 - 1 within 10 MHz. At 0 MHz it is five times that below zero and at 100
    // MHz four times that above this point, so neither end fits an unsigned 32-bit word, and a
    // plain cast would be undefined.
    f.push_back(CompensationPointSpecification(
        CompensationPoint(Percent(0), Degrees(0), 0xFFFFFFFFu), MHz(60)));
    CompensationTable t(3, MHz(0), MHz(100));
    t.ApplyFeature(f, CompensationFeature::SYNC_DIG, CompensationTable::REPLACE);
    EXPECT_EQ(t[0].GetSyncDig(), 0u);  // below zero
    EXPECT_EQ(t[7].GetSyncDig(), 0u);  // beyond 32 bits
}

TEST(CompensationTable, ApplyFunctionTakesTheFirstSpecificationAtAFrequency) {
    CompensationFunction f;
    f.push_back(CompensationPointSpecification(CompensationPoint(Percent(30), Degrees(10), 1, 0.2),
                                               MHz(50)));
    // Same frequency as the point before it, with different values throughout, so any value taken
    // from here shows in the checks below.
    f.push_back(CompensationPointSpecification(CompensationPoint(Percent(90), Degrees(99), 2, 0.9),
                                               MHz(50)));
    // A NaN frequency has no place in an ordered set of points. The point must be dropped, or its
    // bit 4 and its 90 % would turn up in the cells.
    f.push_back(CompensationPointSpecification(CompensationPoint(Percent(90), Degrees(99), 4, 0.9),
                                               MHz(std::nan(""))));
    CompensationTable t(2, MHz(0), MHz(100));  // cells at 0, 33.3, 66.7, 100
    const auto uuid = t.GetUUID();
    EXPECT_TRUE(t.ApplyFunction(f));
    // Applying a function changes the content, so the table must take a new identity.
    EXPECT_NE(t.GetUUID(), uuid);
    for (std::size_t i = 0; i < t.Size(); ++i) {
        EXPECT_DOUBLE_EQ(t[i].GetAmplitude(), 30.0);
        EXPECT_DOUBLE_EQ(t[i].GetPhase(), 10.0);  // LINEXTEND through one point: constant
        // The setter stores the value in single precision, so 0.2 comes back slightly off and
        // needs a tolerance.
        EXPECT_NEAR(t[i].GetSyncAnlg(), 0.2, 1e-7);
    }
    // SPOT puts the 50 MHz point in the first cell above it.
    EXPECT_EQ(t[0].GetSyncDig(), 0u);
    EXPECT_EQ(t[1].GetSyncDig(), 0u);
    EXPECT_EQ(t[2].GetSyncDig(), 1u);
    EXPECT_EQ(t[3].GetSyncDig(), 0u);
}

// Makes cell i recognisable by i percent, 10 * i degrees and a digital word with only bit i set.
// The shift limits the depth to 5, that is 32 cells. The analogue steps of 1/32 are exact in
// single precision and stay below 1, so storing them changes nothing.
CompensationTable Ramp(int depth, double lower, double upper) {
    CompensationTable t(depth, MHz(lower), MHz(upper));
    for (std::size_t i = 0; i < t.Size(); ++i) {
        t[i] = CompensationPoint(Percent(static_cast<double>(i)), Degrees(10.0 * i), 1u << i, 0.0);
        t[i].SetSyncAnlg(static_cast<double>(i) / 32);
    }
    return t;
}

TEST(CompensationTable, ResamplingDeliversEachDigitalBitOnce) {
    const CompensationTable fine = Ramp(4, 0, 150);  // 16 cells, 10 MHz apart

    // Coarser: each destination cell collects the bits of the source cells passed since the last.
    const CompensationTable coarse(3, MHz(0), MHz(150), fine);  // 8 cells, 150/7 MHz apart
    ASSERT_EQ(coarse.Size(), 8u);
    std::uint32_t seen = 0;
    // The next source cell whose bit is still to be delivered. It only moves forward, so the loop
    // below puts each bit into one expected word.
    std::size_t passed = 0;
    for (std::size_t r = 0; r < coarse.Size(); ++r) {
        // The source cell at or below this frequency. Destination cell 1 is at 21.43 MHz, which
        // gives source cell 2, so it expects bits 1 and 2, 0x6; cell 2 at 42.86 MHz reaches source
        // cell 4 and expects 0x18.
        const unsigned int a = FrequencyToLUTIndex(150, 0, coarse.FrequencyAt(r), 16);
        std::uint32_t expected = 0;
        for (; passed <= a; ++passed) expected |= 1u << passed;
        EXPECT_EQ(coarse[r].GetSyncDig(), expected) << r;
        EXPECT_EQ(seen & coarse[r].GetSyncDig(), 0u) << "bits delivered twice at " << r;
        seen |= coarse[r].GetSyncDig();
        // Values interpolated between the two source cells around the frequency.
        const double f = coarse.FrequencyAt(r);
        // Source cell i is at 10 * i MHz and holds i percent, so the interpolated amplitude is f /
        // 10. The last source cell has no upper neighbour and gives its own value.
        const double expected_ampl = a < 15 ? f / 10.0 : 15.0;
        EXPECT_NEAR(coarse[r].GetAmplitude(), expected_ampl, 1e-9) << r;
        EXPECT_NEAR(coarse[r].GetPhase(), 10 * expected_ampl, 1e-9) << r;
    }
    // All 16 source bits have arrived, so none was lost between destination cells.
    EXPECT_EQ(seen, 0xFFFFu);

    // Finer: a source cell's bits land in the first destination cell that reaches it only.
    const CompensationTable coarse_src = Ramp(3, 0, 150);
    const CompensationTable finer(4, MHz(0), MHz(150), coarse_src);
    std::vector<unsigned int> firsts;
    // Stands for no source cell reached yet.
    unsigned int last = ~0u;
    for (std::size_t r = 0; r < finer.Size(); ++r) {
        const unsigned int a = FrequencyToLUTIndex(150, 0, finer.FrequencyAt(r), 8);
        // The expected word has the bits last + 1 to a, written as a difference of powers of two.
        // Destination cells 0, 1 and 2 all map to source cell 0, so the first gets 1 and the other
        // two get 0. Cell 3, at 30 MHz, reaches source cell 1 and gets 4 - 2 = 2.
        if (a != last) {
            EXPECT_EQ(finer[r].GetSyncDig(),
                      (1u << (a + 1)) - (last == ~0u ? 1u : (1u << (last + 1))))
                << r;
        } else {
            EXPECT_EQ(finer[r].GetSyncDig(), 0u) << "cell " << r << " revisits source " << a;
        }
        last = a;
    }
}

TEST(CompensationTable, ConstructionFromAnotherTable) {
    CompensationTable src = Ramp(3, 0, 150);
    src.Name() = "ramp";
    const auto src_uuid = src.GetUUID();

    // With equal depth and range the result is a plain copy, and keeps the name and UUID. Any
    // resampling, as in the deeper table, makes new content with a new UUID and the default name.
    const CompensationTable same(3, MHz(0), MHz(150), src);
    EXPECT_EQ(same.Name(), "ramp");
    EXPECT_EQ(same.GetUUID(), src_uuid);
    for (std::size_t i = 0; i < src.Size(); ++i) EXPECT_TRUE(same[i] == src[i]);

    const CompensationTable deeper(4, MHz(0), MHz(150), src);
    EXPECT_EQ(deeper.Name(), "[no name]");
    EXPECT_NE(deeper.GetUUID(), src_uuid);

    // A range that lies entirely above leaves every cell empty; touching counts too.
    const CompensationTable above(3, MHz(200), MHz(300), src);
    for (std::size_t i = 0; i < above.Size(); ++i)
        EXPECT_TRUE(above[i] == CompensationPoint()) << i;
    const CompensationTable below(3, MHz(-100), MHz(-1), src);
    // Cell 7 is at -1 MHz, the one closest to the source range, and must still not pick up its
    // edge value.
    EXPECT_TRUE(below[7] == CompensationPoint());
}

TEST(CompensationTable, CopiesAreDeep) {
    CompensationTable a = Ramp(2, 10, 20);
    CompensationTable b(a);
    b[0].SetSyncDig(99);
    EXPECT_EQ(a[0].GetSyncDig(), 1u);
    // Starts with another depth and range, so the assignment has to replace the size and limits
    // along with the cells.
    CompensationTable c(5, MHz(0), MHz(1));
    c = a;
    EXPECT_EQ(c.Size(), 4u);
    EXPECT_EQ(c.Depth(), 2);
    EXPECT_DOUBLE_EQ(c.GetLowerFrequency(), 10.0);
    EXPECT_DOUBLE_EQ(c.GetUpperFrequency(), 20.0);
}

// A cell takes eight bytes: phase, amplitude, digital and analogue word, each 16 bits with the low
// byte first. Phase and amplitude are cut to whole numbers while the analogue value is rounded,
// which is why one half gives 2047 as amplitude but 2048 as analogue word.
TEST(CompensationTable, DeviceEncoding) {
    struct Case {
        const char* what;
        int dig_bits;
        int anlg_bits;
        CompensationPoint point;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        // Defaults: 14 phase bits, 12 amplitude, 12 digital, 12 analogue bits.
        // 90 deg -> 4095, 50 % -> 2047, 0x12345 & 0xFFF, floor(4095 * 0.5 + 0.5) = 2048.
        {"defaults",
         12,
         12,
         {Percent(50), Degrees(90), 0x12345, 0.5},
         {0xFF, 0x0F, 0xFF, 0x07, 0x45, 0x03, 0x00, 0x08}},
        // -90 deg wraps to 270 -> 12287; 100 % -> 4095; full analogue -> 4095.
        {"wrap and full scale",
         12,
         12,
         {Percent(100), Degrees(-90), 0, 1.0},
         {0xFF, 0x2F, 0xFF, 0x0F, 0, 0, 0xFF, 0x0F}},
        // Sixteen or more digital bits keep the whole 16-bit word; no bits keep nothing.
        {"16 digital bits",
         16,
         12,
         {Percent(0), Degrees(0), 0xABCDEF, 0},
         {0, 0, 0, 0, 0xEF, 0xCD, 0, 0}},
        {"20 digital bits",
         20,
         12,
         {Percent(0), Degrees(0), 0xABCDEF, 0},
         {0, 0, 0, 0, 0xEF, 0xCD, 0, 0}},
        {"no digital bits", 0, 12, {Percent(0), Degrees(0), 0xABCDEF, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Analogue values outside 0..1 are clamped first; wide words keep their low 16 bits.
        {"analogue above 1",
         12,
         12,
         {Percent(0), Degrees(0), 0, 7.0},
         {0, 0, 0, 0, 0, 0, 0xFF, 0x0F}},
        {"analogue below 0", 12, 12, {Percent(0), Degrees(0), 0, -7.0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"analogue NaN",
         12,
         12,
         {Percent(0), Degrees(0), 0, std::nan("")},
         {0, 0, 0, 0, 0, 0, 0, 0}},
        {"analogue 16 bits",
         12,
         16,
         {Percent(0), Degrees(0), 0, 1.0},
         {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"analogue 20 bits",
         12,
         20,
         {Percent(0), Degrees(0), 0, 1.0},
         {0, 0, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"analogue no bits", 12, 0, {Percent(0), Degrees(0), 0, 1.0}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        NyxSynthesiser::Capabilities caps;
        caps.LUTSyncDigBits = c.dig_bits;
        caps.LUTSyncAnlgBits = c.anlg_bits;
        const NyxSystem system = SystemWith(caps);
        // The byte already present shows that the encoder appends: it must survive, making nine
        // bytes in all, and is skipped in the comparison.
        std::vector<std::uint8_t> out{0xAA};
        AppendDeviceEncoding(system, c.point, out);
        ASSERT_EQ(out.size(), 9u) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.bytes) << c.what;
    }

    // The table's own form appends cell after cell.
    CompensationTable t(1, MHz(0), MHz(10));
    // Depth 1 means two cells. Cell 0 stays at its default and encodes to eight zero bytes, so the
    // order of the two calls shows in the output.
    t[1] = CompensationPoint(Percent(50), Degrees(90), 0x12345, 0.5);
    std::vector<std::uint8_t> out;
    const NyxSystem system = SystemWith(NyxSynthesiser::Capabilities());
    t.AppendDeviceEncoding(system, 0, out);
    t.AppendDeviceEncoding(system, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x0F, 0xFF, 0x07, 0x45,
                                              0x03, 0x00, 0x08}));
}

}  // namespace
