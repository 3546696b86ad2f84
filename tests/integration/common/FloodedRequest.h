#pragma once
// A blocking request while the unit floods the link with bytes that cannot start a reply, the
// same check on every transport: the request ends on time with its own reply (or, from a unit
// that never answers, with its time-out), the unparsed bytes the connection held stayed within
// their bound, and the unexpected-byte event came at a bounded rate.

#include <gtest/gtest.h>

#include <chrono>

#include "common/UnitOnLink.h"
#include "connection/ReplyFeeder.h"
#include "nyx/messages/HostReport.h"
#include "unitsim/Unit.h"

namespace Nyx::Testing {

struct FloodCase {
    const char* name;
    bool answered;  // the reply follows the flood; else the unit never answers
    // An answered request must see the whole flood through within its time-out, even on a
    // slow (sanitized) build; an unanswered one times out while the flood still comes.
    std::size_t bytes;
};

inline void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

inline const FloodCase kFloodCases[] = {{"ThenTheReply", true, 512u << 10},
                                        {"AndNoReply", false, 8u << 20}};

// `Connection` exposes the common base's flood diagnostics. `rec` records the connection's
// unexpected-byte events; `receiveTimeout` is the connection's.
template <class Connection>
void CheckFloodedRequest(const FloodCase& c, Sim::Unit& unit, Connection& cm,
                         const EventRecorder& rec, std::chrono::milliseconds receiveTimeout) {
    using namespace std::chrono_literals;
    unit.SetWord(17, 0x21, 0x2121);
    Sim::Fault flood = Sim::Fault::Stray(Sim::Bytes(c.bytes, 0xEE)).At(17, 0x21);
    flood.silent = !c.answered;
    unit.Inject(flood);

    const auto start = std::chrono::steady_clock::now();
    const DeviceReport r = cm.SendMsgBlocking(HostReport(17, 0x80, 0x21));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answered) {
        ASSERT_TRUE(IsGoodReply(r));
        EXPECT_EQ(r.template GetPayload<unsigned short>(), 0x2121);
        EXPECT_LT(took, receiveTimeout);
    } else {
        EXPECT_FALSE(r.Done());
        EXPECT_LT(took, receiveTimeout + 1s);
    }
    EXPECT_LE(cm.UnparsedBytesPeak(), Connection::UnparsedBytesBound());
    const auto windows = took / StrayBytes::kWindow + 2;
    EXPECT_LE(rec.Of(MessageEvent::UnexpectedByte).size(),
              static_cast<std::size_t>(windows) * StrayBytes::kReportsPerWindow);
}

}  // namespace Nyx::Testing
