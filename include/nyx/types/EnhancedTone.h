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
    EnhancedTone();
    explicit EnhancedTone(const FAP& start);
    EnhancedTone(const FAP& start, const FAP& end, Duration rampTime1, Duration rampTime2,
                 int steps, int mode, int dacOption);
    EnhancedTone(const EnhancedTone& other);
    EnhancedTone& operator=(const EnhancedTone& other);
    ~EnhancedTone();

    FAP& GetStart();
    const FAP& GetStart() const;
    FAP& GetEnd();
    const FAP& GetEnd() const;
    Duration& GetRampTime1();
    const Duration& GetRampTime1() const;
    Duration& GetRampTime2();
    const Duration& GetRampTime2() const;
    int& GetSteps();
    const int& GetSteps() const;
    int& GetMode();
    const int& GetMode() const;
    int& GetDacOption();
    const int& GetDacOption() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
