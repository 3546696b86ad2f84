// Playback of one image stored in the controller's memory.
#pragma once

#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class IEventHandler;
class Image;
class ImageTableEntry;
class NyxSystem;

/// Event numbers of an image player; each is raised with the parameter shown, in the int form
/// of `IEventHandler::EventAction`.
///
/// The sender differs: `PlaybackStarted` carries the `ImagePlayer` itself, while `Progress` and
/// `PlaybackFinished` carry the player's internal implementation object, an opaque pointer that
/// is the same for every event of one player, differs between players, and is never the
/// player's address (nor anything a caller can obtain from the player). A handler that compares
/// the sender with its player therefore matches `PlaybackStarted` only. A handler subscribed to
/// one player hears that player's events alone; to serve several players, subscribe one
/// handler object per player that knows its player, rather than telling them apart by sender.
namespace ImagePlayerEvent {
enum Event : int {
    /// int: the controller's progress counter, as it gave it (sender: the player's internal
    /// object)
    Progress = 0,
    PlaybackStarted = 1,   ///< int 0; raised by Play on the caller's thread (sender: the player)
    /// int: once for every playback that ends: 0 when the controller reported the end; -1
    /// when the connection closed or failed first (opened again since or not), so the end was
    /// not seen (the controller may still be playing). Sender: the player's internal object.
    PlaybackFinished = 2,
};
}  // namespace ImagePlayerEvent

/// Plays back one image that is already stored in the controller: checks that the controller
/// is free, programs its playback registers from the play configuration and the image's clock,
/// starts playback, asks for progress and stops it. The image is named by its UUID: a
/// FastTransfer controller looks it up in its image table, any other controller must hold
/// exactly that image.
///
/// The end of playback is found by the controller's playback-ended interrupt where the
/// connection carries interrupts, the controller's firmware raises it and the unit took its
/// interrupt-mask bit (a `PlaybackFinished` handler of this unit asked for it, and the request
/// was neither refused, flagged nor left unanswered), and otherwise by polling the controller's
/// status at least 250 ms apart. Beside the interrupt the status is
/// still read every few seconds, so that one lost interrupt does not leave the player playing
/// for good: a playback that a read has shown under way ends there on the first idle read (one
/// that may still wait for its trigger is left to the interrupt). The end is reported once, by
/// whichever sees it first, and the player counts as idle before `PlaybackFinished` is raised.
///
/// Threads. `Progress` and `PlaybackFinished` come on the player's own event thread, never on
/// the connection's, one at a time and in the order found; progress values that come while a
/// handler still runs merge into the latest, an end is never dropped. `PlaybackStarted` comes
/// on the thread that called `Play`, before `Play` returns; it does not wait for a handler on
/// the event thread, nor that one for it, so a handler of `PlaybackStarted` may run beside one
/// of `Progress`, or of the previous playback's `PlaybackFinished` (a handler of both guards
/// what it shares). Each playback's events still come
/// in order: its `PlaybackFinished` only once its `PlaybackStarted` has returned (an end found
/// meanwhile is queued then, by `Play`), and no `Progress` after its `PlaybackFinished` (a
/// progress reply that comes once its playback has ended is dropped).
///
/// One playback at a time: from the moment `Play` begins until the raise of that playback's
/// `PlaybackFinished` begins the player is busy, and another `Play` (on any thread, from `PlaybackStarted` too) returns
/// false with one log line. Every `Play` that returns true is followed by exactly one
/// `PlaybackFinished`. `Play` called on the connection's sender, receiver or parser thread (from
/// a handler of the connection's message events) returns false before it sends anything, logging
/// that it was "called from one of the connection's own threads".
///
/// Any handler, on either thread, may call the kit, blocking calls included, may `Play` again
/// at once from `PlaybackFinished` (the player is idle before that end is raised), may
/// subscribe and unsubscribe on this player, and may destroy the player: it then raises nothing
/// more, `Play` returns true at once when it is destroyed during its `PlaybackStarted` (from
/// that handler, or from a `Progress` handler on the event thread meanwhile), and the event
/// thread ends once its handler returns; no thread of the player is joined from itself or left
/// running. No other call of the player may be under way on another thread when it is
/// destroyed.
///
/// A handler is never called after `Unsubscribe` has returned, unless `Unsubscribe` was called
/// from that handler itself. `Unsubscribe` and the destructor wait for calls of the handlers
/// concerned that are under way on another thread (never for one on their own thread), so a
/// handler must not wait for the thread that unsubscribes it or destroys its player, and a
/// handler must not unsubscribe itself from two calls at once on the two threads (a
/// `PlaybackStarted` and a `Progress` handler each removing the other, or the same handler
/// subscribed to both removing itself from both): each would wait for the other for good.
///
/// The system is borrowed and must outlive the player. What the player needs of the system's
/// descriptions (validity, firmware version, capabilities) is read once, at construction.
class NYX_API ImagePlayer {
  public:
    /// How the controller clocks, triggers and repeats the playback.
    struct PlayConfiguration {
        /// 0: the controller's internal oscillator, its divider set from the player's clock
        /// frequency. Any other value: the player's external divider is written instead. Only 1
        /// also sets the external-clock bit (bit 2) of the controller's playback mode register
        /// and writes the polarity register (`PolarityA`, `PolarityB`); 2 and up leave that bit
        /// clear.
        int ClockSource = 0;
        /// Written as it is to bits 0-1 of the controller's playback mode register; what modes 1
        /// to 3 do is the controller's. 0 is the delayed trigger: the player also writes `Delay`
        /// and the polarity register. A value outside 0 to 3 writes 0 to those bits, which the
        /// controller reads as mode 0, yet writes neither `Delay` nor (unless `ClockSource` is
        /// 1) the polarity register.
        int TriggerMode = 3;
        /// 0: once; 1: `RepeatCount` times (16-bit count); 2: endlessly; others: `RepeatCount`
        /// times with an 8-bit count.
        int RepeatMode = 0;
        /// The number of repeats, for the `RepeatMode`s that take a count.
        int RepeatCount = 0;
        /// 1 sets bit 0 (A) or bit 1 (B) of the controller's polarity register; any other value
        /// leaves it clear.
        int PolarityA = 0;
        int PolarityB = 0;
        /// Trigger delay in units of 100 microseconds, used with `TriggerMode` 0.
        uint16_t Delay = 0;

        /// Internal clock, trigger mode 3, played once.
        PlayConfiguration() = default;
        /// The defaults with the given `RepeatMode`.
        explicit PlayConfiguration(int repeatMode) : RepeatMode(repeatMode) {}
    };

    /// UUID, point count, internal clock frequency and external divider from the image as it is
    /// now; later changes of the image do not reach the player.
    ImagePlayer(NyxSystem& system, const Image& image);
    /// As above, with the given play configuration.
    ImagePlayer(NyxSystem& system, const Image& image, const PlayConfiguration& config);
    /// An image of the controller's table, clocked internally at the given frequency (external
    /// divider 1).
    ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, const Frequency& clock);
    /// An image of the controller's table, clocked externally through the given divider
    /// (internal clock 1 kHz).
    ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, int externalDivider);
    /// As the two forms above, with the given play configuration.
    ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, const PlayConfiguration& config,
                const Frequency& clock);
    ImagePlayer(NyxSystem& system, const ImageTableEntry& entry, const PlayConfiguration& config,
                int externalDivider);
    /// Stops the monitor thread and leaves the connection; no handler of this player is called
    /// once it returns. Playback on the controller goes on. May be called from any handler of
    /// this player (see the thread notes).
    ~ImagePlayer();
    ImagePlayer(const ImagePlayer&) = delete;
    ImagePlayer& operator=(const ImagePlayer&) = delete;

    /// Starts playback. A normal start takes start mode 0: any mode but 1 writes the start command
    /// 4 to the controller's playback command register; mode 1 writes the alternative start command
    /// 8, how that start differs is the controller firmware's, and the player treats both alike
    /// afterwards. False, with one error line logged, when the system is not connected, this player
    /// is busy (see the thread notes), the controller is busy or holds another image, a request
    /// cannot be sent, the unit refuses, flags or does not answer one of the programming writes or
    /// the start command, or it is called on one of the connection's own threads; raises
    /// `PlaybackStarted` on success. Play waits for the unit's answer to each programming write
    /// (mode, repeat count, delay, polarity, clock, the synthesiser's playback set-up, the image
    /// length) before it writes the next, and for the answer to the start command: after the first
    /// that fails nothing more is sent (no start command), a false start raises nothing, and the
    /// player is idle again when Play returns.
    bool Play(int startMode);
    /// Asks for the progress counter while this player's playback is under way. True once the
    /// read is queued: the reply is not waited for, and its value arrives as a `Progress` event
    /// (values that come while a handler runs merge into the latest; one that comes after the
    /// playback ended is dropped). False, with nothing sent and one line logged: a warning when
    /// no playback of this player is under way (so a program may poll on a timer between
    /// playbacks without errors in its log); an error otherwise: the controller was not
    /// identified, the connection is open to another unit, or the read cannot be queued (the
    /// connection is closed). A read whose reply gives no value (refused, flagged, corrupted or
    /// not come) raises no event; one error line says so.
    bool RequestProgress();
    /// 1: stops at once; anything else: stops at the end of the current pass. True when the stop
    /// request (and, for 1 on a FastTransfer controller, the two requests that end its memory
    /// transfers) was queued for sending: the reply is not waited for, so true does not mean
    /// that the controller took it. False, with one error line logged, without a valid
    /// controller and synthesiser, or when a request could not be queued. The player still counts as playing until the controller
    /// reports the end.
    bool Stop(int stopMode = 0);
    /// Programs a delayed trigger: `TriggerMode` 0 with the delay in 100-microsecond units,
    /// limited to 0..65535 (a NaN gives 0).
    void SetDelay(const Duration& delay);

    /// Adds or removes a handler of an `ImagePlayerEvent`. While any handler of this system's
    /// unit listens for `PlaybackFinished`, the controller's playback-ended interrupt stays
    /// enabled. A system whose unit is not the one its connection has open writes nothing to
    /// the open unit: its handlers' claim is written when its unit is opened, and the open
    /// unit's reports do not reach its players.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    PlayConfiguration config_;
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
