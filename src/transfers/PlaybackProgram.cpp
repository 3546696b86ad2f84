/*
 * Turns a play configuration and its clock inputs into an ordered list of register writes, and
 * separately into the bytes of a play request. Nothing is sent and no state is kept, so equal
 * inputs give equal output. The list opens with the packed mode word, goes on with the writes that
 * the repeat, trigger and clock settings call for, and ends with the synthesiser's set-up
 * register.
 */
#include "transfers/PlaybackProgram.h"

#include <cmath>

namespace Nyx::Playback {

namespace {

namespace Register = ControllerRegister;

constexpr uint16_t kClockSourceBit = 0x4;
constexpr uint16_t kEndlessBit = 0x8;
constexpr int kExternalClockWithPolarity = 1;
constexpr int kDelayedTrigger = 0;
constexpr int kRepeatCounted = 1;
constexpr int kRepeatEndless = 2;
constexpr double kDelayUnitsPerSecond = 10000.0;

bool CarriesRepeatCount(int repeatMode) {
    return repeatMode != 0 && repeatMode != kRepeatEndless;
}

}  // namespace

bool UsesFastClock(bool fastTransfer, double clockHz) {
    return fastTransfer && clockHz >= kFastClockThresholdHz;
}

// The wide parameter takes int and uint32_t dividers unwrapped: 70000 becomes 65535, where a plain
// cast would give 4464.
uint16_t ClampDivider(long long divider) {
    if (divider < 1) return 1;
    if (divider > 0xFFFF) return 0xFFFF;
    return static_cast<uint16_t>(divider);
}

uint16_t DelayUnits(double seconds) {
    const double units = seconds * kDelayUnitsPerSecond;
    // Clamp first: converting a NaN or an out-of-range double to an integer is undefined.
    if (!(units > 0.0)) return 0;
    if (units >= 65535.0) return 0xFFFF;
    return static_cast<uint16_t>(units);
}

uint16_t ModeWord(const ImagePlayer::PlayConfiguration& config) {
    uint16_t word = 0;
    if (config.ClockSource == kExternalClockWithPolarity) word |= kClockSourceBit;
    // The trigger mode fills the low two bits; the range check keeps other values from spilling
    // into the clock-source and endless bits.
    if (config.TriggerMode >= 0 && config.TriggerMode <= 3) {
        word |= static_cast<uint16_t>(config.TriggerMode);
    }
    if (config.RepeatMode == kRepeatEndless) word |= kEndlessBit;
    if (CarriesRepeatCount(config.RepeatMode)) {
        // Only the count's low byte fits here: 300 (0x12C) adds 0x2C00, and in counted mode
        // BuildProgram writes the remaining 0x01 to RepeatHigh.
        word |= static_cast<uint16_t>((config.RepeatCount & 0xFF) << 8);
    }
    return word;
}

std::vector<RegisterWrite> BuildProgram(const ImagePlayer::PlayConfiguration& config,
                                        const ProgramInputs& inputs) {
    std::vector<RegisterWrite> out;
    auto controller = [&out](uint16_t reg, uint32_t value) {
        out.push_back({false, reg, value, 2});
    };

    controller(Register::PlaybackMode, ModeWord(config));
    if (config.RepeatMode == kRepeatCounted) {
        controller(Register::RepeatHigh, static_cast<uint32_t>((config.RepeatCount >> 8) & 0xFF));
    }
    if (config.TriggerMode == kDelayedTrigger) controller(Register::PlaybackDelay, config.Delay);
    if (config.TriggerMode == kDelayedTrigger || config.ClockSource == kExternalClockWithPolarity) {
        const uint32_t polarity = (config.PolarityA == 1 ? 1u : 0u) | (config.PolarityB == 1 ? 2u : 0u);
        controller(Register::Polarity, polarity);
    }

    const bool fast = UsesFastClock(inputs.fastTransfer, inputs.clockHz);
    // Zero is written for a slow clock too, so the register states the choice either way.
    if (inputs.fastTransfer) controller(Register::Status, fast ? Status::FastClock : 0);

    if (config.ClockSource != 0) {
        // Without FastTransfer, an external clock's divider goes to the same register as the
        // internal one.
        controller(inputs.fastTransfer ? Register::ExternalDivider : Register::ClockDivider,
                   ClampDivider(inputs.externalDivider));
    } else {
        controller(Register::ClockDivider, ClampDivider(inputs.clockDivider));
    }

    out.push_back({true, SynthesiserRegister::PlaybackSetup, kPlaybackSetupValue, 4});
    return out;
}

std::vector<uint8_t> PlayRequestPayload(const std::array<uint8_t, 16>& uuid,
                                        const ImagePlayer::PlayConfiguration& config,
                                        int firmwareMajor) {
    std::vector<uint8_t> payload(uuid.begin(), uuid.end());
    // Unsigned, so the shifts below are plain bit moves. The count goes low byte first: 300 is
    // sent as 2C 01 00 when three bytes are used.
    const auto count = static_cast<uint32_t>(config.RepeatCount);
    payload.push_back(static_cast<uint8_t>(count & 0xFF));
    // Firmware from major version 2 on counts repeats in 24 bits.
    if (firmwareMajor > 1) {
        payload.push_back(static_cast<uint8_t>((count >> 8) & 0xFF));
        payload.push_back(static_cast<uint8_t>((count >> 16) & 0xFF));
    }
    payload.push_back(static_cast<uint8_t>(static_cast<uint32_t>(config.RepeatMode) & 0xFF));
    return payload;
}

}  // namespace Nyx::Playback
