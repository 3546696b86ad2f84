// The controller's internal clock output: the console's five answers and the register values
// they become.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/messages/FunctionCodes.h"

namespace Nyx {
class NyxSystem;
}

namespace Nyx::App {

struct ClockAnswers {
    int mode = 0;      ///< 0 off, 1 during image, 2 always (negatives taken as off)
    int trigger = 0;   ///< > 0: trigger output on
    double kHz = 0.0;  ///< > 0
    int dutyPercent = 0;
    int phaseDegrees = 0;
};

struct RegisterValue {
    uint16_t reg;
    uint16_t value;
};

// Controller registers of the clock output. The speed shares the status register: its write
// selects the fast divider clock.
constexpr uint16_t kClockControl = ControllerRegister::ClockControl;
constexpr uint16_t kClockSpeed = ControllerRegister::Status;
constexpr uint16_t kClockDivider = ControllerRegister::ClockDivider;
constexpr uint16_t kClockDuty = ControllerRegister::ClockDuty;
constexpr uint16_t kClockPhase = ControllerRegister::ClockPhase;

/// The writes for the answers, in the order they go out. The speed register exists only on a
/// controller with FastTransfer, which alone runs the 100 MHz divider clock.
std::vector<RegisterValue> ClockOutputWrites(const NyxSystem& system, const ClockAnswers& answers);

}  // namespace Nyx::App
