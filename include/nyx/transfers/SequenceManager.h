// The controller's sequence queue and sequence playback.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nyx/Export.h"

namespace Nyx {

class IEventHandler;
class ImageSequence;
class NyxSystem;

/// Event numbers of a sequence manager. The events of playback (0-3) are raised on the manager's
/// own event thread, in the order the controller reported them; `SequenceRecord` on the thread
/// that called `ReadSequenceRecord`, before it returns. `SequenceStart` and `SequenceRecord` come in the
/// int-and-bytes form of `IEventHandler::EventAction`, the others in the int form.
namespace SequenceEvent {
enum Event : int {
    SequenceStart = 0,  ///< int 0 and bytes: the controller's report bytes
    /// int: the first 16-bit word (low byte first) of the controller's end report, 0 when the
    /// report carries fewer than 2 bytes; 0 also for an end of playback that no interrupt
    /// reported (the controller's status showed it); -1 when the connection went before the
    /// end was seen (opened again since or not: the end interrupt that playback sends later is
    /// not another end). A report of 4 payload bytes or more reaches the manager in a form of
    /// the connection's interrupt event that it does not read, for this event as for the next
    /// two.
    SequenceFinished = 1,
    SequenceError = 2,  ///< int: the first 16-bit word of the controller's error report
    /// int: the first 16-bit word (low byte first) of the controller's tone-entry report, 0
    /// when it carries fewer than 2 bytes; what the word counts is the controller's.
    ToneEntry = 3,
    SequenceRecord = 4,  ///< int and bytes: the record's 32-bit value, and its 16 UUID bytes
};
}  // namespace SequenceEvent

/// Reads and edits the controller's sequence queue and starts, stops, pauses and resumes the
/// playback of the sequences stored in it (see `SequenceDownload`). Sequences are named by
/// their UUID. The queue, the sequence playing and the paused state live in the controller.
///
/// A handler subscribed to an interrupt event keeps that interrupt enabled in the controller
/// for as long as any handler of this system's unit needs it. A system whose unit is not the one
/// its connection has open writes nothing to the open unit: its handlers' claims are written
/// when its unit is opened, and the open unit's reports do not reach its managers. From a
/// successful `StartQueue` until the end of playback the controller's status is also read every
/// few seconds (every 250 ms where the end interrupt cannot come: the connection carries no
/// interrupts, or the unit did not take its mask bit; not while paused), so that an end whose
/// interrupt never arrives is still reported: once the status has
/// shown this playback under way (a controller need not show it; one that does not is left to
/// its interrupts), two idle reads in a row end it. Each end is reported once, by whichever of
/// the interrupt and the status tells first; an end interrupt that comes after the status told
/// that end is not reported again. What the manager needs of the system's descriptions is read
/// once, at construction; the system is borrowed and must outlive the manager.
///
/// Threads. The playback events come on the manager's own event thread, never on the
/// connection's, one at a time and in order. Where the handlers fall far behind the controller
/// (tens of thousands of reports waiting), tone entries are dropped, with one warning per run of
/// drops; starts, ends and errors never are. Each sequence of a queue is a playback of its own:
/// its start, its tone entries, its end, in the unit's order, for every manager of the unit,
/// whether it started the queue or only listens. Nothing of a playback comes after its end: tone
/// entries and errors the unit reports after an end and before the next playback begins (its
/// start report, or a `StartQueue`) are dropped, the errors with a warning. Where the unit sends
/// no start reports (no handler of this unit listens for `SequenceStart`), what the unit reports
/// after an end report is the next sequence's and is raised; after an end the status told, the
/// ended playback's late reports are dropped up to its own end report. `SequenceRecord` comes
/// on the caller's thread and waits for no handler on the event thread, nor that one for it, so
/// the two may run side by side (a handler of both guards what it shares); a `SequenceFinished`
/// found while `SequenceRecord` is being raised comes once that raise has returned, and the
/// events found after it follow it.
///
/// One playback at a time: from the moment `StartQueue` begins until the end of the playback it
/// started has been told (`SequenceFinished` or `SequenceError`), another `StartQueue` returns
/// false with one log line. A playback counts only while its end can be told, that is while the
/// connection carries interrupts, a handler of this unit keeps the end interrupt enabled and the
/// unit took its mask bit (the request neither refused, flagged nor left unanswered): without
/// that, the end of a queue may never be reported, and later starts are not refused for it.
/// `StartQueue` called on the connection's sender, receiver or parser thread returns false before
/// it sends anything, logging that it was "called from one of the connection's own threads".
///
/// Any handler, on either thread, may call the kit, blocking calls included (`StartQueue` from a
/// `SequenceFinished` handler starts the next queue: the manager is idle before that end is
/// raised), may subscribe and unsubscribe on this manager, and may destroy the manager: the
/// manager then raises nothing more, `ReadSequenceRecord` returns at once when it is destroyed
/// from `SequenceRecord`, and the event thread ends once the handler returns; no thread of the
/// manager is joined from itself or left running. No other call of the manager may be under way
/// on another thread when it is destroyed. Events still waiting when the destructor begins are
/// dropped.
///
/// A handler is never called after `Unsubscribe` has returned, unless `Unsubscribe` was called
/// from that handler itself. `Unsubscribe` and the destructor wait for calls of the handlers
/// concerned that are under way on another thread (never for one on their own thread), so a
/// handler must not wait for the thread that unsubscribes it or destroys its manager, and a
/// handler must not unsubscribe itself from two calls at once on the two threads (a
/// `SequenceRecord` and a playback-event handler each removing the other, or the same handler
/// subscribed to both removing itself from both): each would wait for the other for good. The
/// manager's calls may be made from any thread.
class NYX_API SequenceManager {
  public:
    /// How the controller clocks and triggers the queue's playback.
    struct PlayConfiguration {
        /// 1 plays from the external clock (bit 2 of the start request's mode byte); any other
        /// value from the internal one.
        int ClockSource = 0;
        /// Written as it is to bits 0-1 of the start request's mode byte; what each mode does is
        /// the controller's. A value outside 0 to 3 writes 0 there, which the controller reads
        /// as mode 0.
        int TriggerMode = 3;
        /// 1 sets polarity bit A or B of the start request; any other value leaves it clear.
        int PolarityA = 0;
        int PolarityB = 0;
    };

    /// Reads once, now, whether the system's controller and synthesiser are identified and
    /// whether the controller has fast transfer. The system is borrowed and must outlive it.
    explicit SequenceManager(NyxSystem& system);
    /// Stops the playback watch and releases the interrupts it enabled; may be called from any
    /// handler of this manager (see the thread notes).
    ~SequenceManager();
    SequenceManager(const SequenceManager&) = delete;
    SequenceManager& operator=(const SequenceManager&) = delete;

    /// Starts playing the queue; true only when the unit took the synthesiser's playback set-up
    /// and the controller accepted the start (it waits for each reply, at most the connection's
    /// send and receive time-outs); a set-up write refused, flagged or unanswered sends no start.
    /// False with one log line then, and while the manager is busy (see the thread notes). `startMode` 1 and 2
    /// select the controller's other start forms. Playback needs an identified synthesiser and
    /// a controller with fast transfer: without them `StartQueue` returns false with one log
    /// line saying why, and `Stop`, `StopAtEnd`, `Pause` and `Resume` return false sending
    /// nothing. The queue's reads and edits need only an identified controller.
    bool StartQueue(const PlayConfiguration& config, int startMode = 0);
    /// Sends request 1 of sequence playback (no payload) without waiting for its reply, when the
    /// controller is valid. Nothing tells whether it was sent, and nothing is logged; what the
    /// controller does with it is the controller's.
    void PlayRequest1();
    /// 1 stops at once, anything else after the entry that is playing. True when the request was
    /// queued for sending: its reply is not waited for, so true does not mean that the
    /// controller took it (the end comes as `SequenceFinished`).
    bool Stop(int mode = 0);
    /// Stops at the end of the sequence that is playing. True when the request was queued for
    /// sending, as for `Stop`.
    bool StopAtEnd();
    /// 1 pauses at once, anything else after the entry that is playing. True when the request
    /// was queued for sending, as for `Stop`.
    bool Pause(int mode = 0);
    /// Resumes a paused playback; true when the request was queued for sending.
    bool Resume();

    /// The queue's length; 0xFFFF when the controller is not valid. 0 both for an empty queue
    /// and for a controller that did not answer in good order (the kit's log shows the failed
    /// read): the value alone does not tell the two apart.
    uint16_t GetQueueCount();
    /// The UUID of the queue's entry at `index`; false, `uuid` unchanged, when the controller is
    /// not valid or did not answer in good order.
    bool GetQueueEntry(uint16_t index, std::array<uint8_t, 16>& uuid);
    /// Empties the controller's queue; waits for the reply, true when the controller accepted.
    bool ClearQueue();
    /// Queues a sequence the controller already stores, by its UUID: puts it at the end of the
    /// queue again (after `ClearQueue`, or to play it once more). A download queues the sequence
    /// it stores when it commits it, so a sequence just downloaded needs no call here. Waits for
    /// the reply; true when the controller accepted the request (it refuses a UUID it does not
    /// store).
    bool SequenceRequest4(const ImageSequence& sequence);
    /// As above, for the sequence of that UUID.
    bool SequenceRequest4(const std::array<uint8_t, 16>& uuid);

    /// The sequence forms change the sequence's termination first, whether or not the request
    /// can then be sent.
    /// Tells the controller what to do when the sequence ends: `action` with a value, or with the
    /// UUID of the sequence to go on to. Sent without waiting for the reply; true when it was
    /// queued for sending (false when the controller is not valid).
    bool UpdateTermination(ImageSequence& sequence, uint8_t action, int value);
    /// False, the sequence unchanged, for a null target.
    bool UpdateTermination(ImageSequence& sequence, uint8_t action, const ImageSequence* target);
    bool UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action, int value);
    bool UpdateTermination(const std::array<uint8_t, 16>& uuid, uint8_t action,
                           const std::array<uint8_t, 16>& target);
    /// Sends request 9 of the sequence function with the UUIDs of the two sequences, the first
    /// then the second, without waiting for its reply; true when it was queued for sending.
    /// What the controller does with it is the controller's.
    bool SequenceRequest9(const ImageSequence& first, const ImageSequence& second);
    /// Sends request 10 of the sequence function with the sequence's UUID, without waiting for
    /// its reply; true when it was queued for sending. What the controller does with it is the
    /// controller's.
    bool SequenceRequest10(const ImageSequence& sequence);
    /// Reads the controller's play record and raises it as `SequenceRecord`.
    bool ReadSequenceRecord();

    /// Safe from within a handler of this manager too.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    /// A place for the caller to keep a configuration; the manager itself never reads it (pass
    /// it to `StartQueue`).
    PlayConfiguration Configuration;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
