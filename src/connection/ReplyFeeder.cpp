/*
 * Turns received bytes into settled messages. FeedMessage and FeedUnclaimedReply parse bytes one
 * at a time, FinishReply gives a completed reply its final status, and ExpireMessages ends or
 * frees messages by age. None of them calls a listener: they queue events in DeferredEvents, which
 * RaiseInOrder delivers later in the order they were queued. Bytes that cannot belong to a reply
 * go to StrayBytes, which limits how many are reported per time window and sums up the rest in the
 * log. InterruptFramer cuts a separate byte stream into whole reports by their length field.
 */
#include "connection/ReplyFeeder.h"

#include <algorithm>
#include <iomanip>
#include <ios>
#include <sstream>
#include <utility>

#include "messages/Crc16.h"
#include "messages/privateutil.h"
#include "nyx/messages/IEventTrigger.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace {

using Clock = std::chrono::steady_clock;

// A claimed length beyond a request's payload limit cannot be an interrupt report (the unit
// sends each in one write of at most 64 bytes), so its start byte is taken as noise.
constexpr std::size_t kMaxInterruptPayload = 64;

// Scans for the end of a noise run stop at one of these bytes and leave it in the buffer, so that
// parsing can start on it.
bool IsReplyStart(uint8_t b) {
    return b == 0x02 || b == 0x05 || b == 0x49;
}

}  // namespace

// INTERRUPT counts as waiting because the report the message carries has yet to be parsed.
bool IsWaitingStatus(Message::Status s) {
    return s == Message::SENT || s == Message::RX_PARTIAL || s == Message::INTERRUPT;
}

// No waiting status is listed here, so a message still in flight falls to the default and is not
// freed, however old it is.
bool IsFreeableStatus(Message::Status s) {
    switch (s) {
        case Message::RX_OK:
        case Message::CANCELLED:
        case Message::TIMEOUT_ON_RXCV:
        case Message::RX_ERROR_VALID:
        case Message::RX_ERROR_INVALID:
        case Message::PROCESSED_INTERRUPT:
        // A message whose send failed is as finished as one that got its reply.
        case Message::SEND_ERROR:
        case Message::TIMEOUT_ON_SEND:
            return true;
        default:
            return false;
    }
}

// How long a finished message has been finished, `now` being read once per pass. A reply
// counts from its arrival, so that a free time-out shorter than the receive time-out cannot
// take a reply away before its caller had the free time-out to collect it; a message without a
// reply counts from its send time.
std::chrono::milliseconds SinceFinished(const Message& m, Clock::time_point now) {
    // A negative round trip marks a message that got no reply.
    if (m.RoundTripTime().count() < 0) return m.TimeSinceSent();
    return -m.ReceivedAfter(now);
}

namespace {

// Refers to the vector without copying it, so use it only within the statement that prints it.
struct Hex {
    const std::vector<uint8_t>& bytes;
};

// Formats in a stream of its own so that hex and the zero fill do not stick to the log stream. The
// cast makes each byte print as a number, not a character: 5 and 73 give "05 49 ".
std::ostream& operator<<(std::ostream& os, const Hex& h) {
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    for (uint8_t b : h.bytes) s << std::setw(2) << static_cast<unsigned>(b) << ' ';
    return os << s.str();
}

}  // namespace

bool ReplyMatches(Message& request, const DeviceReport& reply) {
    // Every reply echoes its request's function-code nibble and, unless the request reads a
    // value there, its ADDR.
    const auto& frame = request.GetFrameBytes();
    // Byte 1 of a frame is HDR, whose low nibble is the function code: 0x13 gives 3. A frame too
    // short to have one is compared as 0.
    const uint8_t want = frame.size() > 1 ? (frame[1] & 0x0F) : 0;
    const auto& h = reply.HeaderRef();
    return (h.HDR & 0x0F) == want &&
           (!request.ReplyEchoesAddress() || h.ADDR == request.RequestAddress());
}

// Parses until the bytes run out (Waiting) or a reply is complete. A complete reply is finished
// here only for an interrupt, or when `settle` is set and the reply matches; otherwise it stays in
// the message's Response and the caller must place it. The partial parse is kept in the message,
// so a reply may arrive over several calls.
Fed FeedMessage(const std::shared_ptr<Message>& m, std::deque<uint8_t>& bytes,
                DeferredEvents& events, StrayBytes& stray, bool settle) {
    Message& msg = *m;
    const bool interrupt = msg.GetStatus() == Message::INTERRUPT;
    bool ownBytes = false;
    // Interrupt messages carry their report with them and never take reply bytes.
    while (msg.HasPendingBytes() || (!interrupt && !bytes.empty())) {
        DeviceReport& reply = msg.Response();
        // The reply is already complete, yet more bytes are there to parse. The message ends
        // before one is taken, so shared bytes stay for whichever message is fed next.
        if (reply.Done()) {
            msg.SetStatus(Message::RX_ERROR_INVALID);
            NYX_LOG(error) << "Msg Invalid (" << msg.GetId() << "): [" << msg.GetStatusText()
                           << "] ";
            DumpMessageTrace(m);
            return Fed::Finished;
        }
        uint8_t last;
        const bool own = msg.HasPendingBytes();
        if (own) {
            ownBytes = true;
            last = msg.ParsePendingBytes();
        } else {
            last = bytes.front();
            bytes.pop_front();
            msg.ParseByte(last);
        }
        // Only SENT changes: an interrupt must keep its status, since FinishReply tells it by
        // that. RX_PARTIAL still times out, counted from sending.
        if (msg.GetStatus() == Message::SENT) msg.SetStatus(Message::RX_PARTIAL);

        if (reply.IsStartError()) {
            // The message keeps the stream: the unit answers in order, so the next reply is
            // still its own. Until a byte that can start one, nothing can be, so the whole run
            // goes at once: a flood costs a scan, not a pass per byte.
            const auto next =
                own ? bytes.begin() : std::find_if(bytes.begin(), bytes.end(), IsReplyStart);
            // Noise from the message's own bytes leaves the shared ones alone: `next` is then
            // their beginning and `more` is 0. Otherwise, with 0x10 just parsed and 0x20 0x30 0x05
            // following, `more` is 2 and 0x05 stays.
            const auto more = static_cast<std::size_t>(next - bytes.begin());
            // Must come before the erase, which invalidates the iterator passed here.
            stray.DroppedWhileWaiting(m, last, bytes.begin(), more, events);
            bytes.erase(bytes.begin(), next);
            continue;
        }
        if (!reply.Done()) continue;
        // An interrupt answers no request, so it is finished without a match. UnsettledOwn tells
        // the caller that bytes of the message's own went into this call's parsing.
        if (!interrupt && !(settle && ReplyMatches(msg, reply)))
            return ownBytes ? Fed::UnsettledOwn : Fed::Unsettled;
        FinishReply(m, events);
        return Fed::Finished;
    }
    return Fed::Waiting;
}

// The same parsing for a reply with no message to hold it. `reply` carries the partial parse from
// call to call, and bytes behind a complete reply stay in `bytes` for the caller.
bool FeedUnclaimedReply(DeviceReport& reply, std::deque<uint8_t>& bytes, DeferredEvents& events,
                        StrayBytes& stray) {
    while (!bytes.empty()) {
        const uint8_t last = bytes.front();
        bytes.pop_front();
        reply.ParseByte(last);
        if (reply.IsStartError()) {
            const auto next = std::find_if(bytes.begin(), bytes.end(), IsReplyStart);
            const auto more = static_cast<std::size_t>(next - bytes.begin());
            stray.DroppedUnclaimed(last, bytes.begin(), more, events);
            bytes.erase(bytes.begin(), next);
            continue;
        }
        if (reply.Done()) return true;
    }
    return false;
}

void DeferredEvents::AddBytes(int event, int param, std::vector<unsigned char> payload) {
    // Ints and bytes are kept in separate lists, so the number of ints queued so far records this
    // event's place among them.
    bytesAfter.push_back(ints.size());
    bytes.emplace_back(event, param, std::move(payload));
}

// Merges the two lists: with ints A, B, C and a bytes event recorded after 2, the order is A, B,
// bytes, C. `goesOn`, when given, is asked after each event; once it says no, the function returns
// false and leaves the lists uncleared, events already raised included.
bool RaiseInOrder(IEventTrigger& trigger, void* sender, DeferredEvents& events,
                  const std::function<bool()>& goesOn) {
    std::size_t next = 0;
    const auto raiseIntsUpTo = [&](std::size_t end) {
        for (; next < end && next < events.ints.size(); ++next) {
            const auto& e = events.ints[next];
            if (e.nParams == 2) {
                trigger.Trigger(sender, e.event, e.param, e.param2);
            } else {
                trigger.Trigger(sender, e.event, e.param);
            }
            if (goesOn && !goesOn()) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < events.bytes.size(); ++i) {
        // A bytes event with no recorded place is raised without waiting for further ints.
        if (!raiseIntsUpTo(i < events.bytesAfter.size() ? events.bytesAfter[i] : 0)) return false;
        const auto& e = events.bytes[i];
        trigger.Trigger(sender, e.event, e.param, e.param2);
        if (goesOn && !goesOn()) return false;
    }
    if (!raiseIntsUpTo(events.ints.size())) return false;
    events.ints.clear();
    events.bytes.clear();
    events.bytesAfter.clear();
    return true;
}

// Expects a complete reply. The order of the tests matters: an error reply or a failed CRC is
// settled before the interrupt case, so such an interrupt raises no ControllerInterrupt.
void FinishReply(const std::shared_ptr<Message>& m, DeferredEvents& events) {
    Message& msg = *m;
    DeviceReport& reply = msg.Response();
    // Read before the status is overwritten below.
    const bool interrupt = msg.GetStatus() == Message::INTERRUPT;
    // Sets the arrival time that the round trip, and later the free time-out, are counted from.
    msg.MarkReceiveTime();
    const long long ms = static_cast<long long>(msg.RoundTripTime().count());
    // An alarm comes on top of the reply's outcome, so one reply can raise two events, the alarm
    // first.
    if (reply.IsInterlockAlarm()) {
        events.ints.emplace_back(MessageEvent::InterlockAlarm, msg.GetId());
        NYX_LOG(warning) << "Msg (" << msg.GetId() << "): >>> INTERLOCK ALARM <<< " << ms << "ms";
    }
    if (reply.IsNAK() || reply.HasErrorFlag() || reply.IsUnacknowledged()) {
        msg.SetStatus(Message::RX_ERROR_VALID);
        events.ints.emplace_back(MessageEvent::ResponseError, msg.GetId());
        NYX_LOG(warning) << "Msg (" << msg.GetId() << "): [" << msg.GetStatusText() << "] " << ms
                         << "ms";
    } else if (reply.IsCrcError()) {
        msg.SetStatus(Message::RX_ERROR_INVALID);
        events.ints.emplace_back(MessageEvent::ResponseInvalid, msg.GetId());
        NYX_LOG(error) << "Msg (" << msg.GetId() << "): [" << msg.GetStatusText() << "] " << ms
                       << "ms";
    } else if (interrupt) {
        msg.SetStatus(Message::PROCESSED_INTERRUPT);
        const auto& h = reply.HeaderRef();
        const auto payload = reply.GetPayload<std::vector<unsigned char>>();
        // The payload's 16-bit word `i`, low byte first, or 0 when the payload ends before it:
        // bytes 34 12 give word(0) = 0x1234 and word(1) = 0.
        auto word = [&](std::size_t i) -> uint32_t {
            return 2 * i + 1 < payload.size()
                       ? static_cast<uint32_t>(payload[2 * i] | (payload[2 * i + 1] << 8))
                       : 0u;
        };
        // ADDR fills the upper half and leaves the lower for the first data word: ADDR 0x0102 with
        // word 0x1234 gives 0x01021234.
        uint32_t p0 = static_cast<uint32_t>(h.ADDR) << 16;
        uint32_t p1 = 0;
        // Two ints hold ADDR and at most two words, so a longer payload goes out whole as bytes,
        // with p0 carrying ADDR alone. A length of 2 or 3 passes one word, and below 2 only ADDR
        // is passed.
        if (h.LEN > 4) {
            events.AddBytes(MessageEvent::ControllerInterrupt, static_cast<int>(p0), payload);
        } else if (h.LEN == 4) {
            p0 |= word(0);
            p1 = word(1);
            events.ints.emplace_back(MessageEvent::ControllerInterrupt, static_cast<int>(p0),
                                     static_cast<int>(p1));
        } else if (h.LEN >= 2) {
            p0 |= word(0);
            events.ints.emplace_back(MessageEvent::ControllerInterrupt, static_cast<int>(p0));
        } else {
            events.ints.emplace_back(MessageEvent::ControllerInterrupt, static_cast<int>(p0));
        }
        NYX_LOG(info) << "Processed Interrupt (" << msg.GetId() << "): [" << msg.GetStatusText()
                      << "] p0:" << p0 << " p1:" << p1;
    } else {
        msg.SetStatus(Message::RX_OK);
        events.ints.emplace_back(MessageEvent::ResponseOk, msg.GetId());
        NYX_LOG(info) << "Msg (" << msg.GetId() << "): [" << msg.GetStatusText() << "] " << ms
                      << "ms";
    }
    DumpMessageTrace(m);
}

// Rebuilds the frame from the parsed fields, 7 header bytes, payload and 2 CRC bytes, with 16-bit
// values low byte first. The CRC is computed anew over all that precedes it, not taken from what
// was received.
std::vector<uint8_t> FrameBytes(const DeviceReport& reply) {
    const auto& h = reply.HeaderRef();
    const auto payload = reply.GetPayload<std::vector<uint8_t>>();
    std::vector<uint8_t> frame;
    frame.reserve(9 + payload.size());
    for (const uint8_t b : {h.ID, h.HDR, h.CONTEXT, static_cast<uint8_t>(h.LEN & 0xFF),
                            static_cast<uint8_t>(h.LEN >> 8), static_cast<uint8_t>(h.ADDR & 0xFF),
                            static_cast<uint8_t>(h.ADDR >> 8)}) {
        frame.push_back(b);
    }
    for (const uint8_t b : payload) frame.push_back(b);
    const uint16_t crc = Crc16::Of(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

void DumpMessageTrace(const std::shared_ptr<Message>& message) {
    const auto s = message->GetStatus();
    // An interrupt was not requested by the host, so there is no sent frame to show.
    if (s != Message::INTERRUPT && s != Message::PROCESSED_INTERRUPT) {
        NYX_LOG(trace) << "H->D: " << Hex{message->GetFrameBytes()};
    }
    NYX_LOG(trace) << "D->H: " << message->Response();
}

// Does not check the deadline, which is the caller's part, and leaves the message listed so that
// its status can still be read.
void TimeOut(const std::shared_ptr<Message>& message, DeferredEvents& events) {
    Message& msg = *message;
    msg.SetStatus(Message::TIMEOUT_ON_RXCV);
    events.ints.emplace_back(MessageEvent::ResponseTimeout, msg.GetId());
    NYX_LOG(warning) << "Msg RX Timeout (" << msg.GetId() << "): [" << msg.GetStatusText() << "] ";
    DumpMessageTrace(message);
}

// Only logs: the request keeps the status it ended with, and no event is queued.
void DropLateReply(const std::shared_ptr<Message>& request, const DeviceReport& reply) {
    const Message& msg = *request;
    NYX_LOG(warning) << "Msg Late Reply (" << msg.GetId() << "): [" << msg.GetStatusText() << "] "
                     << static_cast<long long>(msg.TimeSinceSent().count())
                     << "ms after sending, dropped";
    NYX_LOG(trace) << "D->H: " << reply;
}

// A message timed out here stays listed for this pass at least; a later pass frees it. Interrupts
// do not time out. The result tells of time-outs only, not of messages freed.
bool ExpireMessages(std::list<std::shared_ptr<Message>>& messages,
                    std::chrono::milliseconds receiveTimeout, std::chrono::milliseconds freeTimeout,
                    DeferredEvents& events) {
    bool timedOut = false;
    const auto now = Clock::now();
    for (auto it = messages.begin(); it != messages.end();) {
        Message& msg = **it;
        const auto s = msg.GetStatus();
        if ((s == Message::SENT || s == Message::RX_PARTIAL) &&
            msg.TimeSinceSent() > receiveTimeout) {
            TimeOut(*it, events);
            timedOut = true;
            ++it;
        } else if (IsFreeableStatus(s) && SinceFinished(msg, now) > freeTimeout) {
            it = messages.erase(it);
        } else {
            ++it;
        }
    }
    return timedOut;
}

// A new window opens at the first call after the old one has run out. Callers never add more to
// `reported_` than this returns, which keeps the unsigned subtraction from wrapping.
std::size_t StrayBytes::Allowance(Clock::time_point now) {
    if (now - windowStart_ >= kWindow) {
        windowStart_ = now;
        reported_ = 0;
    }
    return kReportsPerWindow - reported_;
}

// `at` maps an index to a byte, so that a run whose first byte has already left the buffer is
// reported as one.
template <class At>
void StrayBytes::Report(At at, std::size_t count, DeferredEvents& events, Clock::time_point now) {
    const std::size_t reported = std::min(count, Allowance(now));
    for (std::size_t i = 0; i < reported; ++i) {
        // Sent as a signed char: 0xF0 arrives as -16.
        events.ints.emplace_back(MessageEvent::UnexpectedByte,
                                 static_cast<int>(static_cast<int8_t>(at(i))));
    }
    reported_ += reported;
    // The whole count is added, bytes with an event included, because no log line is written for
    // them here; the summary is their only trace in the log.
    unreported_ += count;
    Summarise(now);
}

void StrayBytes::Settle(std::deque<uint8_t>& bytes, bool replyMayFollow, DeferredEvents& events,
                        Clock::time_point now) {
    const std::size_t keep = replyMayFollow ? std::min(bytes.size(), kHeldBytes) : 0;
    const std::size_t drop = bytes.size() - keep;
    // Even with nothing to drop, a summary held back earlier may be due.
    if (drop == 0) {
        Summarise(now);
        return;
    }
    // The unit answers in order, so the reply to the request being written comes first after
    // it; whatever follows beyond the bound is no reply of that request.
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(keep);
    // Reads through `first`, so it must run before the erase.
    Report([&](std::size_t i) { return first[static_cast<std::ptrdiff_t>(i)]; }, drop, events, now);
    bytes.erase(first, bytes.end());
}

void StrayBytes::DroppedUnclaimed(uint8_t first, std::deque<uint8_t>::const_iterator rest,
                                  std::size_t more, DeferredEvents& events, Clock::time_point now) {
    // Index 0 is the byte already parsed; the others are shifted by one into `rest`.
    Report([&](std::size_t i) { return i == 0 ? first : rest[static_cast<std::ptrdiff_t>(i - 1)]; },
           1 + more, events, now);
}

// Unlike Report, this logs the run at once with the waiting message's trace, so its bytes join the
// summary count only when the window has no reports left.
void StrayBytes::DroppedWhileWaiting(const std::shared_ptr<Message>& waiting, uint8_t first,
                                     std::deque<uint8_t>::const_iterator rest, std::size_t more,
                                     DeferredEvents& events, Clock::time_point now) {
    const std::size_t allowed = Allowance(now);
    if (allowed == 0) {
        unreported_ += 1 + more;
        Summarise(now);
        return;
    }
    const std::size_t reported = std::min(1 + more, allowed);
    events.ints.emplace_back(MessageEvent::UnexpectedByte,
                             static_cast<int>(static_cast<int8_t>(first)));
    for (std::size_t i = 1; i < reported; ++i, ++rest) {
        events.ints.emplace_back(MessageEvent::UnexpectedByte,
                                 static_cast<int>(static_cast<int8_t>(*rest)));
    }
    reported_ += reported;
    std::ostringstream run;
    // Counts the whole run, even bytes that got no event: `more` of 2 reads "3 bytes dropped".
    if (more > 0) run << ", " << 1 + more << " bytes dropped";
    NYX_LOG(warning) << "Unexpected Char (" << waiting->GetId() << "): ["
                     << waiting->GetStatusText() << "] 0x" << std::hex
                     << static_cast<unsigned>(first) << run.str();
    DumpMessageTrace(waiting);
}

// A whole reply uses up one report, however long it is. `waiting` may be null when no request
// waits.
void StrayBytes::DroppedReply(const std::shared_ptr<Message>& waiting, const DeviceReport& reply,
                              DeferredEvents& events, Clock::time_point now) {
    const auto& h = reply.HeaderRef();
    if (Allowance(now) == 0) {
        // The reply's size on the wire, 7 header and 2 CRC bytes around the payload: LEN 4 counts
        // 13.
        unreported_ += 9u + h.LEN;
        Summarise(now);
        return;
    }
    ++reported_;
    // Reported by its start byte, as a stray byte would be.
    events.ints.emplace_back(MessageEvent::UnexpectedByte,
                             static_cast<int>(static_cast<int8_t>(h.ID)));
    std::ostringstream who;
    if (waiting) who << " (" << waiting->GetId() << "): [" << waiting->GetStatusText() << "]";
    NYX_LOG(warning) << "Unexpected Reply" << who.str() << " function 0x" << std::hex
                     << static_cast<unsigned>(h.HDR & 0x0F) << " address 0x" << h.ADDR
                     << ", answers no waiting request";
    NYX_LOG(trace) << "D->H: " << reply;
}

void StrayBytes::Summarise(Clock::time_point now) {
    // The first summary is written at once, later ones at least a second apart. Until then the
    // count keeps growing and waits for the next call.
    if (unreported_ == 0 || (summarised_ && now - lastSummary_ < std::chrono::seconds(1))) return;
    NYX_LOG(warning) << "Unexpected Chars: " << unreported_ << " bytes dropped";
    unreported_ = 0;
    lastSummary_ = now;
    summarised_ = true;
}

// An incomplete report stays in `buffer_` for the next call, so reports may be split across reads
// or joined in one. `dropped` is added to, not reset. The CRC is not checked here.
std::vector<std::vector<uint8_t>> InterruptFramer::Push(const std::vector<uint8_t>& bytes,
                                                        std::size_t& dropped) {
    std::vector<std::vector<uint8_t>> reports;
    auto& buf = buffer_;
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    for (;;) {
        while (!buf.empty() && !IsReplyStart(buf.front())) {
            buf.pop_front();
            ++dropped;
        }
        // LEN can be trusted to be present only once the 7 header bytes are in.
        if (buf.size() < 7) break;
        const std::size_t len = buf[3] | (static_cast<std::size_t>(buf[4]) << 8);
        if (len > kMaxInterruptPayload) {
            // Only the start byte goes, so that a real report beginning among the bytes after it
            // is still found.
            buf.pop_front();
            ++dropped;
            continue;
        }
        const std::size_t total = 9 + len;
        if (buf.size() < total) break;
        reports.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(total));
    }
    return reports;
}

}  // namespace Nyx
