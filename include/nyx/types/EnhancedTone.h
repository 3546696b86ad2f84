// The parameter set of one linear sweep of the synthesiser.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// One linear sweep: from a start to an end FAP over two ramp times, in steps + 1 steps.
///
/// Mode 0 is no sweep, 1 and 2 sweep the frequency, 3 and 4 the phase (2 and 4 without dwell at
/// the end); the DAC option (0 to 2) selects the DAC current. Nothing is validated or clamped
/// here: the signal path reads the fields as they are. Ramp times and steps start at 0.
class NYX_API EnhancedTone {
  public:
    /// Default start and end FAPs, mode 0 (no sweep), DAC option 0.
    EnhancedTone();
    /// A fixed tone at start: end default, mode 0.
    explicit EnhancedTone(const FAP& start);
    /// Every field as given.
    EnhancedTone(const FAP& start, const FAP& end, Duration rampTime1, Duration rampTime2,
                 int steps, int mode, int dacOption);
    /// Copies every field.
    EnhancedTone(const EnhancedTone& other);
    EnhancedTone& operator=(const EnhancedTone& other);
    ~EnhancedTone();

    /// Where the sweep starts.
    FAP& GetStart();
    const FAP& GetStart() const;
    /// Where the sweep ends.
    FAP& GetEnd();
    const FAP& GetEnd() const;
    /// The first ramp time, in seconds.
    Duration& GetRampTime1();
    const Duration& GetRampTime1() const;
    /// The second ramp time, in seconds.
    Duration& GetRampTime2();
    const Duration& GetRampTime2() const;
    /// The number of steps (the sweep takes steps + 1).
    int& GetSteps();
    const int& GetSteps() const;
    /// The sweep mode, 0 to 4 (see above).
    int& GetMode();
    const int& GetMode() const;
    /// The DAC current option, 0 to 2.
    int& GetDacOption();
    const int& GetDacOption() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
