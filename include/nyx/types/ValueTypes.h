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
    /// Implicit from a number of Hz.
    Frequency(double hz = 0.0) : hz_(hz) {}
    /// The frequency in Hz.
    operator double() const { return hz_; }

  protected:
    /// The frequency in Hz, whatever the derived unit.
    double hz_;
};

/// A frequency written and read in kHz; as a Frequency it keeps its Hz value.
class NYX_API kHz : public Frequency {
  public:
    /// Implicit from a number of kHz.
    kHz(double khz = 0.0) : Frequency(khz * 1000.0) {}
    /// The same frequency, whatever unit it was written in. (Without this a Frequency would
    /// reach kHz through operator double and be taken as kHz.)
    kHz(const Frequency& f) : Frequency(f) {}
    /// The frequency in kHz.
    operator double() const { return hz_ / 1000.0; }
};

/// A frequency written and read in MHz; as a Frequency it keeps its Hz value.
class NYX_API MHz : public Frequency {
  public:
    /// Implicit from a number of MHz.
    MHz(double mhz = 0.0) : Frequency(mhz * 1000000.0) {}
    /// The same frequency, whatever unit it was written in.
    MHz(const Frequency& f) : Frequency(f) {}
    /// The frequency in MHz.
    operator double() const { return hz_ / 1000000.0; }
};

/// An amplitude from 0 to 100 %; anything outside is clamped, a NaN is kept.
class NYX_API Percent {
  public:
    /// Implicit from a number of percent, clamped to 0..100.
    Percent(double value = 0.0) : value_(value < 0.0 ? 0.0 : (value > 100.0 ? 100.0 : value)) {}
    /// The amplitude in percent.
    operator double() const { return value_; }

  private:
    double value_;
};

/// A phase in degrees, stored unchanged: wrapping happens only when it becomes a phase word.
class NYX_API Degrees {
  public:
    /// Implicit from a number of degrees.
    Degrees(double degrees = 0.0) : value_(degrees) {}
    /// The phase in degrees.
    operator double() const { return value_; }

  private:
    double value_;
};

/// Frequency, amplitude and phase of one RF channel.
struct NYX_API FAP {
    /// 0 MHz, 0 %, 0 degrees.
    FAP() = default;
    /// From MHz, percent (clamped to 0..100) and degrees.
    FAP(double mhz, double percent, double degrees) : freq(mhz), ampl(percent), phase(degrees) {}
    /// From the three values.
    FAP(const MHz& f, const Percent& a, const Degrees& p) : freq(f), ampl(a), phase(p) {}

    /// Exact comparison of MHz, percent and degrees; a NaN anywhere makes two FAPs unequal.
    bool operator==(const FAP& other) const {
        return static_cast<double>(freq) == static_cast<double>(other.freq) &&
               static_cast<double>(ampl) == static_cast<double>(other.ampl) &&
               static_cast<double>(phase) == static_cast<double>(other.phase);
    }
    /// Not `==`.
    bool operator!=(const FAP& other) const { return !(*this == other); }

    /// Frequency.
    MHz freq;
    /// Amplitude.
    Percent ampl;
    /// Phase.
    Degrees phase;
};

/// An RF channel 1 to 4, or all channels at once.
///
/// Code acting on a single channel tests IsAll first: as an int, "all" reads as channel 1.
class NYX_API RFChannel {
  public:
    /// The number that stands for all channels.
    static constexpr int all = 9322;

    /// All channels.
    RFChannel() = default;
    /// Throws std::invalid_argument("Invalid RF Channel Number") for anything but 1-4 and all.
    RFChannel(int channel);
    /// On an invalid number the channel becomes 1 before the exception leaves.
    RFChannel& operator=(int channel);

    /// Steps up to 4 and stays there; all channels stays all channels.
    RFChannel& operator++();
    /// As prefix ++, returning the channel as it was.
    RFChannel operator++(int);
    /// Steps down to 1 and stays there; all channels stays all channels.
    RFChannel& operator--();
    /// As prefix --, returning the channel as it was.
    RFChannel operator--(int);

    /// Whether this stands for all channels.
    bool IsAll() const { return channel_ == all; }
    /// The channel number 1 to 4; all channels reads as 1.
    operator int() const { return (channel_ >= 1 && channel_ <= 4) ? channel_ : 1; }

  private:
    int channel_ = all;
};

}  // namespace Nyx
