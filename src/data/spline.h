// Piecewise-cubic interpolation through a set of knots, used for refractive indices over
// wavelength and for compensation curves over frequency. Self-contained on purpose: it depends
// on nothing else in the kit, and every object here is a plain copyable value.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

namespace Nyx {

// A square matrix that stores only a band around its diagonal, with an in-place LU solver.
// Upper row k holds the k-th superdiagonal (element (i, i+k) at position i; row 0 is the
// diagonal); lower row k >= 1 holds the k-th subdiagonal (element (i, i-k) at position i).
// Lower row 0 is not part of the matrix: the decomposition keeps its row scale factors there.
class banded_matrix {
  public:
    banded_matrix() = default;
    banded_matrix(int dim, int n_u, int n_l) { resize(dim, n_u, n_l); }

    // Rebuilds the matrix as all zeros. Requires dim > 0, n_u >= 0, n_l >= 0.
    void resize(int dim, int n_u, int n_l) {
        assert(dim > 0 && n_u >= 0 && n_l >= 0);
        m_upper.assign(static_cast<std::size_t>(n_u) + 1, std::vector<double>(dim, 0.0));
        m_lower.assign(static_cast<std::size_t>(n_l) + 1, std::vector<double>(dim, 0.0));
    }

    int dim() const { return m_upper.empty() ? 0 : static_cast<int>(m_upper[0].size()); }
    int num_upper() const { return static_cast<int>(m_upper.size()) - 1; }
    int num_lower() const { return static_cast<int>(m_lower.size()) - 1; }

    // Element (i, j); requires 0 <= i, j < dim() and -num_lower() <= j - i <= num_upper().
    double& operator()(int i, int j) {
        return const_cast<double&>(static_cast<const banded_matrix&>(*this)(i, j));
    }
    const double& operator()(int i, int j) const {
        assert(i >= 0 && i < dim() && j >= 0 && j < dim());
        const int k = j - i;
        assert(-num_lower() <= k && k <= num_upper());
        return k >= 0 ? m_upper[k][i] : m_lower[-k][i];
    }

    double& diagonal_scale(int i) {
        assert(i >= 0 && i < dim());
        return m_lower[0][i];
    }
    const double& diagonal_scale(int i) const {
        assert(i >= 0 && i < dim());
        return m_lower[0][i];
    }

    // LU decomposition in place: rows are first scaled to a unit diagonal (the scale kept for
    // solve_lower), then eliminated within the band. A zero pivot means a singular matrix; the
    // spline's systems are diagonally dominant and never meet one.
    void decompose() {
        const int n = dim();
        const int l = num_lower();
        const int u = num_upper();
        for (int i = 0; i < n; ++i) {
            assert((*this)(i, i) != 0.0);
            diagonal_scale(i) = 1.0 / (*this)(i, i);
            const int j_min = std::max(0, i - l);
            const int j_max = std::min(n - 1, i + u);
            for (int j = j_min; j <= j_max; ++j) (*this)(i, j) *= diagonal_scale(i);
            (*this)(i, i) = 1.0;
        }
        for (int k = 0; k < n; ++k) {
            const int i_max = std::min(n - 1, k + l);
            for (int i = k + 1; i <= i_max; ++i) {
                assert((*this)(k, k) != 0.0);
                const double x = -(*this)(i, k) / (*this)(k, k);
                (*this)(i, k) = -x;
                const int j_max = std::min(n - 1, k + u);
                for (int j = k + 1; j <= j_max; ++j) (*this)(i, j) += x * (*this)(k, j);
            }
        }
    }

    // Forward substitution on a decomposed matrix; b has dim() elements.
    std::vector<double> solve_lower(const std::vector<double>& b) const {
        const int n = dim();
        assert(static_cast<int>(b.size()) == n);
        std::vector<double> y(n);
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            for (int j = std::max(0, i - num_lower()); j < i; ++j) sum += (*this)(i, j) * y[j];
            y[i] = b[i] * diagonal_scale(i) - sum;
        }
        return y;
    }

    // Back substitution on a decomposed matrix; b has dim() elements.
    std::vector<double> solve_upper(const std::vector<double>& b) const {
        const int n = dim();
        assert(static_cast<int>(b.size()) == n);
        std::vector<double> x(n);
        for (int i = n - 1; i >= 0; --i) {
            double sum = 0.0;
            const int j_max = std::min(n - 1, i + num_upper());
            for (int j = i + 1; j <= j_max; ++j) sum += (*this)(i, j) * x[j];
            x[i] = (b[i] - sum) / (*this)(i, i);
        }
        return x;
    }

    // Solution of A.x = b; decomposes first unless the caller says that already happened.
    std::vector<double> solve(const std::vector<double>& b, bool is_decomposed) {
        if (!is_decomposed) decompose();
        return solve_upper(solve_lower(b));
    }

  private:
    std::vector<std::vector<double>> m_upper;
    std::vector<std::vector<double>> m_lower;
};

// An interpolating curve y(x): on the segment starting at knot i, with h = x - x[i],
// y = ((a[i] h + b[i]) h + c[i]) h + y[i]. Beyond the knots the curve continues as a quadratic
// (a line when linear_outside is set, and always for natural ends) that joins the end segment
// with matching value and slope.
//
// fit() needs x and y of equal size with x strictly increasing. With the two-knot exception
// below, it is meant for more than two knots; fewer still give a defined, bounded result:
//   - two knots: the same system, which stays well posed (a line for natural ends, the cubic
//     with the given end slopes for FIRST_DERIVATIVE ends);
//   - one knot: the constant y[0] everywhere, every derivative 0;
//   - no knots: 0 everywhere.
class cubic_spline {
  public:
    enum BoundaryCondition { FIRST_DERIVATIVE = 1, SECOND_DERIVATIVE = 2 };

    cubic_spline() = default;

    // Must come before fit(): a fitted curve does not change with its end conditions.
    void set_end_conditions(BoundaryCondition left, double left_value, BoundaryCondition right,
                            double right_value, bool linear_outside) {
        assert(m_x.empty());
        m_left = left;
        m_left_value = left_value;
        m_right = right;
        m_right_value = right_value;
        m_linear_outside = linear_outside;
    }

    // cubic false joins the knots with straight segments instead.
    void fit(const std::vector<double>& x, const std::vector<double>& y, bool cubic = true) {
        assert(x.size() == y.size());
        // Unequal inputs are a caller's fault; never read past the shorter one.
        const std::size_t count = std::min(x.size(), y.size());
        m_x.assign(x.begin(), x.begin() + count);
        m_y.assign(y.begin(), y.begin() + count);
        const int n = static_cast<int>(count);
        m_a.assign(count, 0.0);
        m_b.assign(count, 0.0);
        m_c.assign(count, 0.0);
        m_b0 = 0.0;
        m_c0 = 0.0;
        if (n < 2) return;

        if (cubic) {
            banded_matrix A(n, 1, 1);
            std::vector<double> r(n, 0.0);
            for (int i = 1; i < n - 1; ++i) {
                A(i, i - 1) = (x[i] - x[i - 1]) / 3.0;
                A(i, i) = 2.0 / 3.0 * (x[i + 1] - x[i - 1]);
                A(i, i + 1) = (x[i + 1] - x[i]) / 3.0;
                r[i] =
                    (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
            }
            if (m_left == SECOND_DERIVATIVE) {
                A(0, 0) = 2.0;
                A(0, 1) = 0.0;
                r[0] = m_left_value;
            } else {
                A(0, 0) = 2.0 * (x[1] - x[0]);
                A(0, 1) = x[1] - x[0];
                r[0] = 3.0 * ((y[1] - y[0]) / (x[1] - x[0]) - m_left_value);
            }
            if (m_right == SECOND_DERIVATIVE) {
                A(n - 1, n - 1) = 2.0;
                A(n - 1, n - 2) = 0.0;
                r[n - 1] = m_right_value;
            } else {
                A(n - 1, n - 1) = 2.0 * (x[n - 1] - x[n - 2]);
                A(n - 1, n - 2) = x[n - 1] - x[n - 2];
                r[n - 1] = 3.0 * (m_right_value - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
            }
            m_b = A.solve(r, false);
            for (int i = 0; i < n - 1; ++i) {
                const double h = x[i + 1] - x[i];
                m_a[i] = (m_b[i + 1] - m_b[i]) / (3.0 * h);
                m_c[i] = (y[i + 1] - y[i]) / h - (2.0 * m_b[i] + m_b[i + 1]) * h / 3.0;
            }
        } else {
            for (int i = 0; i < n - 1; ++i) m_c[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
        }

        m_b0 = m_linear_outside ? 0.0 : m_b[0];
        m_c0 = m_c[0];
        const double h = x[n - 1] - x[n - 2];
        m_a[n - 1] = 0.0;
        // The slope at the last knot, so that the continuation joins smoothly.
        m_c[n - 1] = 3.0 * m_a[n - 2] * h * h + 2.0 * m_b[n - 2] * h + m_c[n - 2];
        if (m_linear_outside) m_b[n - 1] = 0.0;
    }

    double operator()(double x) const {
        const int n = static_cast<int>(m_x.size());
        if (n == 0) return 0.0;
        const int idx = find_segment(x);
        const double h = x - m_x[idx];
        if (x < m_x[0]) return (m_b0 * h + m_c0) * h + m_y[0];
        if (x > m_x[n - 1]) {
            const double he = x - m_x[n - 1];
            return (m_b[n - 1] * he + m_c[n - 1]) * he + m_y[n - 1];
        }
        return ((m_a[idx] * h + m_b[idx]) * h + m_c[idx]) * h + m_y[idx];
    }

    // Derivative of the given order (> 0; order 0 gives the value itself).
    double derivative(int order, double x) const {
        assert(order > 0);
        if (order <= 0) return (*this)(x);
        const int n = static_cast<int>(m_x.size());
        if (n == 0) return 0.0;
        const int idx = find_segment(x);
        const double h = x - m_x[idx];
        if (x < m_x[0]) {
            switch (order) {
                case 1:
                    return 2.0 * m_b0 * h + m_c0;
                case 2:
                    return 2.0 * m_b0;
                default:
                    return 0.0;
            }
        }
        if (x > m_x[n - 1]) {
            const double he = x - m_x[n - 1];
            switch (order) {
                case 1:
                    return 2.0 * m_b[n - 1] * he + m_c[n - 1];
                case 2:
                    return 2.0 * m_b[n - 1];
                default:
                    return 0.0;
            }
        }
        switch (order) {
            case 1:
                return (3.0 * m_a[idx] * h + 2.0 * m_b[idx]) * h + m_c[idx];
            case 2:
                return 6.0 * m_a[idx] * h + 2.0 * m_b[idx];
            case 3:
                return 6.0 * m_a[idx];
            default:
                return 0.0;
        }
    }

  private:
    // Segment whose left knot is the last one strictly below x (0 at or below the first knot),
    // so a point exactly on knot k > 0 is taken at the right end of segment k-1.
    int find_segment(double x) const {
        const auto it = std::lower_bound(m_x.begin(), m_x.end(), x);
        return std::max(static_cast<int>(it - m_x.begin()) - 1, 0);
    }

    std::vector<double> m_x, m_y;
    std::vector<double> m_a, m_b, m_c;
    double m_b0 = 0.0, m_c0 = 0.0;
    BoundaryCondition m_left = SECOND_DERIVATIVE;
    BoundaryCondition m_right = SECOND_DERIVATIVE;
    double m_left_value = 0.0;
    double m_right_value = 0.0;
    bool m_linear_outside = false;
};

}  // namespace Nyx
