#pragma once
// Image playback as the controller runs it, on the unit's clock:
//
// - controller register 53 is the command: 4 or 8 start playing, 1 stops at once, 2 stops at
//   the end of the pass that is playing;
// - bit 0 of the status register 54 is the controller's own: set while an image plays, cleared
//   at the end; the host's writes to 54 change only the other bits;
// - the progress counters, register 55 (16-bit) and 66 (32-bit), count the points played since
//   the start, one point per period of the image clock;
// - function code 22 (write, ADDR 0) names the image a FastTransfer controller plays, by UUID
//   with the repeat count and mode; an image its table does not hold is refused. ADDR 2
//   abandons it (part of a forced stop);
// - at every end of playback the unit raises interrupt type 0, when bit 0 of the interrupt mask
//   is set at that moment.
//
// The image clock: a divider of 1 MHz, or of 100 MHz on a FastTransfer controller whose status
// register has the fast-clock bit (8); the divider is register 49, or register 69 when an
// external clock was chosen on a FastTransfer controller (taken as 1 MHz here). A controller
// without FastTransfer plays its single image (register 48 + 1 points) with the repeat count of
// registers 51 (bits 8-15) and 70, endlessly when bit 3 of register 51 is set.
//
// Installed on demand, as the built-in behaviour of function codes 17 and 22.

#include <cstdint>
#include <memory>
#include <optional>

#include "unitsim/Codec.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Timeline.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace PlaybackRegs {
constexpr uint16_t Length = 48;
constexpr uint16_t ClockDivider = 49;
constexpr uint16_t Mode = 51;
constexpr uint16_t Command = 53;
constexpr uint16_t Status = 54;
constexpr uint16_t Progress = 55;
constexpr uint16_t FastProgress = 66;
constexpr uint16_t ExternalDivider = 69;
constexpr uint16_t RepeatHigh = 70;
constexpr int PlayFc = 22;
constexpr uint16_t EndedInterrupt = 0;
}  // namespace PlaybackRegs

class PlaybackModel {
  public:
    // Installs the model on the unit, which must outlive it.
    explicit PlaybackModel(Unit& unit);
    // Restores the plain register store; a playback in progress is forgotten.
    ~PlaybackModel();
    PlaybackModel(const PlaybackModel&) = delete;
    PlaybackModel& operator=(const PlaybackModel&) = delete;

    bool Playing() const;
    // Playbacks started so far.
    int Starts() const;
    // The image the last play request named (FastTransfer).
    std::optional<Uuid> Selected() const;
    // Length of one point and the unit time the current playback ends (none when endless or
    // idle), as the unit worked them out at the start.
    UnitTime PointPeriod() const;
    std::optional<UnitTime> EndsAt() const;

    // A controller whose playback waits for its trigger: from now on a start command arms the
    // playback, which begins only at Trigger; meanwhile the status shows it idle and a stop
    // command disarms it.
    void AwaitTrigger(bool await);
    void Trigger();
    bool Armed() const;

    // Starts playing as if the host had commanded it (a controller found busy).
    void Begin();
    // Ends the playback now, as at the end of the image, with its interrupt.
    void End();

  private:
    struct State;
    Unit& unit_;
    std::shared_ptr<State> state_;
};

}  // namespace Nyx::Sim
