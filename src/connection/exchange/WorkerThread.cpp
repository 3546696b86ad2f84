#include "connection/exchange/WorkerThread.h"

#include <utility>

namespace Nyx {

WorkerThread::~WorkerThread() {
    Finish();
}

void WorkerThread::Start(std::function<void()> body) {
    thread_ = std::thread([exit = exit_, body = std::move(body)] {
        body();
        std::function<void()> last;
        {
            std::lock_guard<std::mutex> lk(exit->m);
            last = std::move(exit->last);
        }
        if (last) last();
    });
}

bool WorkerThread::IsCurrent() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void WorkerThread::Finish(std::function<void()> last) {
    if (!thread_.joinable()) {
        if (last) last();
        return;
    }
    if (IsCurrent()) {
        {
            std::lock_guard<std::mutex> lk(exit_->m);
            exit_->last = std::move(last);
        }
        thread_.detach();
        return;
    }
    thread_.join();
    if (last) last();
}

}  // namespace Nyx
