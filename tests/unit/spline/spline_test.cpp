/*
 * Checks a banded linear solver and an interpolating spline against independently known answers.
 * Solver results are multiplied back through a dense copy of the matrix. Spline results are
 * compared with a cubic polynomial, values worked out by hand, GSL's natural cubic spline and
 * straight segments. The spline tests set any end conditions first, then fit, then evaluate values
 * and derivatives both between and beyond the knots. Fits with one knot or none are covered too.
 */
#include "data/spline.h"

#include <gsl/gsl_interp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Nyx::banded_matrix;
using Nyx::cubic_spline;

// Band solves against the dense product, for bands of different shapes.
TEST(BandedMatrix, SolveMatchesDenseProduct) {
    struct Case {
        int dim, n_u, n_l;
    };
    // The sizes are dimension, upper bands and lower bands. They include a single element, a
    // matrix with no upper band, and bands of unequal width on the two sides.
    const Case cases[] = {{1, 0, 0}, {2, 1, 1}, {7, 1, 1}, {9, 2, 1}, {8, 0, 3}, {10, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dim << "/" << c.n_u << "/" << c.n_l);
        banded_matrix A(c.dim, c.n_u, c.n_l);
        EXPECT_EQ(A.dim(), c.dim);
        EXPECT_EQ(A.num_upper(), c.n_u);
        EXPECT_EQ(A.num_lower(), c.n_l);

        std::vector<std::vector<double>> dense(c.dim, std::vector<double>(c.dim, 0.0));
        for (int i = 0; i < c.dim; ++i) {
            // Visits just the elements inside the band, clipped at the matrix edges. For 9/2/1,
            // row 4 covers columns 3 to 6 and row 0 covers columns 0 to 2. Elements outside stay
            // zero in the dense copy.
            for (int j = std::max(0, i - c.n_l); j <= std::min(c.dim - 1, i + c.n_u); ++j) {
                EXPECT_EQ(A(i, j), 0.0);
                // Off-diagonals with varied signs; a diagonal that is not dominant everywhere
                // and not 1, so the row scaling matters.
                const double v = (i == j) ? 3.0 + 0.5 * i : std::sin(1.0 + 3 * i + j);
                A(i, j) = v;
                dense[i][j] = v;
            }
        }
        std::vector<double> b(c.dim);
        for (int i = 0; i < c.dim; ++i) b[i] = std::cos(0.7 * i) * (i + 1);

        banded_matrix B = A;  // an independent copy to solve after an explicit decompose
        const std::vector<double> x = A.solve(b, false);
        ASSERT_EQ(x.size(), b.size());
        for (int i = 0; i < c.dim; ++i) {
            // The dense copy holds the original entries, so this product does not depend on what
            // the solve did to A.
            double row = 0.0;
            for (int j = 0; j < c.dim; ++j) row += dense[i][j] * x[j];
            EXPECT_NEAR(row, b[i], 1e-12) << "row " << i;
        }
        B.decompose();
        // With true the solver takes the matrix as already decomposed, hence the explicit call
        // before it. Both routes must agree to within a few units in the last place.
        const std::vector<double> x2 = B.solve(b, true);
        for (int i = 0; i < c.dim; ++i) EXPECT_DOUBLE_EQ(x2[i], x[i]);

        // A resized matrix starts from zeros again, even where the earlier band had values at the
        // same positions.
        A.resize(3, 1, 0);
        EXPECT_EQ(A.dim(), 3);
        EXPECT_EQ(A(1, 1), 0.0);
        EXPECT_EQ(A(0, 1), 0.0);
    }
}

// A cubic polynomial and its derivatives: a spline whose end conditions are the polynomial's
// own slopes or curvatures reproduces it exactly between the knots.
double P(double x) {
    // Nested form of x^3 - 2x^2 + x + 1; at x = 2 it gives 3.
    return ((x - 2.0) * x + 1.0) * x + 1.0;
}
// The slope of P, 5 at x = 2. It supplies both end conditions and expected values, so it must
// change together with P.
double P1(double x) {
    return (3.0 * x - 4.0) * x + 1.0;
}
// The curvature of P, 8 at x = 2.
double P2(double x) {
    return 6.0 * x - 4.0;
}
constexpr double kP3 = 6.0;

TEST(CubicSpline, ReproducesCubicAndContinuesPastTheEnds) {
    using BC = cubic_spline::BoundaryCondition;
    struct Case {
        const char* name;
        std::vector<double> x;
        BC left, right;
    };
    // With two knots there is a single segment, and its two values plus one condition at each end
    // are just enough to fix a cubic.
    const Case cases[] = {
        {"clamped", {-1.0, 0.0, 0.5, 1.5, 2.0, 3.0}, BC::FIRST_DERIVATIVE, BC::FIRST_DERIVATIVE},
        {"curvature",
         {-1.0, 0.0, 0.5, 1.5, 2.0, 3.0},
         BC::SECOND_DERIVATIVE,
         BC::SECOND_DERIVATIVE},
        {"mixed", {0.0, 0.25, 2.0, 2.5}, BC::FIRST_DERIVATIVE, BC::SECOND_DERIVATIVE},
        {"mixed other way", {0.0, 0.25, 2.0, 2.5}, BC::SECOND_DERIVATIVE, BC::FIRST_DERIVATIVE},
        {"two knots clamped", {-0.5, 2.0}, BC::FIRST_DERIVATIVE, BC::FIRST_DERIVATIVE},
        {"two knots curvature", {-0.5, 2.0}, BC::SECOND_DERIVATIVE, BC::SECOND_DERIVATIVE},
    };
    // Gives the polynomial's own slope or curvature, matching the kind of condition chosen for
    // that end.
    auto end_value = [](BC bc, double x) { return bc == BC::FIRST_DERIVATIVE ? P1(x) : P2(x); };

    for (const Case& c : cases) {
        for (bool linear_outside : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (linear_outside ? " linear" : ""));
            const double x0 = c.x.front(), xn = c.x.back();
            std::vector<double> y;
            for (double x : c.x) y.push_back(P(x));

            cubic_spline s;
            s.set_end_conditions(c.left, end_value(c.left, x0), c.right, end_value(c.right, xn),
                                 linear_outside);
            s.fit(c.x, y, true);

            for (int k = 0; k <= 40; ++k) {
                // The last step lands exactly on xn for these knots. That matters because the
                // third derivative is 6 up to and including the end knot but 0 beyond it.
                // Tolerances widen with the order of the derivative.
                const double x = x0 + (xn - x0) * k / 40.0;
                EXPECT_NEAR(s(x), P(x), 1e-12) << "x=" << x;
                EXPECT_NEAR(s.derivative(1, x), P1(x), 1e-11) << "x=" << x;
                EXPECT_NEAR(s.derivative(2, x), P2(x), 1e-10) << "x=" << x;
                EXPECT_NEAR(s.derivative(3, x), kP3, 1e-9) << "x=" << x;
                EXPECT_EQ(s.derivative(4, x), 0.0);
            }
            for (double x : c.x) EXPECT_NEAR(s(x), P(x), 1e-12);

            // Outside: the Taylor polynomial at the nearer end, cut after the quadratic term,
            // or after the linear one with linear_outside.
            const double curv = linear_outside ? 0.0 : 1.0;
            for (double d : {0.25, 1.0, 3.0}) {
                for (double e : {x0, xn}) {
                    const double x = (e == x0) ? x0 - d : xn + d;
                    const double h = x - e;
                    SCOPED_TRACE(testing::Message() << "x=" << x);
                    // For an end at 2, with value 3, slope 5 and curvature 8, one unit further out
                    // gives 3 + 5 + 4 = 12, or 8 with linear_outside. On the left h is negative.
                    EXPECT_NEAR(s(x), P(e) + P1(e) * h + curv * P2(e) / 2 * h * h, 1e-10);
                    EXPECT_NEAR(s.derivative(1, x), P1(e) + curv * P2(e) * h, 1e-10);
                    EXPECT_NEAR(s.derivative(2, x), curv * P2(e), 1e-10);
                    EXPECT_EQ(s.derivative(3, x), 0.0);
                    EXPECT_EQ(s.derivative(4, x), 0.0);
                }
            }
        }
    }
}

TEST(CubicSpline, NaturalSplineByHand) {
    cubic_spline s;
    // No end conditions are set, so the default natural ends apply. The curvature at the middle
    // knot is -3 and the first segment is 1.5x - 0.5x^3, giving 0.6875 at 0.5. Its slope of 1.5 at
    // 0 gives -1.5 at -1, and symmetry gives the right half.
    s.fit({0.0, 1.0, 2.0}, {0.0, 1.0, 0.0}, true);
    const struct {
        double x, y;
    } cases[] = {{-1.0, -1.5},  {0.0, 0.0}, {0.5, 0.6875}, {1.0, 1.0},
                 {1.5, 0.6875}, {2.0, 0.0}, {3.0, -1.5}};
    for (const auto& c : cases) EXPECT_NEAR(s(c.x), c.y, 1e-14) << "x=" << c.x;
    // Natural ends: no curvature at or beyond the end knots.
    for (double x : {-1.0, 0.0, 2.0, 3.0}) EXPECT_NEAR(s.derivative(2, x), 0.0, 1e-14);
}

TEST(CubicSpline, NaturalSplineMatchesReferenceInsideAndLinearOutside) {
    const std::vector<double> x = {0.0, 0.3, 0.45, 1.2, 2.0, 2.1, 3.7, 5.0};
    std::vector<double> y;
    for (double v : x) y.push_back(std::sin(v) + 0.1 * v * v);

    // GSL's cspline type uses natural end conditions, the same as a fit here without
    // set_end_conditions. It does not keep the data arrays, so they are passed again with each
    // evaluation.
    gsl_interp* ref = gsl_interp_alloc(gsl_interp_cspline, x.size());
    gsl_interp_accel* acc = gsl_interp_accel_alloc();
    ASSERT_EQ(gsl_interp_init(ref, x.data(), y.data(), x.size()), 0);

    cubic_spline s;
    s.fit(x, y, true);
    for (int k = 0; k <= 500; ++k) {
        // At k = 500 this is exactly 5.0; GSL treats a point outside the knots as a domain error.
        const double v = x.front() + (x.back() - x.front()) * k / 500.0;
        EXPECT_NEAR(s(v), gsl_interp_eval(ref, x.data(), y.data(), v, acc), 1e-12) << v;
        EXPECT_NEAR(s.derivative(1, v), gsl_interp_eval_deriv(ref, x.data(), y.data(), v, acc),
                    1e-11)
            << v;
        EXPECT_NEAR(s.derivative(2, v), gsl_interp_eval_deriv2(ref, x.data(), y.data(), v, acc),
                    1e-10)
            << v;
    }
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(s(x[i]), y[i], 1e-14);

    // Past the ends the natural spline continues along the end tangents.
    const double left_slope = gsl_interp_eval_deriv(ref, x.data(), y.data(), x.front(), acc);
    // The slopes are taken at the end knots themselves, and the expected values beyond them are
    // extended by hand, as the reference cannot be evaluated there.
    const double right_slope = gsl_interp_eval_deriv(ref, x.data(), y.data(), x.back(), acc);
    for (double d : {0.5, 2.0}) {
        EXPECT_NEAR(s(x.front() - d), y.front() - d * left_slope, 1e-11);
        EXPECT_NEAR(s(x.back() + d), y.back() + d * right_slope, 1e-11);
    }
    gsl_interp_accel_free(acc);
    gsl_interp_free(ref);
}

TEST(CubicSpline, StraightSegmentsInterpolateAndExtendLinearly) {
    cubic_spline s;
    // The false argument selects straight segments instead of a cubic curve.
    s.fit({1.0, 2.0, 4.0, 5.0}, {2.0, 4.0, 0.0, 1.0}, false);
    // At an inner knot the slope is that of the segment on its left: 2 at x = 2 and -2 at x = 4.
    // Outside, the end segments go on, so x = 7 gives 1 + 2 * 1 = 3 and x = -1 gives 2 - 2 * 2 =
    // -2.
    const struct {
        double x, y, slope;
    } cases[] = {
        {-1.0, -2.0, 2.0}, {1.0, 2.0, 2.0}, {1.5, 3.0, 2.0}, {2.0, 4.0, 2.0}, {3.0, 2.0, -2.0},
        {4.0, 0.0, -2.0},  {4.5, 0.5, 1.0}, {5.0, 1.0, 1.0}, {7.0, 3.0, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(s(c.x), c.y, 1e-14) << "x=" << c.x;
        EXPECT_NEAR(s.derivative(1, c.x), c.slope, 1e-14) << "x=" << c.x;
        EXPECT_EQ(s.derivative(2, c.x), 0.0) << "x=" << c.x;
    }
}

TEST(CubicSpline, TooFewKnotsGiveDefinedValues) {
    cubic_spline s;
    // An object that was never fitted evaluates to zero.
    EXPECT_EQ(s(1.0), 0.0);
    EXPECT_EQ(s.derivative(1, 1.0), 0.0);

    // A refit with fewer knots leaves nothing of the earlier curve behind.
    s.fit({0.0, 1.0, 2.0, 3.0, 4.0}, {5.0, 1.0, 7.0, 2.0, 3.0}, true);
    // A single knot gives a constant curve at its value, with zero derivatives on both sides. The
    // five-knot fit before it would show up here if old coefficients survived.
    s.fit({2.0}, {3.5}, true);
    for (double x : {-10.0, 2.0, 2.5, 100.0}) {
        EXPECT_EQ(s(x), 3.5) << x;
        EXPECT_EQ(s.derivative(1, x), 0.0) << x;
        EXPECT_EQ(s.derivative(2, x), 0.0) << x;
    }
    // An empty fit returns to the unfitted state, so the 3.5 is gone too.
    s.fit({}, {}, true);
    EXPECT_EQ(s(0.0), 0.0);
}

}  // namespace
