// A thread of an operation whose owner may be destroyed from one of the handlers it runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

namespace Nyx {

/// An operation's worker thread. Its owner's destructor calls `Finish`: from another thread
/// that waits for the body to return; from the worker itself (a handler it runs destroys the
/// owner) it cannot, so the thread is detached and ends on its own once the handler returns,
/// and the owner hands it, as `last`, what must outlive the body (see `Retire`).
class WorkerThread {
  public:
    WorkerThread() = default;
    /// Finishes (see `Finish`).
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /// Runs `body` on a new thread. The last one started must have been finished.
    void Start(std::function<void()> body);
    /// Whether the calling thread is this worker.
    bool IsCurrent() const;
    /// Whether a worker is started and not yet finished.
    bool Running() const { return thread_.joinable(); }
    /// From another thread: returns once the body has returned, and runs `last` there; or, for
    /// a worker that has let itself go, at once, `last` then running on the worker after its
    /// body's last line. From the worker: returns at once, as for one let go.
    void Finish(std::function<void()> last = {});
    /// Called on the worker, by a handler it runs that is destroying the owner while another
    /// thread may be waiting in `Finish` for this very worker (a closing under way): that wait
    /// ends now rather than when the body returns, which it cannot while the handler waits for
    /// the owner's end. The worker then ends on its own, and must touch nothing of the owner
    /// once the handler has returned.
    void LetGo();
    /// Whether the worker has let itself go.
    bool IsLetGo() const;

  private:
    struct Exit {
        mutable std::mutex m;
        std::condition_variable cv;
        bool ended = false;
        bool letGo = false;
        std::function<void()> last;
    };
    std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
    std::thread thread_;
};

/// Ends the workers of an owner being destroyed and frees its state. From another thread every
/// worker is joined and the state freed before this returns. From one of the workers (a
/// handler it runs destroys the owner) the others are joined and the state is left to that
/// worker, which frees it after its body's last line: the body may go on touching the state
/// until then, but nothing outside it. Either way no worker is left joinable.
template <class State>
void Retire(std::unique_ptr<State>& state, std::initializer_list<WorkerThread*> workers) {
    WorkerThread* own = nullptr;
    for (WorkerThread* w : workers) {
        if (w->IsCurrent()) {
            own = w;
        } else {
            w->Finish();
        }
    }
    if (own == nullptr) {
        state.reset();
        return;
    }
    State* kept = state.release();
    own->Finish([kept] { delete kept; });
}

}  // namespace Nyx
