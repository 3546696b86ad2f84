#include "connection/InterruptMaskClaims.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ios>
#include <map>
#include <memory>
#include <mutex>

#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/FunctionCodes.h"

namespace Nyx::InterruptMaskClaims {

namespace {

constexpr unsigned kBits = 32;

using Counts = std::array<int, kBits>;

struct UnitClaims {
    Counts counts{};
    // Bits whose claims asked for them to be set: a controller too old for a bit is never sent
    // it again either.
    uint32_t enabled = 0;
};

// A set request whose outcome has not come yet.
struct Pending {
    uint32_t bits = 0;
    // Bits of the set requests still on their way when this one was sent, and of their runs.
    // Set requests all write one register, so the reply matcher cannot tell them apart: where
    // the unit drops one of a run, the next one's answer is taken for it, and so on down the
    // run, whose last request times out. A request of a run that fails therefore casts doubt on
    // every bit of the run.
    uint32_t run = 0;
};

// The open unit's mask as this opening's set requests left it.
struct Written {
    uint32_t set = 0;     // set by a request of this opening, and not cleared since
    uint32_t failed = 0;  // a request that set them was not taken, or shared a run with one
    std::map<int, Pending> pending;  // by message id
};

struct Claimed {
    // By the port string each listener named its unit with.
    std::map<std::string, UnitClaims> units;
    Written written;
    // Follows the set requests; shared with a claim whose request it still has to track.
    std::shared_ptr<ResponseReceiver> follower;
};

struct Registry {
    std::mutex m;
    std::condition_variable settled;
    // Connection managers outlive the objects that claim bits on them; an entry goes when its
    // last count does, so a later connection at the same address starts clean.
    std::map<IConnectionManager*, Claimed> connections;
};

Registry& Claims() {
    static Registry registry;
    return registry;
}

template <class F>
void ForEachBit(uint32_t bits, F f) {
    for (unsigned b = 0; b < kBits; ++b) {
        if ((bits >> b) & 1u) f(b);
    }
}

// Bits that listeners of the open unit need, and of those the ones they asked to be set. Two
// port strings may name one unit (a serial number with or without its address). Under the lock.
struct OpenNeeds {
    uint32_t needed = 0;
    uint32_t enabled = 0;
};
OpenNeeds NeedsOfOpenUnit(IConnectionManager* connection, const Claimed& c) {
    OpenNeeds out;
    for (const auto& [port, unit] : c.units) {
        if (!connection->IsOpenTo(port)) continue;
        uint32_t needed = 0;
        for (unsigned b = 0; b < kBits; ++b) {
            if (unit.counts[b] > 0) needed |= 1u << b;
        }
        out.needed |= needed;
        out.enabled |= unit.enabled & needed;
    }
    return out;
}

void OnOutcome(IConnectionManager* connection, int messageId, ResponseOutcome outcome) {
    Registry& r = Claims();
    uint32_t asked = 0;
    {
        std::lock_guard<std::mutex> lk(r.m);
        const auto it = r.connections.find(connection);
        if (it == r.connections.end()) return;
        Written& w = it->second.written;
        const auto p = w.pending.find(messageId);
        if (p == w.pending.end()) return;  // of an earlier opening
        asked = p->second.bits;
        if (outcome == ResponseOutcome::Failed) {
            w.failed |= (p->second.bits | p->second.run) & w.set;
        }
        w.pending.erase(p);
    }
    r.settled.notify_all();
    if (outcome == ResponseOutcome::Failed) {
        LogNoThrow([&] {
            NYX_LOG(warning) << "Interrupt mask 0x" << std::hex << asked << std::dec
                             << " not taken by the unit (refused, flagged or unanswered): its "
                                "interrupts are not waited for";
        });
    }
}

// A set request queued under the lock, tracked once the lock is released: the follower may
// report its outcome at once, on this thread, and that report takes the lock.
struct Queued {
    std::shared_ptr<ResponseReceiver> follower;
    int id = -1;

    void Track() {
        if (!follower) return;
        follower->Track(id);
        follower->EndBatch();
    }
};

// Under the lock. Also for an empty set request (it changes nothing, but a lost one would shift
// the answers of the set requests around it).
Queued SendSet(IConnectionManager* connection, Claimed& c, uint32_t bits) {
    if (!c.follower) {
        c.follower = std::make_shared<ResponseReceiver>(
            connection,
            [connection](int id, ResponseOutcome outcome) { OnOutcome(connection, id, outcome); },
            FlaggedReply::Failed);
    }
    Queued q{c.follower, -1};
    q.follower->BeginBatch();
    q.id = connection->SendMsg(
        WriteValueRequest<uint32_t>(FunctionCode::InterruptMask, InterruptMaskOp::Set, bits));
    Written& w = c.written;
    if (q.id > 0) {
        Pending p;
        p.bits = bits;
        for (const auto& [id, earlier] : w.pending) p.run |= earlier.bits | earlier.run;
        w.pending[q.id] = p;
        w.set |= bits;
        w.failed &= ~bits;
    } else {
        // Not even queued: the connection is closing, and the unit has none of them.
        w.set &= ~bits;
    }
    return q;
}

// Under the lock.
void SendClear(IConnectionManager* connection, Claimed* c, uint32_t bits) {
    connection->SendMsg(
        WriteValueRequest<uint32_t>(FunctionCode::InterruptMask, InterruptMaskOp::Keep, ~bits));
    if (c == nullptr) return;
    Written& w = c->written;
    w.set &= ~bits;
    w.failed &= ~bits;
    for (auto& [id, p] : w.pending) p.bits &= ~bits;
}

bool TakenLocked(IConnectionManager* connection, const std::string& port, const Claimed& c,
                 uint32_t bits) {
    if (!connection->IsOpenTo(port)) return false;
    const OpenNeeds needs = NeedsOfOpenUnit(connection, c);
    const Written& w = c.written;
    return (needs.enabled & bits) == bits && (w.set & bits) == bits && (w.failed & bits) == 0;
}

}  // namespace

void Claim(IConnectionManager* connection, const std::string& port, uint32_t bits, bool enable) {
    if (connection == nullptr || (bits == 0 && !enable)) return;
    Registry& r = Claims();
    Queued queued;
    {
        std::lock_guard<std::mutex> lk(r.m);
        if (bits == 0) {
            if (!connection->IsOpenTo(port)) return;
            const auto it = r.connections.find(connection);
            if (it != r.connections.end()) {
                queued = SendSet(connection, it->second, 0);
            } else {
                // No bit is followed on this connection: nothing could be taken for its answer.
                connection->SendMsg(WriteValueRequest<uint32_t>(FunctionCode::InterruptMask,
                                                                InterruptMaskOp::Set, 0));
            }
        } else {
            Claimed& c = r.connections[connection];
            UnitClaims& unit = c.units[port];
            ForEachBit(bits, [&](unsigned b) { ++unit.counts[b]; });
            if (enable) {
                unit.enabled |= bits;
                // Another unit's claim waits for its unit to be opened.
                if (connection->IsOpenTo(port)) queued = SendSet(connection, c, bits);
            }
        }
    }
    queued.Track();
}

bool Release(IConnectionManager* connection, const std::string& port, uint32_t bits, int count) {
    if (connection == nullptr || bits == 0) return false;
    Registry& r = Claims();
    std::shared_ptr<ResponseReceiver> gone;
    bool sent = false;
    {
        std::lock_guard<std::mutex> lk(r.m);
        const auto it = r.connections.find(connection);
        Claimed* c = it == r.connections.end() ? nullptr : &it->second;
        if (c != nullptr) {
            if (auto u = c->units.find(port); u != c->units.end()) {
                UnitClaims& unit = u->second;
                ForEachBit(bits, [&](unsigned b) {
                    int& n = unit.counts[b];
                    n -= std::min(n, std::max(count, 0));
                    if (n == 0) unit.enabled &= ~(1u << b);
                });
                if (std::all_of(unit.counts.begin(), unit.counts.end(),
                                [](int n) { return n == 0; })) {
                    c->units.erase(u);
                }
            }
        }
        // Only the open unit's mask is written, and only with bits none of its listeners need.
        if (connection->IsOpenTo(port)) {
            const uint32_t needed = c != nullptr ? NeedsOfOpenUnit(connection, *c).needed : 0;
            const uint32_t unused = bits & ~needed;
            if (unused != 0) {
                SendClear(connection, c, unused);
                sent = true;
            }
        }
        if (c != nullptr && c->units.empty()) {
            // Unsubscribed once the lock is released: its reports take the lock.
            gone = std::move(c->follower);
            r.connections.erase(it);
        }
    }
    r.settled.notify_all();
    gone.reset();
    return sent;
}

void Reapply(IConnectionManager* connection) {
    if (connection == nullptr) return;
    Registry& r = Claims();
    Queued queued;
    {
        std::lock_guard<std::mutex> lk(r.m);
        const auto it = r.connections.find(connection);
        if (it == r.connections.end()) return;
        Claimed& c = it->second;
        // A fresh opening: what earlier requests left on a unit means nothing now.
        c.written = Written{};
        const uint32_t bits = NeedsOfOpenUnit(connection, c).enabled;
        if (bits != 0) queued = SendSet(connection, c, bits);
    }
    r.settled.notify_all();
    queued.Track();
}

bool Taken(IConnectionManager* connection, const std::string& port, uint32_t bits) {
    if (connection == nullptr || bits == 0) return false;
    Registry& r = Claims();
    std::lock_guard<std::mutex> lk(r.m);
    const auto it = r.connections.find(connection);
    return it != r.connections.end() && TakenLocked(connection, port, it->second, bits);
}

bool AwaitTaken(IConnectionManager* connection, const std::string& port, uint32_t bits,
                std::chrono::milliseconds bound) {
    if (connection == nullptr || bits == 0) return false;
    Registry& r = Claims();
    std::unique_lock<std::mutex> lk(r.m);
    // Any set request still on its way may yet cast doubt on these bits (see Pending).
    const auto waiting = [&] {
        const auto it = r.connections.find(connection);
        return it != r.connections.end() && !it->second.written.pending.empty();
    };
    r.settled.wait_for(lk, bound, [&] { return !waiting(); });
    if (waiting()) return false;
    const auto it = r.connections.find(connection);
    return it != r.connections.end() && TakenLocked(connection, port, it->second, bits);
}

}  // namespace Nyx::InterruptMaskClaims
