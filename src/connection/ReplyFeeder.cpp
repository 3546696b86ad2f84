#include "connection/ReplyFeeder.h"

#include <algorithm>
#include <iomanip>
#include <ios>
#include <sstream>

#include "messages/privateutil.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {

namespace {

using Clock = std::chrono::steady_clock;

// A claimed length beyond a request's payload limit cannot be an interrupt report (the unit
// sends each in one write of at most 64 bytes), so its start byte is taken as noise.
constexpr std::size_t kMaxInterruptPayload = 64;

bool IsReplyStart(uint8_t b) {
    return b == 0x02 || b == 0x05 || b == 0x49;
}

}  // namespace

bool IsWaitingStatus(Message::Status s) {
    return s == Message::SENT || s == Message::RX_PARTIAL || s == Message::INTERRUPT;
}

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
    if (m.RoundTripTime().count() < 0) return m.TimeSinceSent();
    return -m.ReceivedAfter(now);
}

namespace {

struct Hex {
    const std::vector<uint8_t>& bytes;
};

std::ostream& operator<<(std::ostream& os, const Hex& h) {
    std::ostringstream s;
    s << std::hex << std::setfill('0');
    for (uint8_t b : h.bytes) s << std::setw(2) << static_cast<unsigned>(b) << ' ';
    return os << s.str();
}

}  // namespace

bool FeedMessage(const std::shared_ptr<Message>& m, std::deque<uint8_t>& bytes,
                 DeferredEvents& events) {
    Message& msg = *m;
    const bool interrupt = msg.GetStatus() == Message::INTERRUPT;
    // Interrupt messages carry their report with them and never take reply bytes.
    while (msg.HasPendingBytes() || (!interrupt && !bytes.empty())) {
        DeviceReport& reply = msg.Response();
        if (reply.Done()) {
            msg.SetStatus(Message::RX_ERROR_INVALID);
            NYX_LOG(error) << "Msg Invalid (" << msg.GetId() << "): [" << msg.GetStatusText()
                           << "] ";
            DumpMessageTrace(m);
            return true;
        }
        uint8_t last;
        if (msg.HasPendingBytes()) {
            last = msg.ParsePendingBytes();
        } else {
            last = bytes.front();
            bytes.pop_front();
            msg.ParseByte(last);
        }
        if (msg.GetStatus() == Message::SENT) msg.SetStatus(Message::RX_PARTIAL);

        if (reply.IsStartError()) {
            // The byte is dropped and the message keeps the stream: the unit answers in
            // order, so the next reply is still this message's.
            events.ints.emplace_back(MessageEvent::UnexpectedByte,
                                     static_cast<int>(static_cast<int8_t>(last)));
            NYX_LOG(warning) << "Unexpected Char (" << msg.GetId() << "): [" << msg.GetStatusText()
                             << "] 0x" << std::hex << static_cast<unsigned>(last);
            DumpMessageTrace(m);
            continue;
        }
        if (!reply.Done()) continue;

        if (!interrupt) {
            // Every reply echoes its request's function-code nibble and, unless the request
            // reads a value there, its ADDR. One that doesn't belongs to another request: a
            // late reply after a receive time-out, or a reply the unit sent twice. Taking it
            // would shift every later reply by one.
            const auto& frame = msg.GetFrameBytes();
            const uint8_t want = frame.size() > 1 ? (frame[1] & 0x0F) : 0;
            const auto& h = reply.HeaderRef();
            const uint8_t got = h.HDR & 0x0F;
            const bool addressOk = !msg.ReplyEchoesAddress() || h.ADDR == msg.RequestAddress();
            if (got != want || !addressOk) {
                events.ints.emplace_back(MessageEvent::UnexpectedByte,
                                         static_cast<int>(static_cast<int8_t>(h.ID)));
                NYX_LOG(warning) << "Unexpected Reply (" << msg.GetId() << "): ["
                                 << msg.GetStatusText() << "] function 0x" << std::hex
                                 << static_cast<unsigned>(got) << " address 0x" << h.ADDR
                                 << ", expected 0x" << static_cast<unsigned>(want)
                                 << " address 0x" << msg.RequestAddress();
                DumpMessageTrace(m);
                reply = DeviceReport();
                continue;
            }
        }

        msg.MarkReceiveTime();
        const long long ms = static_cast<long long>(msg.RoundTripTime().count());
        if (reply.IsInterlockAlarm()) {
            events.ints.emplace_back(MessageEvent::InterlockAlarm, msg.GetId());
            NYX_LOG(warning) << "Msg (" << msg.GetId() << "): >>> INTERLOCK ALARM <<< " << ms
                             << "ms";
        }
        if (reply.IsNAK() || reply.HasErrorFlag() || reply.IsUnacknowledged()) {
            msg.SetStatus(Message::RX_ERROR_VALID);
            events.ints.emplace_back(MessageEvent::ResponseError, msg.GetId());
            NYX_LOG(warning) << "Msg (" << msg.GetId() << "): [" << msg.GetStatusText() << "] "
                             << ms << "ms";
        } else if (reply.IsCrcError()) {
            msg.SetStatus(Message::RX_ERROR_INVALID);
            events.ints.emplace_back(MessageEvent::ResponseInvalid, msg.GetId());
            NYX_LOG(error) << "Msg (" << msg.GetId() << "): [" << msg.GetStatusText() << "] " << ms
                           << "ms";
        } else if (interrupt) {
            msg.SetStatus(Message::PROCESSED_INTERRUPT);
            const auto& h = reply.HeaderRef();
            const auto payload = reply.GetPayload<std::vector<unsigned char>>();
            auto word = [&](std::size_t i) -> uint32_t {
                return 2 * i + 1 < payload.size()
                           ? static_cast<uint32_t>(payload[2 * i] | (payload[2 * i + 1] << 8))
                           : 0u;
            };
            uint32_t p0 = static_cast<uint32_t>(h.ADDR) << 16;
            uint32_t p1 = 0;
            if (h.LEN > 4) {
                events.bytes.emplace_back(MessageEvent::ControllerInterrupt, static_cast<int>(p0),
                                          payload);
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
        return true;
    }
    return false;
}

void DumpMessageTrace(const std::shared_ptr<Message>& message) {
    const auto s = message->GetStatus();
    if (s != Message::INTERRUPT && s != Message::PROCESSED_INTERRUPT) {
        NYX_LOG(trace) << "H->D: " << Hex{message->GetFrameBytes()};
    }
    NYX_LOG(trace) << "D->H: " << message->Response();
}

bool FeedReplies(std::deque<uint8_t>& bytes, std::list<std::shared_ptr<Message>>& messages,
                 DeferredEvents& events) {
    bool finished = false;
    for (const auto& m : messages) {
        if (!IsWaitingStatus(m->GetStatus())) continue;
        finished = FeedMessage(m, bytes, events) || finished;
    }
    return finished;
}

void TimeOut(const std::shared_ptr<Message>& message, DeferredEvents& events) {
    Message& msg = *message;
    msg.SetStatus(Message::TIMEOUT_ON_RXCV);
    events.ints.emplace_back(MessageEvent::ResponseTimeout, msg.GetId());
    NYX_LOG(warning) << "Msg RX Timeout (" << msg.GetId() << "): [" << msg.GetStatusText() << "] ";
    DumpMessageTrace(message);
}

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

void StrayBytes::Settle(std::deque<uint8_t>& bytes, bool replyMayFollow, DeferredEvents& events,
                        Clock::time_point now) {
    const std::size_t keep = replyMayFollow ? std::min(bytes.size(), kHeldBytes) : 0;
    const std::size_t drop = bytes.size() - keep;
    if (drop == 0) return;
    // The unit answers in order, so the reply to the request being written comes first after
    // it; whatever follows beyond the bound is no reply of that request.
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(keep);
    const std::size_t reported = std::min(drop, kEventsPerTurn);
    for (std::size_t i = 0; i < reported; ++i) {
        events.ints.emplace_back(MessageEvent::UnexpectedByte,
                                 static_cast<int>(static_cast<int8_t>(first[i])));
    }
    bytes.erase(first, bytes.end());
    unlogged_ += drop;
    if (!logged_ || now - lastLog_ >= std::chrono::seconds(1)) {
        NYX_LOG(warning) << "Unexpected Chars: " << unlogged_
                         << " bytes dropped, no request waiting for them";
        unlogged_ = 0;
        lastLog_ = now;
        logged_ = true;
    }
}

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
        if (buf.size() < 7) break;
        const std::size_t len = buf[3] | (static_cast<std::size_t>(buf[4]) << 8);
        if (len > kMaxInterruptPayload) {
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
