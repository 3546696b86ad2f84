#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "data/spline.h"
#include "nyx/data/CompensationFunction.h"

namespace {

using namespace Nyx;
using Style = CompensationFunction::InterpolationStyle;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

TEST(CompensationPoint, SyncAnlgIsStoredAsTheUnitHoldsIt) {
    struct Case {
        double in;
        double stored;
    } cases[] = {
        {1.5, 1.0}, {-0.2, 0.0},  {0.1, static_cast<double>(0.1f)},
        {1.0, 1.0}, {1e300, 1.0}, {-1e300, 0.0},
    };
    for (const Case& c : cases) {
        CompensationPoint p;
        p.SetSyncAnlg(c.in);
        EXPECT_EQ(p.GetSyncAnlg(), c.stored) << c.in;
    }
    EXPECT_NE(static_cast<double>(0.1f), 0.1);
    // The constructor keeps what it is given.
    EXPECT_EQ(CompensationPoint(Percent(0), Degrees(0), 0, 1.5).GetSyncAnlg(), 1.5);
}

TEST(CompensationPoint, EqualityCoversEveryValueAndCopiesAreDeep) {
    const CompensationPoint base(Percent(40), Degrees(370), 0x12, 0.25);
    CompensationPoint copy(base);
    EXPECT_TRUE(copy == base);
    copy.SetSyncDig(0x13);
    EXPECT_FALSE(copy == base);
    EXPECT_EQ(base.GetSyncDig(), 0x12u);
    copy = base;
    copy.SetPhase(Degrees(10));
    EXPECT_FALSE(copy == base);
    copy = base;
    copy.SetAmplitude(Percent(41));
    EXPECT_FALSE(copy == base);
    copy = base;
    copy.SetSyncAnlg(0.5);
    EXPECT_FALSE(copy == base);
    EXPECT_EQ(static_cast<double>(base.GetPhase()), 370.0);  // phases are not wrapped

    CompensationPointSpecification a(base, MHz(10));
    CompensationPointSpecification b(a);
    EXPECT_TRUE(a == b);
    b.SetFrequency(MHz(10.5));
    EXPECT_FALSE(a == b);
    EXPECT_EQ(static_cast<double>(a.GetFrequency()), 10.0);
}

TEST(CompensationFunction, DefaultStylesAndCopies) {
    CompensationFunction f;
    EXPECT_EQ(f.GetStyle(CompensationFeature::AMPLITUDE), CompensationFunction::LINEAR);
    EXPECT_EQ(f.GetStyle(CompensationFeature::PHASE), CompensationFunction::LINEXTEND);
    EXPECT_EQ(f.GetStyle(CompensationFeature::SYNC_DIG), CompensationFunction::SPOT);
    EXPECT_EQ(f.GetStyle(CompensationFeature::SYNC_ANLG), CompensationFunction::LINEAR);
    EXPECT_EQ(f.Name(), "[no name]");

    const auto uuid = f.GetUUID();
    f.SetStyle(CompensationFeature::SYNC_DIG, CompensationFunction::STEP);
    EXPECT_EQ(f.GetUUID(), uuid) << "a style change is not a content change";

    f.push_back(CompensationPointSpecification(CompensationPoint(Percent(10)), MHz(5)));
    CompensationFunction copy(f);
    EXPECT_EQ(copy.GetStyle(CompensationFeature::SYNC_DIG), CompensationFunction::STEP);
    EXPECT_EQ(copy.size(), 1u);
    copy.SetStyle(CompensationFeature::PHASE, CompensationFunction::SPLINE);
    EXPECT_EQ(f.GetStyle(CompensationFeature::PHASE), CompensationFunction::LINEXTEND);

    CompensationFunction assigned;
    assigned = copy;
    EXPECT_EQ(assigned.GetStyle(CompensationFeature::PHASE), CompensationFunction::SPLINE);
    EXPECT_EQ(assigned.size(), 1u);
}

TEST(CompensationCurve, CellFrequenciesAndInterpolation) {
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 0, 0, 5), 0.0);
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 0, 1, 5), 25.0);
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 0, 4, 5), 100.0);
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 0, 5, 5), 0.0);
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 20, 0, 0), 0.0);
    // One cell sits at the lower end instead of dividing by zero.
    EXPECT_DOUBLE_EQ(LUTIndexToFrequency(100, 20, 0, 1), 20.0);
    // Read back in Hz, the value is in MHz x 10^6.
    EXPECT_DOUBLE_EQ(static_cast<const Frequency&>(LUTIndexToFrequency(100, 0, 1, 5)), 25e6);

    EXPECT_DOUBLE_EQ(LinearInterpolate(10, 1, 20, 3, 15), 2.0);
    EXPECT_DOUBLE_EQ(LinearInterpolate(10, 1, 20, 3, 30), 5.0);
    EXPECT_DOUBLE_EQ(LinearInterpolate(10, 1, 10, 3, 30), 0.0);
}

// Five cells at 0, 25, 50, 75 and 100 MHz.
std::vector<double> Curve(const std::map<double, double>& points, Style style,
                          unsigned int count = 5, double lower = 0, double upper = 100) {
    std::vector<double> out{42.0};  // whatever was there goes
    GenerateCompensationCurve(points, MHz(lower), MHz(upper), style, out, count);
    return out;
}

TEST(CompensationCurve, FiveCellsForEveryStyle) {
    const std::map<double, double> points{{10, 1}, {20, 2}, {60, 3}};
    struct Case {
        Style style;
        std::vector<double> expected;
    } cases[] = {
        {CompensationFunction::SPOT, {0, 1, 2, 3, 0}},
        {CompensationFunction::STEP, {0, 1, 2, 3, 3}},
        {CompensationFunction::LINEAR, {1, 2.125, 2.75, 3, 3}},
        {CompensationFunction::LINEXTEND, {0, 2.125, 2.75, 3.375, 4}},
    };
    for (const Case& c : cases) {
        const auto out = Curve(points, c.style);
        ASSERT_EQ(out.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-12) << c.style << " cell " << i;
    }

    // SPLINE: the natural spline through the points, continued as lines outside them. The
    // reference is the spline's own formula for three knots: with natural ends, the second
    // derivative at the middle knot is M = 3 r / (h0 + h1), r the difference of the slopes.
    const double h0 = 10, h1 = 40, s0 = 0.1, s1 = 1.0 / 40;
    const double m = 6 * (s1 - s0) / (2 * (h0 + h1));
    const double c0 = s0 - h0 * m / 6;  // slope at 10
    const double c2 = s1 + h1 * m / 6;  // slope at 60
    auto inner = [&](double x) {        // on the segment 20..60
        const double t = x - 20;
        const double slope20 = s1 - h1 * m / 3;
        return 2 + slope20 * t + m / 2 * t * t - m / (6 * h1) * t * t * t;
    };
    const std::vector<double> expected{1 + c0 * (0 - 10), inner(25), inner(50), 3 + c2 * 15,
                                       3 + c2 * 40};
    const auto out = Curve(points, CompensationFunction::SPLINE);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-12) << "spline cell " << i;
}

TEST(CompensationCurve, PointOnACellGoesToTheNextCell) {
    const std::map<double, double> on_cell{{25, 7}};
    EXPECT_EQ(Curve(on_cell, CompensationFunction::SPOT), (std::vector<double>{0, 0, 7, 0, 0}));
    EXPECT_EQ(Curve(on_cell, CompensationFunction::STEP), (std::vector<double>{0, 0, 7, 7, 7}));
    // Points between two cells fill consecutive cells, one point per cell.
    const std::map<double, double> crowded{{1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(Curve(crowded, CompensationFunction::SPOT), (std::vector<double>{0, 1, 2, 3, 0}));
    // At or above the last cell a SPOT point has no cell left.
    EXPECT_EQ(Curve({{100, 9}}, CompensationFunction::SPOT), (std::vector<double>(5, 0.0)));
}

TEST(CompensationCurve, DegenerateInputs) {
    const std::map<double, double> none;
    for (int s = 0; s <= 5; ++s) {
        EXPECT_EQ(Curve(none, static_cast<Style>(s)), std::vector<double>(5, 0.0)) << s;
    }
    EXPECT_EQ(Curve({{10, 1}, {20, 2}}, static_cast<Style>(5)), std::vector<double>(5, 0.0));
    EXPECT_TRUE(Curve({{10, 1}}, CompensationFunction::LINEAR, 0).empty());

    // A single point at the lower end holds for every cell.
    EXPECT_EQ(Curve({{0, 6}}, CompensationFunction::LINEAR), std::vector<double>(5, 6.0));

    // Too few points for the extrapolating styles: one point is a constant, two are their line.
    struct Case {
        Style style;
        std::map<double, double> points;
        std::vector<double> expected;
    } cases[] = {
        {CompensationFunction::LINEXTEND, {{30, 4}}, {4, 4, 4, 4, 4}},
        {CompensationFunction::SPLINE, {{30, 4}}, {4, 4, 4, 4, 4}},
        {CompensationFunction::SPLINE, {{25, 1}, {50, 2}}, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        const auto out = Curve(c.points, c.style);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_NEAR(out[i], c.expected[i], 1e-12) << c.style << " cell " << i;
    }
}

TEST(CompensationCurve, DescendingRangeStillInterpolates) {
    // upper below lower walks the cells from high to low frequency.
    const auto out = Curve({{0, 0}, {100, 10}}, CompensationFunction::LINEAR, 5, 100, 0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(out[i], 10.0 - 2.5 * i, 1e-12);
}

}  // namespace
