// The values of one compensation look-up-table cell, and a wanted set of values at a frequency.
#pragma once

#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// The four values a compensation cell holds.
enum class CompensationFeature : int { AMPLITUDE = 0, PHASE = 1, SYNC_DIG = 2, SYNC_ANLG = 3 };

/// One table cell: amplitude scale, phase offset and the two synchronisation outputs.
///
/// The analogue value is meant to lie in 0 to 1; SetSyncAnlg keeps it there, the constructor
/// stores whatever it is given.
class NYX_API CompensationPoint {
  public:
    /// The given values, stored as they are (an empty cell by default).
    CompensationPoint(Percent amplitude = Percent(0.0), Degrees phase = Degrees(0.0),
                      std::uint32_t sync_dig = 0, double sync_anlg = 0.0);
    /// Copies every value.
    CompensationPoint(const CompensationPoint& other);
    CompensationPoint& operator=(const CompensationPoint& other);
    ~CompensationPoint();

    /// Equality by exact value of all four values.
    bool operator==(const CompensationPoint& other) const;
    bool operator!=(const CompensationPoint& other) const { return !(*this == other); }

    /// Amplitude scale, in percent, stored as given.
    void SetAmplitude(const Percent& amplitude);
    Percent GetAmplitude() const;
    /// Phase offset, in degrees, stored as given.
    void SetPhase(const Degrees& phase);
    Degrees GetPhase() const;
    /// The digital synchronisation value.
    void SetSyncDig(std::uint32_t value);
    std::uint32_t GetSyncDig() const;
    /// Stores the value rounded to single precision and clamped to 0 to 1, as the unit holds it.
    void SetSyncAnlg(double value);
    /// The analogue synchronisation value.
    double GetSyncAnlg() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// The values wanted at one frequency of a compensation function.
class NYX_API CompensationPointSpecification {
  public:
    /// The point wanted at the frequency (an empty cell at 0 MHz by default).
    CompensationPointSpecification(const CompensationPoint& point = CompensationPoint(),
                                   const MHz& frequency = MHz(0.0));
    /// Copies point and frequency.
    CompensationPointSpecification(const CompensationPointSpecification& other);
    CompensationPointSpecification& operator=(const CompensationPointSpecification& other);
    ~CompensationPointSpecification();

    /// Frequencies compared in MHz, then the points.
    bool operator==(const CompensationPointSpecification& other) const;
    bool operator!=(const CompensationPointSpecification& other) const { return !(*this == other); }

    /// The frequency the values are wanted at.
    void SetFrequency(const MHz& frequency);
    MHz GetFrequency() const;
    /// The values wanted there.
    void SetPoint(const CompensationPoint& point);
    const CompensationPoint& GetPoint() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
