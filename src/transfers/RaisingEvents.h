// Which operations' events a thread is raising at the moment.
#pragma once

#include <algorithm>
#include <vector>

namespace Nyx {

/// Marks, for its lifetime, that the calling thread is raising the events of `operation`. An
/// operation that raises an event on its caller's thread asks `On` first: a handler of its own
/// events that starts it again would otherwise hear the new run's end nested inside its own
/// call, before it has returned. Such an event goes to the operation's own thread instead, and
/// comes once that handler has returned.
class RaisingEvents {
  public:
    explicit RaisingEvents(const void* operation) { Marks().push_back(operation); }
    ~RaisingEvents() { Marks().pop_back(); }
    RaisingEvents(const RaisingEvents&) = delete;
    RaisingEvents& operator=(const RaisingEvents&) = delete;

    /// Whether the calling thread is raising events of the operation now.
    static bool On(const void* operation) {
        const std::vector<const void*>& marks = Marks();
        return std::find(marks.begin(), marks.end(), operation) != marks.end();
    }

  private:
    static std::vector<const void*>& Marks() {
        thread_local std::vector<const void*> marks;
        return marks;
    }
};

}  // namespace Nyx
