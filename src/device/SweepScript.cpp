#include "device/SweepScript.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "nyx/connection/NyxSystem.h"
#include "nyx/types/Conversions.h"

namespace Nyx {

namespace {

using R = DDSScriptRegister;

// Most significant byte first, as the DDS takes its registers.
std::deque<uint8_t> BigEndian(uint32_t v, int bytes) {
    std::deque<uint8_t> out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
    return out;
}

struct Ramp {
    uint8_t rate;
    uint32_t delta;
};

// One ramp of the sweep: the DDS steps every `rate` sync-clock cycles, so `rate` is spread over
// the ramp time and the steps, and the delta is what each of the resulting steps adds. The
// arithmetic stays in double until each value is held to its range, so a zero, negative, NaN or
// huge ramp time or a step count of -1 gives a defined word.
Ramp MakeRamp(double seconds, int steps, double syncMHz, double sysMHz, int mode, const FAP& start,
              const FAP& end) {
    const double cycles = seconds * 1000000.0 * syncMHz;
    double rate = cycles / (static_cast<double>(steps) + 1.0);
    if (!(rate >= 1.0)) rate = 1.0;  // NaN too
    rate = std::min(std::trunc(rate), 255.0);
    double count = std::trunc(cycles / rate);
    count = std::isnan(count) ? 0.0 : std::min(std::max(count, 0.0), 2147483646.0);
    count += 1.0;

    double delta;
    if (mode == 1 || mode == 2) {
        const double dF = (static_cast<double>(end.freq) - static_cast<double>(start.freq)) / count;
        delta = std::floor(4294967296.0 * dF / sysMHz - 0.5);
    } else {
        const double dP = (static_cast<double>(end.phase) - static_cast<double>(start.phase)) / count;
        delta = std::floor(16384.0 * dP / 360.0 - 0.5);
    }
    int64_t d = 0;
    if (!std::isnan(delta))
        d = static_cast<int64_t>(std::min(std::max(delta, -9223372036854775808.0), 9223372036854774784.0));
    if (d == 0) d = 1;
    return {static_cast<uint8_t>(rate), static_cast<uint32_t>(static_cast<uint64_t>(d) & 0xFFFFFFFFu)};
}

}  // namespace

bool BuildSweepScript(const NyxSystem& system, DDSScript& script, const EnhancedTone& tone,
                      const RFChannel& channel) {
    const int mode = tone.GetMode();
    if (mode < 0 || mode > 4 || channel.IsAll()) return false;
    const NyxSynthesiser& synth = system.GetSynthesiser();
    const NyxSynthesiser::Capabilities caps = synth.GetCapabilities();
    const int ch = static_cast<int>(channel);

    // The DDS channel bits: the other models wire channels 1/2 and 3/4 the other way round.
    static constexpr uint8_t kCsrNyx4[4] = {0x16, 0x26, 0x46, 0x86};
    static constexpr uint8_t kCsrOther[4] = {0x26, 0x16, 0x86, 0x46};
    const uint8_t csr = (synth.GetModel() == "Nyx4" ? kCsrNyx4 : kCsrOther)[ch - 1];

    static constexpr uint8_t kCfr[5][3] = {
        {0x00, 0x00, 0x08}, {0x80, 0x40, 0x00}, {0x80, 0xC0, 0x00}, {0xC0, 0x40, 0x00}, {0xC0, 0xC0, 0x00}};
    static constexpr uint8_t kDac[3] = {0x03, 0x01, 0x02};
    uint8_t cfr1 = kCfr[mode][1];
    const int dac = tone.GetDacOption();
    if (dac >= 0 && dac <= 2) cfr1 = static_cast<uint8_t>(cfr1 | kDac[dac]);

    const FAP& start = tone.GetStart();
    const FAP& end = tone.GetEnd();
    uint32_t acr = AmplitudeToDDSWord(system, start.ampl) & 0xFFFF;
    if (mode == 0) acr |= 0x1000;  // manual amplitude: the sweep does not touch it

    script.emplace_back(R::CSR, std::initializer_list<uint8_t>{csr});
    script.emplace_back(R::CFR, std::initializer_list<uint8_t>{kCfr[mode][0], cfr1, kCfr[mode][2]});
    script.emplace_back(R::CFTW0, BigEndian(FrequencyToDDSWord(system, start.freq), 4));
    script.emplace_back(R::CPOW0, BigEndian(PhaseToDDSWord(system, start.phase), 2));
    script.emplace_back(R::ACR, BigEndian(acr, 3));
    if (mode == 0) return true;

    const double sync = static_cast<double>(caps.SyncClock);
    const double sys = static_cast<double>(caps.SysClock);
    const Ramp rising = MakeRamp(tone.GetRampTime1().count(), tone.GetSteps(), sync, sys, mode, start, end);
    const Ramp falling = MakeRamp(tone.GetRampTime2().count(), tone.GetSteps(), sync, sys, mode, start, end);
    const uint32_t endWord = mode <= 2 ? FrequencyToDDSWord(system, end.freq)
                                       : PhaseToDDSSweepWord(system, end.phase);
    script.emplace_back(R::LSRR, std::initializer_list<uint8_t>{falling.rate, rising.rate});
    script.emplace_back(R::RDW, BigEndian(rising.delta, 4));
    script.emplace_back(R::FDW, BigEndian(falling.delta, 4));
    script.emplace_back(R::CW1, BigEndian(endWord, 4));
    return true;
}

}  // namespace Nyx
