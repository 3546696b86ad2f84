// Physical quantities passed through the kit as small values: the unit of a number is fixed
// where it is written down, not where it is used.
#pragma once

#include <chrono>

#include "nyx/Export.h"

namespace Nyx {

/// Seconds held as one double: image and sequence-entry delays, enhanced-tone ramp times.
using Duration = std::chrono::duration<double>;

/// A frequency, held in Hz.
class NYX_API Frequency {
  public:
    Frequency(double hz = 0.0) : hz_(hz) {}
    operator double() const { return hz_; }

  protected:
    double hz_;
};

/// A frequency written and read in kHz; as a Frequency it keeps its Hz value.
class NYX_API kHz : public Frequency {
  public:
    kHz(double khz = 0.0) : Frequency(khz * 1000.0) {}
    // Without this a Frequency would reach kHz through operator double and be taken as kHz.
    kHz(const Frequency& f) : Frequency(f) {}
    operator double() const { return hz_ / 1000.0; }
};

/// A frequency written and read in MHz; as a Frequency it keeps its Hz value.
class NYX_API MHz : public Frequency {
  public:
    MHz(double mhz = 0.0) : Frequency(mhz * 1000000.0) {}
    MHz(const Frequency& f) : Frequency(f) {}
    operator double() const { return hz_ / 1000000.0; }
};

/// An amplitude from 0 to 100 %; anything outside is clamped, a NaN is kept.
class NYX_API Percent {
  public:
    Percent(double value = 0.0) : value_(value < 0.0 ? 0.0 : (value > 100.0 ? 100.0 : value)) {}
    operator double() const { return value_; }

  private:
    double value_;
};

/// A phase in degrees, stored unchanged: wrapping happens only when it becomes a phase word.
class NYX_API Degrees {
  public:
    Degrees(double degrees = 0.0) : value_(degrees) {}
    operator double() const { return value_; }

  private:
    double value_;
};

/// Frequency, amplitude and phase of one RF channel.
struct NYX_API FAP {
    FAP() = default;
    FAP(double mhz, double percent, double degrees) : freq(mhz), ampl(percent), phase(degrees) {}
    FAP(const MHz& f, const Percent& a, const Degrees& p) : freq(f), ampl(a), phase(p) {}

    /// Exact comparison of MHz, percent and degrees; a NaN anywhere makes two FAPs unequal.
    bool operator==(const FAP& other) const {
        return static_cast<double>(freq) == static_cast<double>(other.freq) &&
               static_cast<double>(ampl) == static_cast<double>(other.ampl) &&
               static_cast<double>(phase) == static_cast<double>(other.phase);
    }
    bool operator!=(const FAP& other) const { return !(*this == other); }

    MHz freq;
    Percent ampl;
    Degrees phase;
};

/// An RF channel 1 to 4, or all channels at once.
///
/// Code acting on a single channel tests IsAll first: as an int, "all" reads as channel 1.
class NYX_API RFChannel {
  public:
    static constexpr int all = 9322;

    RFChannel() = default;
    /// Throws std::invalid_argument("Invalid RF Channel Number") for anything but 1-4 and all.
    RFChannel(int channel);
    /// On an invalid number the channel becomes 1 before the exception leaves.
    RFChannel& operator=(int channel);

    /// Steps up to 4 and stays there; all channels stays all channels.
    RFChannel& operator++();
    RFChannel operator++(int);
    /// Steps down to 1 and stays there; all channels stays all channels.
    RFChannel& operator--();
    RFChannel operator--(int);

    bool IsAll() const { return channel_ == all; }
    operator int() const { return (channel_ >= 1 && channel_ <= 4) ? channel_ : 1; }

  private:
    int channel_ = all;
};

}  // namespace Nyx
