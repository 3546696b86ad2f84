#include "connection/exchange/WorkerThread.h"

#include <utility>

namespace Nyx {

WorkerThread::~WorkerThread() {
    Finish();
}

void WorkerThread::Start(std::function<void()> body) {
    exit_ = std::make_shared<Exit>();
    thread_ = std::thread([exit = exit_, body = std::move(body)] {
        body();
        std::function<void()> last;
        {
            std::lock_guard<std::mutex> lk(exit->m);
            exit->ended = true;
            last = std::move(exit->last);
        }
        exit->cv.notify_all();
        if (last) last();
    });
}

bool WorkerThread::IsCurrent() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void WorkerThread::LetGo() {
    {
        std::lock_guard<std::mutex> lk(exit_->m);
        exit_->letGo = true;
    }
    exit_->cv.notify_all();
}

bool WorkerThread::IsLetGo() const {
    std::lock_guard<std::mutex> lk(exit_->m);
    return exit_->letGo;
}

void WorkerThread::Finish(std::function<void()> last) {
    if (!thread_.joinable()) {
        if (last) last();
        return;
    }
    bool own = IsCurrent();
    if (!own) {
        // A worker held in a handler that waits for this very closing has let itself go: it is
        // left to end on its own, as if this were its own call.
        std::unique_lock<std::mutex> lk(exit_->m);
        exit_->cv.wait(lk, [this] { return exit_->ended || exit_->letGo; });
        own = !exit_->ended;
    }
    if (own) {
        {
            std::lock_guard<std::mutex> lk(exit_->m);
            if (!exit_->ended) {
                exit_->last = std::move(last);
                last = nullptr;
            }
        }
        thread_.detach();
        // Ended meanwhile: its last line has run, so `last` runs here.
        if (last) last();
        return;
    }
    thread_.join();
    if (last) last();
}

}  // namespace Nyx
