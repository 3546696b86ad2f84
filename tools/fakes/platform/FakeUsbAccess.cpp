/*
 * Simulates USB devices in memory, with the host side and the far side meeting in one shared state
 * per device. Opening a device yields a handle, the handle hands out endpoints, and an endpoint's
 * Begin creates a transfer that either completes at once or waits in the endpoint's pending queue
 * until a pushed packet, a released hold, a time-out, a cancel, an abort or a close ends it.
 * Device, handle, endpoints and transfers share that state and its mutex. Code that ends transfers
 * gathers their callbacks while holding the mutex and posts them to the dispatcher thread after
 * releasing it. A session number ties handles and endpoints to one opening of the device.
 */
#include "platform/FakeUsbAccess.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace Nyx {

namespace {

using Clock = std::chrono::steady_clock;
using Completion = IUsbEndpoint::Completion;

// Runs completion callbacks one after another on a thread of its own, never on the thread that
// began or completed a transfer: a caller may hold its own locks around Begin or PushIn. The
// queue lives apart from the object so that a callback that drops the last reference to the
// device (and so destroys this dispatcher) leaves the thread something valid to finish with.
class Dispatcher {
  public:
    // The thread gets its own shared reference to the queue, copied from `in_`, so `in_` has to be
    // declared, and so initialised, before `thread_`.
    Dispatcher() : in_(std::make_shared<Inner>()), thread_([in = in_] { Run(in); }) {}
    // Callbacks already queued still run: the thread leaves its loop only when the queue is empty,
    // even after `stop` is set.
    ~Dispatcher() {
        {
            std::lock_guard<std::mutex> lock(in_->mutex);
            in_->stop = true;
        }
        in_->cv.notify_all();
        // When a callback drops the last reference, this destructor runs on the dispatcher thread
        // itself. Joining there would throw std::system_error out of a destructor, so the thread
        // is detached and finishes with its own reference to the queue.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Moves the callbacks to the end of the queue in their given order and leaves `work` empty. An
    // empty list returns early without waking the thread.
    void Post(std::vector<Completion>& work) {
        if (work.empty()) return;
        {
            std::lock_guard<std::mutex> lock(in_->mutex);
            for (auto& w : work) in_->queue.push_back(std::move(w));
        }
        work.clear();
        in_->cv.notify_all();
    }

  private:
    struct Inner {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Completion> queue;
        bool stop = false;
    };

    static void Run(std::shared_ptr<Inner> in) {
        std::unique_lock<std::mutex> lock(in->mutex);
        for (;;) {
            in->cv.wait(lock, [&] { return in->stop || !in->queue.empty(); });
            if (in->queue.empty()) return;  // stopping, nothing left
            Completion c = std::move(in->queue.front());
            in->queue.pop_front();
            // The callback runs unlocked because it may begin or complete other transfers, which
            // end in Post and take this same mutex.
            lock.unlock();
            try {
                c();
            } catch (...) {
                // A completion has nowhere to report to; the bus goes on.
            }
            // Destroys the callback, and whatever it captured, before locking again. Its captures
            // may own the last reference to the device, and the dispatcher's destructor then locks
            // this mutex; doing that with the lock held would deadlock.
            c = nullptr;
            lock.lock();
        }
    }

    std::shared_ptr<Inner> in_;
    std::thread thread_;
};

class FakeTransfer;

}  // namespace

// Everything about one device, kept alive jointly by the device object, the host's handle, its
// endpoints and its transfers. Apart from the dispatcher, which has its own lock, the fields are
// read and written under `mutex`. Methods ending in Locked expect the caller to hold it, and those
// taking `run` leave the callbacks there for the caller to post after unlocking.
struct FakeUsbDevice::State {
    mutable std::mutex mutex;
    std::condition_variable cv;  // a transfer ended
    std::vector<std::vector<EndpointSpec>> settings;
    OutHandler outHandler;
    std::set<uint8_t> holdOut;
    // Per endpoint, how many coming out-transfers are still to be held; Begin counts it down.
    std::map<uint8_t, int> holdNextOut;
    int openFailures = 0;
    bool openByHost = false;
    int openCount = 0;
    int resetCount = 0;
    uint64_t session = 0;  // a new one at every open, so stale handles fail
    // Packets the far side pushed that no in-transfer has fully taken yet, oldest first. Closing
    // the device does not clear them.
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inQueue;
    // Transfers not yet ended, in the order they were begun. For an out-endpoint these are the
    // held ones.
    std::map<uint8_t, std::deque<std::weak_ptr<FakeTransfer>>> pending;
    std::map<uint8_t, std::vector<uint8_t>> received;
    std::map<uint8_t, int> aborts;
    Dispatcher dispatcher;

    void FinishLocked(FakeTransfer& t, UsbTransferStatus status, std::vector<Completion>& run);
    void DrainInLocked(uint8_t ep, std::vector<Completion>& run);
    std::vector<std::shared_ptr<FakeTransfer>> LivePendingLocked(uint8_t ep);
};

namespace {

// One transfer begun by the host. It leaves Pending once, through FinishLocked, and its result
// stays unchanged from then on.
class FakeTransfer : public IUsbTransfer {
  public:
    FakeTransfer(std::shared_ptr<FakeUsbDevice::State> s, uint8_t ep, std::vector<uint8_t> buf,
                 std::optional<Clock::time_point> deadline, Completion onDone)
        : s_(std::move(s)),
          ep_(ep),
          buf_(std::move(buf)),
          deadline_(deadline),
          onDone_(std::move(onDone)) {}

    // Dropped while pending, a transfer is cancelled: its weak entry in the endpoint's queue
    // expires and is passed over. The destructor takes no lock, since the last reference may go
    // while the fake holds its own.

    bool Wait(std::chrono::milliseconds limit) override {
        // Collects the callback if this call is the one that times the transfer out; it is posted
        // after the lock is gone.
        std::vector<Completion> run;
        bool done = false;
        {
            std::unique_lock<std::mutex> lock(s_->mutex);
            const auto end = Clock::now() + limit;
            for (;;) {
                // The status comes before the deadline, so a transfer that completed is reported
                // as such even if its deadline has passed since. The result true means ended in
                // whatever way, not succeeded.
                if (status_ != UsbTransferStatus::Pending) {
                    done = true;
                    break;
                }
                const auto now = Clock::now();
                // The deadline is checked ahead of the caller's limit, so even a Wait with limit 0
                // ends an overdue transfer as TimedOut.
                if (deadline_ && now >= *deadline_) {
                    s_->FinishLocked(*this, UsbTransferStatus::TimedOut, run);
                    done = true;
                    break;
                }
                if (now >= end) break;
                // Sleeps until the earlier of limit and deadline. With a limit of 100 ms and a
                // deadline 30 ms away, it wakes after 30 ms, marks the transfer TimedOut and
                // returns true. The condition variable serves all transfers of the device, so a
                // wake-up may concern another one and the loop checks again.
                auto until = end;
                if (deadline_ && *deadline_ < until) until = *deadline_;
                s_->cv.wait_until(lock, until);
            }
        }
        s_->dispatcher.Post(run);
        return done;
    }

    UsbTransferStatus Status() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return status_;
    }
    size_t Transferred() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return transferred_;
    }
    // Returns a reference without locking. The bytes of an in-transfer are filled in just before
    // it ends, so read them after Wait has returned true or from the completion callback.
    const std::vector<uint8_t>& Buffer() const override { return buf_; }

    void Cancel() override {
        std::vector<Completion> run;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            // A transfer that has already ended keeps its status, and its callback is not posted a
            // second time.
            if (status_ == UsbTransferStatus::Pending)
                s_->FinishLocked(*this, UsbTransferStatus::Cancelled, run);
        }
        s_->cv.notify_all();
        s_->dispatcher.Post(run);
    }

    // Fields below are guarded by the state's mutex.
    std::shared_ptr<FakeUsbDevice::State> s_;
    uint8_t ep_;
    std::vector<uint8_t> buf_;
    std::optional<Clock::time_point> deadline_;
    Completion onDone_;
    UsbTransferStatus status_ = UsbTransferStatus::Pending;
    size_t transferred_ = 0;
};

}  // namespace

// Ends a transfer: sets its status, takes it out of the pending queue and hands its callback to
// `run`. Set `transferred_` beforehand, since this leaves it alone. Expired entries are swept out
// in the same pass, and a transfer that was never queued is fine too.
void FakeUsbDevice::State::FinishLocked(FakeTransfer& t, UsbTransferStatus status,
                                        std::vector<Completion>& run) {
    t.status_ = status;
    auto& q = pending[t.ep_];
    q.erase(std::remove_if(q.begin(), q.end(),
                           [&](auto& w) {
                               auto p = w.lock();
                               return !p || p.get() == &t;
                           }),
            q.end());
    if (t.onDone_) run.push_back(std::move(t.onDone_));
    // A moved-from std::function is in an unspecified state, so it is emptied explicitly to keep
    // the callback from being posted twice.
    t.onDone_ = nullptr;
}

// Returns the pending transfers, oldest first, as strong references. They keep the transfers alive
// while the caller finishes them, and being a copy, the list may be walked while FinishLocked
// erases from the queue.
std::vector<std::shared_ptr<FakeTransfer>> FakeUsbDevice::State::LivePendingLocked(uint8_t ep) {
    std::vector<std::shared_ptr<FakeTransfer>> live;
    auto& q = pending[ep];
    q.erase(std::remove_if(q.begin(), q.end(), [](auto& w) { return w.expired(); }), q.end());
    for (auto& w : q)
        if (auto p = w.lock()) live.push_back(p);
    return live;
}

// Matches queued packets with pending in-transfers until either runs out. A transfer takes bytes
// from one packet at most, so a short packet completes a larger buffer.
void FakeUsbDevice::State::DrainInLocked(uint8_t ep, std::vector<Completion>& run) {
    auto& packets = inQueue[ep];
    while (!packets.empty()) {
        auto live = LivePendingLocked(ep);
        if (live.empty()) return;
        FakeTransfer& t = *live.front();
        auto& packet = packets.front();
        size_t n = std::min(t.buf_.size(), packet.size());
        std::copy_n(packet.begin(), n, t.buf_.begin());
        t.transferred_ = n;
        // A 5-byte packet meeting a 3-byte buffer completes that transfer with 3 bytes and keeps 2
        // for the next. An empty packet takes the other branch: it completes a transfer with 0
        // bytes and is removed.
        if (n < packet.size())
            packet.erase(packet.begin(), packet.begin() + n);
        else
            packets.pop_front();
        FinishLocked(t, UsbTransferStatus::Completed, run);
    }
}

namespace {

// A host-side endpoint bound to the session it was created in. Once that session is over, Begin
// refuses new transfers, even if the device has been opened again.
class FakeEndpoint : public IUsbEndpoint {
  public:
    FakeEndpoint(std::shared_ptr<FakeUsbDevice::State> s, uint64_t session,
                 FakeUsbDevice::EndpointSpec spec)
        : s_(std::move(s)), session_(session), spec_(spec) {}

    uint8_t Address() const override { return spec_.address; }
    UsbEndpointType Type() const override { return spec_.type; }
    void SetTimeout(std::chrono::milliseconds timeout) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        timeout_ = timeout;
    }
    std::chrono::milliseconds Timeout() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return timeout_;
    }

    std::shared_ptr<IUsbTransfer> Begin(std::vector<uint8_t> buffer,
                                        std::chrono::milliseconds timeout,
                                        Completion onDone) override {
        std::optional<Clock::time_point> deadline;
        // A time-out of zero or less means no deadline.
        if (timeout.count() > 0) deadline = Clock::now() + timeout;
        std::vector<Completion> run;
        FakeUsbDevice::OutHandler handler;
        std::shared_ptr<FakeTransfer> t;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            // On this path the callback is dropped without being called, so the caller has to act
            // on the null result.
            if (!s_->openByHost || s_->session != session_) return nullptr;
            t = std::make_shared<FakeTransfer>(s_, spec_.address, std::move(buffer), deadline,
                                               std::move(onDone));
            if (IsIn()) {
                // Queued before draining, so that a packet already waiting goes to an older
                // transfer first.
                s_->pending[spec_.address].push_back(t);
                s_->DrainInLocked(spec_.address, run);
            } else if (s_->holdOut.count(spec_.address) || s_->holdNextOut[spec_.address] > 0) {
                // After two HoldNextOut calls the count is 2: the next two transfers stay pending
                // and the third passes, completing ahead of them.
                if (s_->holdNextOut[spec_.address] > 0) --s_->holdNextOut[spec_.address];
                s_->pending[spec_.address].push_back(t);
            } else {
                auto& rec = s_->received[spec_.address];
                rec.insert(rec.end(), t->buf_.begin(), t->buf_.end());
                t->transferred_ = t->buf_.size();
                s_->FinishLocked(*t, UsbTransferStatus::Completed, run);
                handler = s_->outHandler;
            }
        }
        // The handler was copied under the lock and runs without it. A reply pushed from here has
        // its completions posted before this transfer's own callback, which follows below.
        if (handler) handler(spec_.address, t->buf_.data(), t->buf_.size());
        s_->cv.notify_all();
        // The callback runs on the dispatcher thread and may do so before Begin has returned the
        // transfer to its caller.
        s_->dispatcher.Post(run);
        return t;
    }

    // The blocking form: begins a transfer with the endpoint's time-out and waits for its end. The
    // data travels through a buffer the transfer owns, so `data` is written only after the
    // transfer ended, and only for the bytes that arrived.
    bool Transfer(uint8_t* data, size_t size, size_t& transferred) override {
        transferred = 0;
        const auto timeout = Timeout();
        std::vector<uint8_t> buf =
            IsIn() ? std::vector<uint8_t>(size) : std::vector<uint8_t>(data, data + size);
        auto t = Begin(std::move(buf), timeout, nullptr);
        if (!t) return false;
        // Without a time-out only Abort or Close ends a transfer that nothing completes.
        while (!t->Wait(std::chrono::milliseconds(100))) {
        }
        transferred = t->Transferred();
        if (IsIn()) std::copy_n(t->Buffer().begin(), transferred, data);
        return t->Status() == UsbTransferStatus::Completed;
    }

    void Abort() override {
        std::vector<Completion> run;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            // Counts the call even when nothing is pending.
            ++s_->aborts[spec_.address];
            for (auto& t : s_->LivePendingLocked(spec_.address))
                s_->FinishLocked(*t, UsbTransferStatus::Cancelled, run);
        }
        s_->cv.notify_all();
        s_->dispatcher.Post(run);
    }

  private:
    std::shared_ptr<FakeUsbDevice::State> s_;
    uint64_t session_;
    FakeUsbDevice::EndpointSpec spec_;
    std::chrono::milliseconds timeout_{1000};  // guarded by the state's mutex
};

// The host's handle for one opening of a device. Destroying it closes the device.
class FakeUsbHandle : public IUsbDevice {
  public:
    FakeUsbHandle(std::shared_ptr<FakeUsbDevice::State> s, uint64_t session)
        : s_(std::move(s)), session_(session) {
        SelectAltSetting(0);
    }
    ~FakeUsbHandle() override { Close(); }

    int AltSettingCount() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return IsOpenLocked() ? static_cast<int>(s_->settings.size()) : 0;
    }

    bool SelectAltSetting(int setting) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (!IsOpenLocked() || setting < 0 || setting >= static_cast<int>(s_->settings.size()))
            return false;
        // Builds new endpoint objects, whose time-outs start again at the default of 1000 ms.
        endpoints_.clear();
        for (const auto& spec : s_->settings[setting])
            endpoints_.push_back(std::make_shared<FakeEndpoint>(s_, session_, spec));
        return true;
    }

    std::vector<std::shared_ptr<IUsbEndpoint>> Endpoints() override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (!IsOpenLocked()) return {};
        return endpoints_;
    }

    bool IsOpen() const override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        return IsOpenLocked();
    }

    void Close() override {
        std::vector<Completion> run;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            // Makes a second Close harmless, and keeps a stale handle from closing a session that
            // was opened after its own.
            if (!IsOpenLocked()) return;
            s_->openByHost = false;
            // The first open gives session 1, closing makes it 2 and the next open gives 3, so
            // nothing from session 1 matches again.
            ++s_->session;
            // FinishLocked looks up the queue by an endpoint that is already in the map, so it
            // inserts nothing while the map is being walked.
            for (auto& entry : s_->pending)
                for (auto& t : s_->LivePendingLocked(entry.first))
                    s_->FinishLocked(*t, UsbTransferStatus::Cancelled, run);
            endpoints_.clear();
        }
        s_->cv.notify_all();
        s_->dispatcher.Post(run);
    }

  private:
    bool IsOpenLocked() const { return s_->openByHost && s_->session == session_; }

    std::shared_ptr<FakeUsbDevice::State> s_;
    uint64_t session_;
    std::vector<std::shared_ptr<IUsbEndpoint>> endpoints_;  // guarded by the state's mutex
};

}  // namespace

std::vector<FakeUsbDevice::EndpointSpec> FakeUsbDevice::UnitEndpoints() {
    return {{0x01, UsbEndpointType::Bulk},
            {0x81, UsbEndpointType::Bulk},
            {0x02, UsbEndpointType::Bulk},
            {0x82, UsbEndpointType::Bulk},
            {0x83, UsbEndpointType::Interrupt}};
}

FakeUsbDevice::FakeUsbDevice() : FakeUsbDevice({UnitEndpoints()}) {}

FakeUsbDevice::FakeUsbDevice(std::vector<std::vector<EndpointSpec>> settings)
    : state_(std::make_shared<State>()) {
    state_->settings = std::move(settings);
}

FakeUsbDevice::~FakeUsbDevice() = default;

void FakeUsbDevice::SetOutHandler(OutHandler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->outHandler = std::move(handler);
}

void FakeUsbDevice::PushIn(uint8_t endpoint, std::vector<uint8_t> packet) {
    std::vector<Completion> run;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->inQueue[endpoint].push_back(std::move(packet));
        state_->DrainInLocked(endpoint, run);
    }
    state_->cv.notify_all();
    state_->dispatcher.Post(run);
}

void FakeUsbDevice::SetHoldOut(uint8_t endpoint, bool hold) {
    std::vector<Completion> run;
    std::vector<std::shared_ptr<FakeTransfer>> released;
    OutHandler handler;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (hold) {
            state_->holdOut.insert(endpoint);
            return;
        }
        state_->holdOut.erase(endpoint);
        // Takes all pending transfers on the endpoint, so releasing also completes those held one
        // by one through HoldNextOut.
        released = state_->LivePendingLocked(endpoint);
        for (auto& t : released) {
            auto& rec = state_->received[endpoint];
            rec.insert(rec.end(), t->buf_.begin(), t->buf_.end());
            t->transferred_ = t->buf_.size();
            state_->FinishLocked(*t, UsbTransferStatus::Completed, run);
        }
        handler = state_->outHandler;
    }
    // By now all released transfers are marked Completed; their bytes go to the handler in the
    // order they were begun.
    if (handler)
        for (auto& t : released) handler(endpoint, t->buf_.data(), t->buf_.size());
    state_->cv.notify_all();
    state_->dispatcher.Post(run);
}

void FakeUsbDevice::HoldNextOut(uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->holdNextOut[endpoint];
}

void FakeUsbDevice::SetOpenFailures(int times) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->openFailures = times;
}

bool FakeUsbDevice::IsOpenByHost() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->openByHost;
}

int FakeUsbDevice::OpenCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->openCount;
}

int FakeUsbDevice::ResetCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->resetCount;
}

size_t FakeUsbDevice::PendingIn(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->LivePendingLocked(endpoint).size();
}

int FakeUsbDevice::Aborts(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto it = state_->aborts.find(endpoint);
    return it == state_->aborts.end() ? 0 : it->second;
}

std::vector<uint8_t> FakeUsbDevice::Received(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->received.find(endpoint);
    return it == state_->received.end() ? std::vector<uint8_t>{} : it->second;
}

struct FakeUsbAccess::Impl {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeUsbDevice>> bus;

    // Returns a shared reference, so the device survives being removed from the bus while the
    // caller uses it. The bus lock is released before the caller takes the device's lock.
    std::shared_ptr<FakeUsbDevice> At(int index) {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < 0 || index >= static_cast<int>(bus.size())) return nullptr;
        return bus[index];
    }
};

FakeUsbAccess::FakeUsbAccess() : p_(std::make_unique<Impl>()) {}
FakeUsbAccess::~FakeUsbAccess() = default;

std::shared_ptr<FakeUsbDevice> FakeUsbAccess::AddDevice() {
    auto device = std::make_shared<FakeUsbDevice>();
    AddDevice(device);
    return device;
}

void FakeUsbAccess::AddDevice(std::shared_ptr<FakeUsbDevice> device) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->bus.push_back(std::move(device));
}

// Later devices move down one index. A handle that is already open goes on working, since it
// shares the device's state and not the bus entry.
void FakeUsbAccess::RemoveDevice(const std::shared_ptr<FakeUsbDevice>& device) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->bus.erase(std::remove(p_->bus.begin(), p_->bus.end(), device), p_->bus.end());
}

int FakeUsbAccess::DeviceCount() {
    std::lock_guard<std::mutex> lock(p_->mutex);
    return static_cast<int>(p_->bus.size());
}

std::unique_ptr<IUsbDevice> FakeUsbAccess::Open(int index) {
    auto device = p_->At(index);
    if (!device) return nullptr;
    auto& s = device->state_;
    uint64_t session;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // A planned failure is used up even if the device is already open. Neither kind of refusal
        // adds to `openCount`.
        if (s->openFailures > 0) {
            --s->openFailures;
            return nullptr;
        }
        if (s->openByHost) return nullptr;
        s->openByHost = true;
        ++s->openCount;
        session = ++s->session;
    }
    // Built after the lock is released: the handle's constructor selects alternate setting 0,
    // which takes the same non-recursive mutex.
    return std::make_unique<FakeUsbHandle>(s, session);
}

// Only counts the call; an open session and its transfers are left as they are.
bool FakeUsbAccess::Reset(int index) {
    auto device = p_->At(index);
    if (!device) return false;
    std::lock_guard<std::mutex> lock(device->state_->mutex);
    ++device->state_->resetCount;
    return true;
}

}  // namespace Nyx
