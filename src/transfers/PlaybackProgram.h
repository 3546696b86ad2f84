// The register writes that prepare the controller for one image playback, and the arithmetic
// behind them. Pure: the player sends what this computes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "nyx/messages/FunctionCodes.h"
#include "nyx/transfers/ImagePlayer.h"

namespace Nyx::Playback {

/// The value the synthesiser's playback set-up register takes before every playback.
constexpr uint32_t kPlaybackSetupValue = 0x80000fffu;

/// Values of the controller's playback command register.
namespace Command {
constexpr uint16_t ForceStop = 1;
constexpr uint16_t GracefulStop = 2;
constexpr uint16_t Start = 4;
constexpr uint16_t StartAlternate = 8;
}  // namespace Command

/// Bits of the controller's status register.
namespace Status {
constexpr uint16_t Playing = 0x1;
constexpr uint16_t Downloading = 0x2;
/// Written (not read) on FastTransfer controllers: the 100 MHz image clock.
constexpr uint16_t FastClock = 0x8;
}  // namespace Status

/// Image clocks from this rate up run from the 100 MHz base on a FastTransfer controller.
constexpr double kFastClockThresholdHz = 5000.0;

/// One register write of the program.
struct RegisterWrite {
    bool synthesiser = false;  ///< else a controller register
    uint16_t reg = 0;
    uint32_t value = 0;
    uint16_t bytes = 2;  ///< 2 or 4
    bool operator==(const RegisterWrite& o) const {
        return synthesiser == o.synthesiser && reg == o.reg && value == o.value &&
               bytes == o.bytes;
    }
};

/// What the program depends on besides the configuration.
struct ProgramInputs {
    bool fastTransfer = false;
    double clockHz = 0.0;
    int externalDivider = 1;
    /// The internal-clock divider as the clock conversion gave it (unclamped).
    uint32_t clockDivider = 0;
};

/// The 100 MHz image clock applies: a FastTransfer controller and a rate of 5000 Hz or more.
bool UsesFastClock(bool fastTransfer, double clockHz);

/// A divider as the controller's 16-bit divider registers can hold it: 1 to 65535.
uint16_t ClampDivider(long long divider);

/// A delay in seconds as 100-microsecond units, truncated toward zero and limited to 0..65535
/// before it becomes an integer (a NaN gives 0).
uint16_t DelayUnits(double seconds);

/// The mode register: external clock input, trigger mode, endless repeat, low repeat count.
uint16_t ModeWord(const ImagePlayer::PlayConfiguration& config);

/// The register writes in the order they are sent.
std::vector<RegisterWrite> BuildProgram(const ImagePlayer::PlayConfiguration& config,
                                        const ProgramInputs& inputs);

/// Payload of the FastTransfer play request: the UUID, the repeat count (one byte, or three
/// when the firmware's major version is above 1) and the repeat mode's low byte.
std::vector<uint8_t> PlayRequestPayload(const std::array<uint8_t, 16>& uuid,
                                        const ImagePlayer::PlayConfiguration& config,
                                        int firmwareMajor);

}  // namespace Nyx::Playback
