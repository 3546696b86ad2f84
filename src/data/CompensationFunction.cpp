#include "nyx/data/CompensationFunction.h"

#include <ctime>

#include "data/spline.h"

namespace Nyx {

struct CompensationFunction::Impl {
    std::map<CompensationFeature, InterpolationStyle> styles{
        {CompensationFeature::AMPLITUDE, LINEAR},
        {CompensationFeature::PHASE, LINEXTEND},
        {CompensationFeature::SYNC_DIG, SPOT},
        {CompensationFeature::SYNC_ANLG, LINEAR},
    };
};

CompensationFunction::CompensationFunction()
    : TrackedList<CompensationPointSpecification>("[no name]", std::time(nullptr)),
      fp_(std::make_unique<Impl>()) {}

CompensationFunction::CompensationFunction(const CompensationFunction& other)
    : TrackedList<CompensationPointSpecification>(other), fp_(std::make_unique<Impl>(*other.fp_)) {}

CompensationFunction& CompensationFunction::operator=(const CompensationFunction& other) {
    if (this != &other) {
        TrackedList<CompensationPointSpecification>::operator=(other);
        *fp_ = *other.fp_;
    }
    return *this;
}

CompensationFunction::~CompensationFunction() = default;

void CompensationFunction::SetStyle(CompensationFeature feature, InterpolationStyle style) {
    fp_->styles[feature] = style;
}

CompensationFunction::InterpolationStyle CompensationFunction::GetStyle(
    CompensationFeature feature) const {
    const auto it = fp_->styles.find(feature);
    // Only the four features exist; anything else reads as the amplitude's default.
    return it != fp_->styles.end() ? it->second : LINEAR;
}

MHz LUTIndexToFrequency(double upper, double lower, unsigned int index, unsigned int count) {
    if (index >= count) return MHz(0.0);
    // One cell has no spacing; it sits at the start of the range rather than at 0/0.
    if (count == 1) return MHz(lower);
    return MHz(static_cast<double>(index) / static_cast<double>(count - 1) * (upper - lower) +
               lower);
}

double LinearInterpolate(double x0, double y0, double x1, double y1, double x) {
    if (x0 == x1) return 0.0;
    return (x - x0) * (y1 - y0) / (x1 - x0) + y0;
}

namespace {

// Cell frequencies go through MHz and back so that curves, tables and files all compare the same
// rounded values.
double CellFrequency(double upper, double lower, unsigned int i, unsigned int count) {
    return static_cast<double>(LUTIndexToFrequency(upper, lower, i, count));
}

// Moves the segment cursor k (segment k runs from x[k] to x[k+1]) to the segment holding f:
// the first with f <= x[k+1], clamped to the first and last segments. Cells arrive in order, so
// the cursor only creeps and the whole curve stays linear in cells plus points.
void SeekSegment(const std::vector<double>& x, double f, std::size_t& k) {
    const std::size_t last = x.size() - 2;
    while (k < last && f > x[k + 1]) ++k;
    while (k > 0 && f <= x[k]) --k;
}

}  // namespace

void GenerateCompensationCurve(const std::map<double, double>& points, const MHz& lower,
                               const MHz& upper, CompensationFunction::InterpolationStyle style,
                               std::vector<double>& out, unsigned int count) {
    out.assign(count, 0.0);
    if (points.empty() || count == 0) return;

    std::vector<double> x;
    std::vector<double> y;
    x.reserve(points.size());
    y.reserve(points.size());
    for (const auto& p : points) {
        x.push_back(p.first);
        y.push_back(p.second);
    }
    const std::size_t n = x.size();
    const double lo = static_cast<double>(lower);
    const double hi = static_cast<double>(upper);

    // Two points define a straight line, one a constant: the extrapolating styles need no more.
    if (style == CompensationFunction::SPLINE && n < 3) style = CompensationFunction::LINEXTEND;
    if (style == CompensationFunction::LINEXTEND && n < 2) style = CompensationFunction::LINEAR;

    switch (style) {
        case CompensationFunction::SPOT:
        case CompensationFunction::STEP: {
            const bool hold = style == CompensationFunction::STEP;
            double held = 0.0;
            std::size_t k = 0;
            for (unsigned int i = 0; i < count; ++i) {
                const double f = CellFrequency(hi, lo, i, count);
                if (k < n && f > x[k]) {
                    held = y[k];
                    ++k;
                    out[i] = held;
                } else {
                    out[i] = hold ? held : 0.0;
                }
            }
            break;
        }
        case CompensationFunction::LINEAR: {
            std::size_t k = 0;
            for (unsigned int i = 0; i < count; ++i) {
                const double f = CellFrequency(hi, lo, i, count);
                if (f <= x.front()) {
                    out[i] = y.front();
                } else if (f > x.back()) {
                    out[i] = y.back();
                } else {
                    SeekSegment(x, f, k);
                    out[i] = LinearInterpolate(x[k], y[k], x[k + 1], y[k + 1], f);
                }
            }
            break;
        }
        case CompensationFunction::LINEXTEND: {
            std::size_t k = 0;
            for (unsigned int i = 0; i < count; ++i) {
                const double f = CellFrequency(hi, lo, i, count);
                SeekSegment(x, f, k);
                out[i] = LinearInterpolate(x[k], y[k], x[k + 1], y[k + 1], f);
            }
            break;
        }
        case CompensationFunction::SPLINE: {
            cubic_spline spline;
            spline.fit(x, y, true);
            for (unsigned int i = 0; i < count; ++i)
                out[i] = spline(CellFrequency(hi, lo, i, count));
            break;
        }
        default:
            break;
    }
}

}  // namespace Nyx
