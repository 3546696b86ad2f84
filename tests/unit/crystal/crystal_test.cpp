/*
 * Checks the crystal data, its interpolated refractive index and Bragg angle, and the
 * acousto-optic device and model list built on them. Expected angles are recomputed by
 * BraggDegrees from plain numbers, so a query goes from material to database row to spline to
 * angle and is compared at the end. The lookups share one database opener, which the failure tests
 * replace for the length of a scope and then put back. Tests that pass through a broken opener
 * also check that nothing from an earlier load survives.
 */
#include "nyx/data/Crystal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "data/DatabaseAccess.h"
#include "nyx/data/AODevice.h"

namespace {

using namespace Nyx;

// The comma operator turns a call without a result into an initialiser, so logging is switched off
// while globals are set up, before the tests here run.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);
const double kPi = std::acos(-1.0);

// Bragg angle in degrees from SI units: theta = lambda f / (2 n v) radians.
double BraggDegrees(double um, double mhz, double n, double mm_per_us) {
    // Metres times hertz over metres per second leaves radians: for 0.633 um, 100 MHz, n = 2.259
    // and 4.21 mm/us that is 63.3 / 19020.8 = 0.003328, or 0.1907 degrees. No arcsine is taken; at
    // this angle it would differ by far more than the 1e-12 the tests allow.
    return um * 1e-6 * mhz * 1e6 / (2.0 * n * mm_per_us * 1e3) * 180.0 / kPi;
}

TEST(Crystal, MaterialTexts) {
    const struct {
        Crystal::Material material;
        const char* text;
    } cases[] = {
        {Crystal::PBMOO4, "PbMoO4"},
        {Crystal::TEO2, "TeO2"},
        {Crystal::TEO2_S, "TeO2(S)"},
        {Crystal::A_QUARTZ, "a-Quartz"},
        {Crystal::FUSED_SILICA, "FusedSilica"},
        {Crystal::FUSED_SILICA_S, "FusedSilica(S)"},
        {Crystal::GE, "Ge"},
    };
    for (const auto& c : cases) {
        std::ostringstream os;
        os << c.material;
        EXPECT_EQ(os.str(), c.text);
        EXPECT_EQ(ParseMaterial(c.text), c.material) << c.text;
    }
    std::ostringstream os;
    // A value without a text of its own prints as its number.
    os << static_cast<Crystal::Material>(7);
    EXPECT_EQ(os.str(), "7");
    // Parsing wants the exact text: case, a trailing space or a missing suffix all make it
    // unknown. An unknown text gives TEO2 instead of an error, so the result alone does not tell a
    // caller whether the text was recognised.
    for (const char* other : {"teo2", "", "TeO2 ", "Quartz", "' OR 1=1 --"}) {
        EXPECT_EQ(ParseMaterial(other), Crystal::TEO2) << other;
    }
}

TEST(Crystal, DataOfEveryMaterial) {
    // Velocities are in mm/us and wavelengths in um, the units BraggDegrees takes.
    const struct {
        Crystal::Material material;
        const char* name;
        double velocity;
        double wavelength;  // a tabulated wavelength
        double index;       // and its refractive index
    } cases[] = {
        {Crystal::PBMOO4, "Lead Molybdate", 3.63, 0.633, 2.386},
        {Crystal::TEO2, "Tellurium Dioxide", 4.21, 0.633, 2.259},
        {Crystal::TEO2_S, "Tellurium Dioxide (Shear Mode)", 0.62, 0.351, 2.798},
        {Crystal::A_QUARTZ, "Alpha Quartz", 5.7, 1.16, 1.53},
        {Crystal::FUSED_SILICA, "Fused Silica", 5.96, 0.442, 1.466},
        {Crystal::FUSED_SILICA_S, "Fused Silica (Shear Mode)", 3.76, 1.064, 1.45},
        {Crystal::GE, "Germanium", 5.5, 10.6, 4.003},
    };
    for (const auto& c : cases) {
        Crystal x(c.material);
        EXPECT_EQ(x.Name(), c.name);
        EXPECT_DOUBLE_EQ(x.AcousticVelocity(), c.velocity) << c.name;
        // The tight tolerance works because each wavelength is a tabulated point, where the
        // interpolated curve returns the table's index up to rounding.
        EXPECT_NEAR(x.RefractiveIndex(c.wavelength), c.index, 1e-12) << c.name;
        EXPECT_NEAR(x.BraggAngle(c.wavelength, MHz(100)),
                    BraggDegrees(c.wavelength, 100, c.index, c.velocity), 1e-12)
            << c.name;
    }
}

TEST(Crystal, RefractiveIndexOfTeO2) {
    Crystal x(Crystal::TEO2);
    // Pairs of wavelength in um and index, in rising wavelength.
    const double knots[][2] = {{0.351, 2.585}, {0.364, 2.535}, {0.405, 2.431}, {0.442, 2.375},
                               {0.488, 2.33},  {0.515, 2.311}, {0.532, 2.301}, {0.633, 2.259},
                               {0.78, 2.229},  {0.83, 2.223},  {1.064, 2.204}, {1.3, 2.195},
                               {1.55, 2.19}};
    for (const auto& k : knots) EXPECT_NEAR(x.RefractiveIndex(k[0]), k[1], 1e-12) << k[0];
    // Between knots the curve stays between its neighbours (the index falls with wavelength).
    const double mid = x.RefractiveIndex(0.7);
    EXPECT_LT(mid, 2.259);
    EXPECT_GT(mid, 2.229);
    // Below the first knot the natural spline runs on as the straight line of its end slope.
    const double a = x.RefractiveIndex(0.30), b = x.RefractiveIndex(0.32),
                 c = x.RefractiveIndex(0.34);
    // The three wavelengths are 0.02 apart, so equal differences show a straight line.
    EXPECT_NEAR(b - a, c - b, 1e-12);
    // Just below the knot the value must join the table without a jump; the slope there is around
    // -4 per um, so 1e-7 um moves the index by well under 1e-5.
    EXPECT_NEAR(x.RefractiveIndex(0.351 - 1e-7), 2.585, 1e-5);
    EXPECT_GT(a, 2.585);
}

TEST(Crystal, ChangingTheMaterialReloads) {
    Crystal x(Crystal::TEO2);
    EXPECT_DOUBLE_EQ(x.AcousticVelocity(), 4.21);
    // The non-const Type() can be assigned through. No reload call follows: the next query has to
    // notice the new material by itself.
    x.Type() = Crystal::PBMOO4;
    EXPECT_DOUBLE_EQ(x.AcousticVelocity(), 3.63);
    EXPECT_EQ(x.Name(), "Lead Molybdate");

    Crystal copy(x);
    // The cast picks the const overload, which reads the type without going through the assignable
    // one.
    EXPECT_EQ(static_cast<const Crystal&>(copy).Type(), Crystal::PBMOO4);
    EXPECT_DOUBLE_EQ(copy.AcousticVelocity(), 3.63);
    Crystal assigned(Crystal::GE);
    assigned = Crystal(Crystal::TEO2_S);
    EXPECT_DOUBLE_EQ(assigned.AcousticVelocity(), 0.62);

    // A material with no rows has no data rather than the previous material's.
    x.Type() = static_cast<Crystal::Material>(9);
    EXPECT_EQ(x.AcousticVelocity(), 0.0);
    EXPECT_EQ(x.Name(), "");
    EXPECT_EQ(x.RefractiveIndex(0.633), 0.0);
    // With index and velocity both 0 the formula would divide by zero, so the angle is expected to
    // be a plain 0 and not infinity or NaN.
    EXPECT_EQ(x.BraggAngle(0.633, MHz(100)), 0.0);
}

TEST(Crystal, BraggAngleIsInDegrees) {
    Crystal x(Crystal::TEO2);
    // 0.633 um at 100 MHz in TeO2: about 0.19 degrees (0.0033 rad).
    EXPECT_NEAR(x.BraggAngle(0.633, MHz(100)), BraggDegrees(0.633, 100, 2.259, 4.21), 1e-12);
    // A literal value, so that a mistake shared by BraggDegrees and the crystal would still show.
    EXPECT_NEAR(x.BraggAngle(0.633, MHz(100)), 0.1907, 1e-4);
}

// Database stand-ins for the failure paths.
sqlite3* NoDatabase() {
    // Stands for a database that cannot be opened at all.
    return nullptr;
}
// Opens a new in-memory database without tables, so the handle is good and the failure comes
// later, at the query.
sqlite3* EmptyDatabase() {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    return db;
}

// Installs another opener for the length of a scope. SetDatabaseOpener returns the one it
// replaces, and the destructor puts that back even when an ASSERT leaves the test early, so later
// tests get the normal database.
class DatabaseSwap {
  public:
    explicit DatabaseSwap(detail::DatabaseOpener opener)
        : previous_(detail::SetDatabaseOpener(opener)) {}
    ~DatabaseSwap() { detail::SetDatabaseOpener(previous_); }

  private:
    detail::DatabaseOpener previous_;
};

TEST(Crystal, FailedLoadKeepsNoStaleDataAndRetries) {
    for (detail::DatabaseOpener broken : {&NoDatabase, &EmptyDatabase}) {
        Crystal x(Crystal::TEO2);
        // Loads good data first, so that there is something stale to keep by mistake.
        ASSERT_DOUBLE_EQ(x.AcousticVelocity(), 4.21);
        {
            // The inner block ends the swap before the retry below.
            DatabaseSwap swap(broken);
            x.Type() = Crystal::PBMOO4;
            EXPECT_EQ(x.AcousticVelocity(), 0.0) << "never the old material's velocity";
            EXPECT_EQ(x.Name(), "");
            EXPECT_EQ(x.BraggAngle(0.633, MHz(100)), 0.0);
            // A crystal first created during the failure has no earlier data to fall back on.
            Crystal fresh(Crystal::GE);
            EXPECT_EQ(fresh.AcousticVelocity(), 0.0);
        }
        // Still marked for reload: the next query succeeds once the database is back.
        EXPECT_DOUBLE_EQ(x.AcousticVelocity(), 3.63);
        EXPECT_NEAR(x.RefractiveIndex(0.633), 2.386, 1e-12);
    }
}

TEST(AODevice, Defaults) {
    // An unknown model name must give the same device as the custom constructor with these
    // numbers. The devices are built here, before the swap at the end, so their lookups use the
    // normal opener.
    struct Case {
        const char* what;
        AODevice device;
    } cases[] = {
        {"unknown model", AODevice("no such model")},
        {"injection attempt", AODevice("x' OR '1'='1")},
        {"custom", AODevice(Crystal(Crystal::TEO2), 0.1, MHz(100), MHz(60))},
    };
    for (auto& c : cases) {
        EXPECT_EQ(static_cast<const Crystal&>(c.device.GetCrystal()).Type(), Crystal::TEO2)
            << c.what;
        EXPECT_DOUBLE_EQ(c.device.GetGeomConstant(), 0.1) << c.what;
        EXPECT_DOUBLE_EQ(c.device.GetCentreFrequency(), 100.0) << c.what;
        EXPECT_DOUBLE_EQ(c.device.GetSweepBW(), 60.0) << c.what;
        EXPECT_DOUBLE_EQ(c.device.GetWavelength(), 1.0) << c.what;
        EXPECT_EQ(c.device.GetModel(), "Custom") << c.what;
    }
    // Without a database a model name cannot be looked up, and the device falls back to the custom
    // one as well.
    DatabaseSwap swap(&NoDatabase);
    EXPECT_EQ(AODevice("AOM-T080-1064").GetModel(), "Custom");
}

TEST(AODevice, CatalogueModelAndBraggAngle) {
    AODevice d("AOD-S050-0633");
    EXPECT_EQ(d.GetModel(), "AOD-S050-0633");
    EXPECT_EQ(static_cast<const Crystal&>(d.GetCrystal()).Type(), Crystal::TEO2_S);
    EXPECT_DOUBLE_EQ(d.GetCentreFrequency(), 50.0);
    EXPECT_DOUBLE_EQ(d.GetSweepBW(), 25.0);
    EXPECT_DOUBLE_EQ(d.GetGeomConstant(), 0.5);
    EXPECT_DOUBLE_EQ(d.GetWavelength(), 0.633);

    // The device form leaves the refractive index out.
    EXPECT_NEAR(d.BraggAngle(), BraggDegrees(0.633, 50, 1.0, 0.62), 1e-12);
    // The argument replaces the device's own 0.633 um for this call while the 50 MHz centre stays:
    // 53.2 / 1240 = 0.0429 rad, about 2.458 degrees.
    EXPECT_NEAR(d.BraggAngle(1.064), BraggDegrees(1.064, 50, 1.0, 0.62), 1e-12);

    AODevice copy(d);
    // GetModel() is assignable, so this shows that the copy has a model text of its own.
    copy.GetModel() = "changed";
    EXPECT_EQ(d.GetModel(), "AOD-S050-0633");
    EXPECT_EQ(static_cast<const Crystal&>(copy.GetCrystal()).Type(), Crystal::TEO2_S);
}

// For a 100 MHz centre and 60 MHz sweep there are 21 points from 55 to 145 MHz, 4.5 MHz apart,
// which is 1.5 times the sweep, plus one outer point at each end.
TEST(AODevice, PhaseCompensationOverTheSweep) {
    AODevice d(Crystal(Crystal::TEO2), 0.1, MHz(100), MHz(60));
    const CompensationFunction f = d.PhaseCompensation();
    ASSERT_EQ(f.size(), 23u);
    EXPECT_EQ(f.GetStyle(CompensationFeature::PHASE), CompensationFunction::LINEXTEND);
    EXPECT_EQ(f.GetStyle(CompensationFeature::AMPLITUDE), CompensationFunction::LINEAR);

    Crystal x(Crystal::TEO2);
    const double bc = x.BraggAngle(1.0, MHz(100));
    // Copied into a vector so that points can be picked by index.
    std::vector<CompensationPointSpecification> specs(f.begin(), f.end());
    EXPECT_DOUBLE_EQ(specs.front().GetFrequency(), 50.0);
    EXPECT_DOUBLE_EQ(specs.back().GetFrequency(), 200.0);
    for (int i = 0; i < 21; ++i) {
        // Index 0 is the outer point, so sweep point i sits at i + 1.
        const CompensationPointSpecification& s = specs[i + 1];
        const double fi = 55.0 + 4.5 * i;
        EXPECT_NEAR(s.GetFrequency(), fi, 1e-9) << i;
        EXPECT_DOUBLE_EQ(s.GetPoint().GetAmplitude(), 50.0) << i;
        EXPECT_EQ(s.GetPoint().GetSyncDig(), 0u);
        EXPECT_EQ(s.GetPoint().GetSyncAnlg(), 0.0);
        // The angle grows in proportion to frequency, so the phase is positive below the centre
        // and negative above it. The extra factor fi makes it lopsided: (100 - f) * 0.1 * f is
        // 247.5 at 55 MHz but -652.5 at 145 MHz.
        EXPECT_NEAR(s.GetPoint().GetPhase(), (bc - x.BraggAngle(1.0, MHz(fi))) * 0.1 * fi, 1e-9)
            << i;
    }
    // Index 11 is i = 10, and 55 + 4.5 * 10 = 100 MHz.
    EXPECT_NEAR(specs[11].GetPoint().GetPhase(), 0.0, 1e-9) << "the centre needs no correction";
    EXPECT_DOUBLE_EQ(specs.front().GetPoint().GetAmplitude(), 0.0);
    EXPECT_DOUBLE_EQ(specs.back().GetPoint().GetAmplitude(), 0.0);
    // The outer points drop the amplitude to 0 but hold the phase of their neighbour.
    EXPECT_NEAR(specs.front().GetPoint().GetPhase(), specs[1].GetPoint().GetPhase(), 1e-12);
    EXPECT_NEAR(specs.back().GetPoint().GetPhase(), specs[21].GetPoint().GetPhase(), 1e-9);

    // Another wavelength changes the angles, not the frequencies.
    const CompensationFunction g = d.PhaseCompensation(0.5);
    ASSERT_EQ(g.size(), 23u);
    EXPECT_NE(static_cast<double>(g.begin()->GetPoint().GetPhase()),
              static_cast<double>(specs[0].GetPoint().GetPhase()));
}

TEST(AODeviceList, ModelsOfTheCatalogue) {
    const TrackedList<std::string>& models = AODeviceList::Models();
    // Repeated calls must return the same list object, not a fresh copy.
    EXPECT_EQ(&models, &AODeviceList::Models());
    EXPECT_EQ(models.Name(), "[no name]");
    ASSERT_EQ(models.size(), 21u);
    EXPECT_NE(std::find(models.begin(), models.end(), "AOM-T040-1064"), models.end());
    // A name that failed to load would come back as "Custom", so this proves that each listed
    // model can be looked up.
    for (const std::string& m : models) EXPECT_EQ(AODevice(m).GetModel(), m);
}

}  // namespace
