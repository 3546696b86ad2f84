// Reply bytes from a unit are outside input: the frame parser, the connection's reply feeding
// (ordinary replies, pending blocks, interrupt messages, late replies of requests that timed
// out) and the interrupt framing must take any byte stream without a crash, a hang or a reply
// handed to the wrong request; each request ends once, and a timed-out one stays so.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/log/core.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "connection/MessageList.h"
#include "connection/ReplyFeeder.h"
#include "messages/Crc16.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace {

using namespace Nyx;

void Check(bool ok) {
    if (!ok) std::abort();
}

// A complete reply takes no further bytes.
void FuzzReplyParser(const std::vector<uint8_t>& bytes) {
    DeviceReport r;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        r.ParseByte(bytes[i]);
        if (r.Done()) {
            const DeviceReport before = r;
            for (std::size_t j = i + 1; j < bytes.size(); ++j) r.ParseByte(bytes[j]);
            const auto a = before.GetHeader();
            const auto b = r.GetHeader();
            Check(a.ID == b.ID && a.HDR == b.HDR && a.LEN == b.LEN && a.ADDR == b.ADDR);
            Check(before.GetPayload<std::vector<unsigned char>>() ==
                  r.GetPayload<std::vector<unsigned char>>());
            return;
        }
    }
}

// The final status each message reached, and how many outcome events each raised.
struct Ends {
    std::map<int, Message::Status> status;
    std::map<int, int> outcomes;
};

bool IsFinal(Message::Status s) {
    return s != Message::UNSENT && s != Message::SENT && s != Message::RX_PARTIAL &&
           s != Message::INTERRUPT;
}

void CheckSettled(const std::list<std::shared_ptr<Message>>& messages, const DeferredEvents& events,
                  const std::set<int>& markers, Ends& ends) {
    for (const auto& e : events.ints) {
        if (e.event == MessageEvent::ResponseOk || e.event == MessageEvent::ResponseTimeout ||
            e.event == MessageEvent::ResponseError || e.event == MessageEvent::ResponseInvalid) {
            Check(++ends.outcomes[e.param] == 1);
            // A marker is the connection's own: no event tells of it.
            Check(markers.count(e.param) == 0);
        }
    }
    for (const auto& m : messages) {
        const auto s = m->GetStatus();
        const auto seen = ends.status.find(m->GetId());
        if (seen != ends.status.end()) Check(seen->second == s);
        if (IsFinal(s)) ends.status.emplace(m->GetId(), s);
        DeviceReport& r = m->Response();
        // A late reply is dropped, never kept in the request that timed out.
        if (s == Message::TIMEOUT_ON_RXCV) Check(!r.Done());
        if (s == Message::RX_OK || s == Message::RX_ERROR_VALID ||
            s == Message::PROCESSED_INTERRUPT) {
            Check(r.Done());
        }
        if (s == Message::RX_OK) {
            Check(!r.IsCrcError() && !r.IsNAK() && !r.HasErrorFlag() && !r.IsUnacknowledged());
            // Only a reply that echoes the request's function code is taken.
            const auto& frame = m->GetFrameBytes();
            Check(frame.size() > 1 && (frame[1] & 0x0F) == (r.HeaderRef().HDR & 0x0F));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        boost::log::core::get()->set_logging_enabled(false);
        return true;
    }();
    (void)quiet;
    FuzzedDataProvider in(data, size);

    // The parser thread's state: the list it feeds, and its own record of the messages to check.
    MessageList list;
    StrayBytes stray;
    std::list<std::shared_ptr<Message>> messages;
    const int count = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count; ++i) {
        const uint8_t fc = in.ConsumeIntegral<uint8_t>();
        const bool read = in.ConsumeBool();
        auto m = std::make_shared<Message>(HostReport(fc, read ? 0x80 : 0, i));
        m->GetFrameBytes();
        m->MarkSendTime();
        const int kind = in.ConsumeIntegralInRange(0, 3);
        if (kind == 0) {
            // A block read for this message alone, as a block-wise transport delivers it.
            m->SetStatus(Message::SENT);
            m->AppendBytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 80)));
        } else if (kind == 1) {
            m->SetStatus(Message::INTERRUPT);
            m->AppendBytes(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 80)));
        } else {
            m->SetStatus(kind == 2 ? Message::SENT : Message::SEND_ERROR);
        }
        list.Append(m);
        messages.push_back(std::move(m));
    }

    InterruptFramer framer;
    std::set<int> markers;
    std::vector<uint8_t> lastMarker;  // the frame of the last marker listed
    std::deque<uint8_t> pending;
    DeferredEvents events;
    Ends ends;
    std::vector<uint8_t> all;
    while (in.remaining_bytes() > 0) {
        const auto chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(1, 96));
        all.insert(all.end(), chunk.begin(), chunk.end());
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: {
                std::size_t dropped = 0;
                for (auto& report : framer.Push(chunk, dropped)) {
                    Check(report.size() >= 9 && report.size() <= 9 + 64);
                    auto m = std::make_shared<Message>(HostReport());
                    m->MarkSendTime();
                    m->SetStatus(Message::INTERRUPT);
                    m->AppendBytes(report);
                    list.Append(m);
                    messages.push_back(std::move(m));
                }
                break;
            }
            case 1:
                // A request that times out puts the list out of step.
                list.Expire(std::chrono::milliseconds(in.ConsumeBool() ? 0 : 100000),
                            std::chrono::milliseconds(in.ConsumeBool() ? 0 : 100000), events);
                break;
            case 2: {
                // A blocking caller unlists its message once it has ended; a new request of
                // a poll loop follows.
                for (const auto& m : messages)
                    if (IsFinal(m->GetStatus()) && in.ConsumeBool()) list.Remove(m->GetId());
                const uint8_t fc = in.ConsumeIntegral<uint8_t>();
                auto m = std::make_shared<Message>(
                    HostReport(fc, in.ConsumeBool() ? 0x80 : 0, in.ConsumeIntegral<uint8_t>()));
                // Written as the sender writes: out of step only a marker goes (listed by the
                // list itself), and the request waits unwritten.
                const std::chrono::milliseconds receive(in.ConsumeBool() ? 0 : 100000);
                if (!list.InStep()) {
                    if (auto marker = list.MarkerToSend(*m, receive)) {
                        markers.insert(marker->GetId());
                        lastMarker = marker->GetFrameBytes();
                    }
                }
                if (list.MayWrite(receive, events)) {
                    m->MarkSendTime();
                    m->SetStatus(Message::SENT);
                    list.Append(m);
                    messages.push_back(std::move(m));
                }
                pending.insert(pending.end(), chunk.begin(), chunk.end());
                break;
            }
            case 3:
                // The unit's answer to the last marker, its flags and payload from the input.
                if (lastMarker.size() >= 9) {
                    std::vector<uint8_t> r(lastMarker.begin(), lastMarker.begin() + 7);
                    r[0] = 0x02;
                    r[1] = static_cast<uint8_t>(((chunk.empty() ? 0x40 : chunk[0]) & 0xF0) |
                                                (r[1] & 0x0F));
                    const std::size_t len = r[3] | (r[4] << 8);
                    for (std::size_t i = 0; i < len; ++i)
                        r.push_back(i < chunk.size() ? chunk[i] : 0);
                    const uint16_t crc = Crc16::Of(r.data(), r.size());
                    r.push_back(static_cast<uint8_t>(crc & 0xFF));
                    r.push_back(static_cast<uint8_t>(crc >> 8));
                    pending.insert(pending.end(), r.begin(), r.end());
                    break;
                }
                pending.insert(pending.end(), chunk.begin(), chunk.end());
                break;
            default:
                pending.insert(pending.end(), chunk.begin(), chunk.end());
                break;
        }
        // Requests are listed before they are written, so no reply waits for one.
        list.Feed(pending, events, stray);
        stray.Settle(pending, false, events);
        CheckSettled(messages, events, markers, ends);
        Check(pending.empty());
        events.ints.clear();
        events.bytes.clear();
    }
    FuzzReplyParser(all);
    return 0;
}
