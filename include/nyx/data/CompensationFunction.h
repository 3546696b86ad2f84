// A compensation described by a few given points and an interpolation style per value,
// and the curve generator that turns it into one value per table cell.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "nyx/Export.h"
#include "nyx/data/CompensationPoint.h"
#include "nyx/types/TrackedList.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// Given points (in the order they were added, duplicates allowed) plus the
/// interpolation style of each of the four features.
///
/// Default styles: AMPLITUDE and SYNC_ANLG LINEAR, PHASE LINEXTEND, SYNC_DIG SPOT. List changes
/// mark the function modified; style changes do not.
class NYX_API CompensationFunction : public TrackedList<CompensationPointSpecification> {
  public:
    /// How the cells between (and beyond) the given points are filled.
    enum InterpolationStyle : int {
        /// Each point lands in the first free cell strictly above it; other cells are 0.
        SPOT = 0,
        /// Holds the last point passed (strictly below the cell); 0 before the first.
        STEP = 1,
        /// Straight lines between points, held flat outside them.
        LINEAR = 2,
        /// Straight lines between points, the end segments extended beyond them.
        LINEXTEND = 3,
        /// Natural cubic spline through the points, continued as straight lines outside them.
        SPLINE = 4
    };

    /// No points, default styles, named "[no name]", modified now.
    CompensationFunction();
    /// Deep copy: points, styles and the list's UUID, name and time.
    CompensationFunction(const CompensationFunction& other);
    CompensationFunction& operator=(const CompensationFunction& other);
    ~CompensationFunction();

    /// Sets the interpolation style of one feature; does not mark the function modified.
    void SetStyle(CompensationFeature feature, InterpolationStyle style);
    /// The interpolation style of one feature (LINEAR for a value that names no feature).
    InterpolationStyle GetStyle(CompensationFeature feature) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> fp_;
};

/// Frequency of cell index of count cells spread evenly from lower to upper (MHz): the first at
/// lower, the last at upper; 0 MHz for an index at or beyond count. A single cell lies at lower.
NYX_API MHz LUTIndexToFrequency(double upper, double lower, unsigned int index, unsigned int count);

/// The straight line through (x0, y0) and (x1, y1) at x; 0 when x0 equals x1.
NYX_API double LinearInterpolate(double x0, double y0, double x1, double y1, double x);

/// Fills out with exactly count values, one per cell from lower to upper, interpolating points
/// (frequency in MHz to value) in the given style. No points, no cells or an unknown style give
/// zeros. Too few points for a style fall back to the simplest curve they define: LINEXTEND
/// and SPLINE through one point are constant, SPLINE through two points is their straight line.
NYX_API void GenerateCompensationCurve(const std::map<double, double>& points, const MHz& lower,
                                       const MHz& upper,
                                       CompensationFunction::InterpolationStyle style,
                                       std::vector<double>& out, unsigned int count);

}  // namespace Nyx
