/*
 * Packs a startup configuration into 16-bit words and then lays those words out as bytes; nothing
 * is sent from here. StartupBlockWords does the packing, with small helpers turning percentages,
 * selectors and modes into bit fields that it shifts into place. Selector and mode values without
 * a code become 0. StartupBlockBytes takes the finished words and knows nothing of their meaning.
 */
#include "device/StartupBlock.h"

#include <cmath>

#include "nyx/types/Conversions.h"

namespace Nyx {

namespace {

// floor(p × 255 / 100) of a share; a NaN share is 0.
uint16_t ByteShare(double percent) {
    // Converting NaN to an integer is undefined in C++, so it is caught first.
    if (std::isnan(percent)) return 0;
    return static_cast<uint16_t>(std::floor(percent * 255.0 / 100.0));
}

uint16_t Bit(bool on, int bit) {
    return on ? static_cast<uint16_t>(1u << bit) : 0;
}

uint16_t SelectorACode(int s) {
    return s >= 16 && s <= 19 ? static_cast<uint16_t>(s - 12) : 0;
}

uint16_t SelectorBCode(int s) {
    if (s >= 1 && s <= 3) return static_cast<uint16_t>(s);
    if (s == 20 || s == 21) return static_cast<uint16_t>(s - 16);
    return 0;
}

// The table starts at selector 4: 4 gives 4, 8 gives 0, 12 gives 8 and 21 gives 17.
uint16_t SelectorCCode(int s) {
    static constexpr uint16_t codes[] = {4, 5, 6, 7, 0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    return s >= 4 && s <= 21 ? codes[s - 4] : 0;
}

uint16_t Word6ModeBits(int mode) {
    switch (mode) {
        case 0:
            return 0b001;
        case 1:
            return 0b011;
        case 2:
            return 0b101;
        default:
            return 0;
    }
}

}  // namespace

// 250 MHz is 250000 kHz, giving 12500 steps. The limit is tested before narrowing, so large values
// stop at max.
uint16_t TwentyKhzSteps(double khz, uint16_t max) {
    if (std::isnan(khz) || khz <= 0.0) return 0;
    const double steps = std::floor(khz) / 20.0;
    // Divided first: narrowing the kHz to 16 bits before would wrap 250 MHz into 53 MHz.
    return steps >= max ? max : static_cast<uint16_t>(steps);
}

std::array<uint16_t, kStartupWords> StartupBlockWords(const NyxSystem& system, uint16_t magic,
                                                      const SystemFunc::StartupConfiguration& c) {
    std::array<uint16_t, kStartupWords> w{};
    w[0] = magic;
    // Inverted scale: 100 % gives 0 and 0 % gives 255, as does NaN. Flooring follows the
    // subtraction, so 25 % gives 191, where 255 - ByteShare would give 192.
    const uint16_t ddsPower = std::isnan(static_cast<double>(c.DDSPower))
                                  ? 255
                                  : static_cast<uint16_t>(std::floor(
                                        255.0 - static_cast<double>(c.DDSPower) * 255.0 / 100.0));
    w[1] = static_cast<uint16_t>((ddsPower & 0xFF) | (ByteShare(c.AmplitudeA) & 0xFF) << 8);
    w[2] = static_cast<uint16_t>(ByteShare(c.AmplitudeB) & 0xFF);
    // The 0x3FFF limit keeps the steps in 14 bits, clear of the range in the top two.
    w[3] = static_cast<uint16_t>(TwentyKhzSteps(static_cast<double>(c.Frequency), 0x3FFF) |
                                 (c.FrequencyRange & 3u) << 14);
    w[4] = c.PhaseAccumulatorClear ? 1 : 0;
    // Bits 7, 10 and 11 are set when their fields are false.
    w[5] = static_cast<uint16_t>(
        Bit(c.ControlBit0, 6) | Bit(!c.ControlBit1, 7) |
        (c.AmplitudeSource >= 0 && c.AmplitudeSource <= 3 ? c.AmplitudeSource << 8 : 0) |
        Bit(!c.ControlBit4, 10) | Bit(!c.ControlBit5, 11));
    w[6] = static_cast<uint16_t>(c.Word6Value | Word6ModeBits(c.Word6Mode) << 8 |
                                 Bit(c.Word6Flag == 1, 11));
    // Word 11 is assigned next, so there is room for four phases.
    for (std::size_t i = 0; i < c.Phase.size(); ++i)
        w[7 + i] = static_cast<uint16_t>(PhaseToWord(system, c.Phase[i]));
    w[11] = static_cast<uint16_t>(Bit(c.Word11Bit0, 0) | Bit(c.Word11Bit1 != 1, 1) |
                                  Bit(c.Word11Bit2 != 1, 2) | Bit(c.Word11Bit3 == 1, 3) |
                                  Bit(c.Word11Bit4, 4));
    w[12] = static_cast<uint16_t>((c.Nibble0 & 0xF) | (c.Nibble1 & 0xF) << 4 |
                                  (c.Nibble2 & 0xF) << 8);
    w[13] = c.Word13Value;
    w[14] = static_cast<uint16_t>(
        (c.Register18Enable ? (c.Register18Duration / 10) & 0x3FF : 0) | Bit(c.Word14Flag == 1, 11));
    // Selectors 16, 20 and 12 give codes 4, 4 and 8, packed as 0x4480.
    w[15] = static_cast<uint16_t>(SelectorACode(c.SelectorA) << 5 | SelectorBCode(c.SelectorB) << 8 |
                                  SelectorCCode(c.SelectorC) << 11);
    return w;
}

std::vector<uint8_t> StartupBlockBytes(const std::array<uint16_t, kStartupWords>& words) {
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * words.size());
    // Low byte first on any host: 0x1234 becomes 0x34, 0x12.
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

}  // namespace Nyx
