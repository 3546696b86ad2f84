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
    CompensationPoint(Percent amplitude = Percent(0.0), Degrees phase = Degrees(0.0),
                      std::uint32_t sync_dig = 0, double sync_anlg = 0.0);
    CompensationPoint(const CompensationPoint& other);
    CompensationPoint& operator=(const CompensationPoint& other);
    ~CompensationPoint();

    bool operator==(const CompensationPoint& other) const;
    bool operator!=(const CompensationPoint& other) const { return !(*this == other); }

    void SetAmplitude(const Percent& amplitude);
    Percent GetAmplitude() const;
    void SetPhase(const Degrees& phase);
    Degrees GetPhase() const;
    void SetSyncDig(std::uint32_t value);
    std::uint32_t GetSyncDig() const;
    /// Stores the value rounded to single precision and clamped to 0 to 1, as the unit holds it.
    void SetSyncAnlg(double value);
    double GetSyncAnlg() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// The values wanted at one frequency of a compensation function.
class NYX_API CompensationPointSpecification {
  public:
    CompensationPointSpecification(const CompensationPoint& point = CompensationPoint(),
                                   const MHz& frequency = MHz(0.0));
    CompensationPointSpecification(const CompensationPointSpecification& other);
    CompensationPointSpecification& operator=(const CompensationPointSpecification& other);
    ~CompensationPointSpecification();

    /// Frequencies compared in MHz, then the points.
    bool operator==(const CompensationPointSpecification& other) const;
    bool operator!=(const CompensationPointSpecification& other) const { return !(*this == other); }

    void SetFrequency(const MHz& frequency);
    MHz GetFrequency() const;
    void SetPoint(const CompensationPoint& point);
    const CompensationPoint& GetPoint() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
