#include "connection/InterruptMaskClaims.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "nyx/connection/IConnectionManager.h"

namespace Nyx::InterruptMaskClaims {

namespace {

void SendMask(IConnectionManager* connection, uint16_t op, uint32_t payload) {
    connection->SendMsg(WriteValueRequest<uint32_t>(FunctionCode::InterruptMask, op, payload));
}

using Counts = std::array<int, 32>;

struct Claimed {
    Counts counts{};
    // Bits whose claims asked for them to be set: a controller too old for a bit is never sent
    // it again either.
    uint32_t enabled = 0;
};

struct Registry {
    std::mutex m;
    // Connection managers outlive the objects that claim bits on them; an entry goes when its
    // last count does, so a later connection at the same address starts clean.
    std::map<IConnectionManager*, Claimed> counts;
};

Registry& Claims() {
    static Registry registry;
    return registry;
}

}  // namespace

void Claim(IConnectionManager* connection, uint32_t bits, bool enable) {
    if (connection == nullptr || bits == 0) return;
    Registry& r = Claims();
    std::lock_guard<std::mutex> lk(r.m);
    Claimed& c = r.counts[connection];
    for (unsigned b = 0; b < 32; ++b) {
        if ((bits >> b) & 1u) ++c.counts[b];
    }
    if (enable) {
        c.enabled |= bits;
        SendMask(connection, InterruptMaskOp::Set, bits);
    }
}

bool Release(IConnectionManager* connection, uint32_t bits, int count) {
    if (connection == nullptr || bits == 0) return false;
    Registry& r = Claims();
    std::lock_guard<std::mutex> lk(r.m);
    uint32_t unused = 0;
    auto it = r.counts.find(connection);
    for (unsigned b = 0; b < 32; ++b) {
        if (!((bits >> b) & 1u)) continue;
        if (it != r.counts.end()) {
            int& n = it->second.counts[b];
            n -= std::min(n, std::max(count, 0));
            if (n == 0) {
                unused |= 1u << b;
                it->second.enabled &= ~(1u << b);
            }
        } else {
            unused |= 1u << b;
        }
    }
    if (it != r.counts.end() &&
        std::all_of(it->second.counts.begin(), it->second.counts.end(),
                    [](int n) { return n == 0; })) {
        r.counts.erase(it);
    }
    if (unused == 0) return false;
    SendMask(connection, InterruptMaskOp::Keep, ~unused);
    return true;
}

void Reapply(IConnectionManager* connection) {
    if (connection == nullptr) return;
    Registry& r = Claims();
    std::lock_guard<std::mutex> lk(r.m);
    const auto it = r.counts.find(connection);
    if (it == r.counts.end()) return;
    if (it->second.enabled != 0) SendMask(connection, InterruptMaskOp::Set, it->second.enabled);
}

int Count(IConnectionManager* connection, unsigned bit) {
    if (bit >= 32) return 0;
    Registry& r = Claims();
    std::lock_guard<std::mutex> lk(r.m);
    auto it = r.counts.find(connection);
    return it == r.counts.end() ? 0 : it->second.counts[bit];
}

}  // namespace Nyx::InterruptMaskClaims
