/*
 * Keeps one process-wide tally per connection address behind a single mutex, so callers on
 * different threads can compare counts taken at different times. The pointer serves purely as a
 * map key and is not dereferenced here.
 */
#include "connection/ConnectionOpenings.h"

#include <map>
#include <mutex>

namespace Nyx::ConnectionOpenings {

namespace {

struct Registry {
    std::mutex m;
    std::map<const IConnectionManager*, uint64_t> counts;
};

Registry& Openings() {
    static Registry registry;
    return registry;
}

}  // namespace

void Opened(const IConnectionManager* connection) {
    Registry& r = Openings();
    std::lock_guard<std::mutex> lk(r.m);
    ++r.counts[connection];
}

uint64_t Count(const IConnectionManager* connection) {
    Registry& r = Openings();
    std::lock_guard<std::mutex> lk(r.m);
    // Uses find, since operator[] would add an entry for each unknown connection asked about.
    const auto it = r.counts.find(connection);
    return it == r.counts.end() ? 0 : it->second;
}

void Forget(const IConnectionManager* connection) {
    Registry& r = Openings();
    std::lock_guard<std::mutex> lk(r.m);
    r.counts.erase(connection);
}

}  // namespace Nyx::ConnectionOpenings
