/*
 * Finds USB devices by vendor and product id through libusb and runs asynchronous bulk and
 * interrupt transfers on one interface of each. A thread per access handles libusb's events and
 * runs the completion callbacks, on which Wait, Transfer and Abort depend. Begin submits a
 * transfer and records it in the device's core; closing the core cancels what is outstanding and
 * waits for it before releasing the handle. An open device shares ownership of the Impl, so the
 * context and the event thread last as long as it does. Built without libusb, no device is found.
 */
#include "platform/LibUsbAccess.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "messages/privateutil.h"
#include "platform/PlatformRegistry.h"

#ifdef NYX_HAVE_LIBUSB1
#include <libusb.h>
#endif

namespace Nyx {

#ifdef NYX_HAVE_LIBUSB1

struct LibUsbAccess::Impl {
    std::optional<std::vector<UsbId>> ids;
    int interfaceNumber = 0;
    // Null when libusb could not be initialised; the searches then find nothing and no event
    // thread runs.
    libusb_context* ctx = nullptr;
    std::atomic<bool> stop{false};
    std::thread events;

    std::vector<UsbId> Ids() const { return ids ? *ids : PlatformRegistry::CypressIds(); }

    void Start() {
        if (libusb_init(&ctx) != 0) {
            ctx = nullptr;
            return;
        }
        events = std::thread([this] {
            while (!stop.load()) {
                // At most 100 ms per round, so the loop looks at stop regularly even when no event
                // arrives.
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
            }
        });
    }

    // Runs when the access and every device core have let go. The thread is woken and joined
    // before libusb_exit, since it would otherwise go on handling events on a context that is
    // gone.
    ~Impl() {
        if (!ctx) return;
        stop = true;
        libusb_interrupt_event_handler(ctx);
        if (events.joinable()) events.join();
        libusb_exit(ctx);
    }

    // The index-th device with a wanted id, in bus order, with a reference the caller unrefs.
    libusb_device* Nth(int index) {
        if (!ctx || index < 0) return nullptr;
        const auto wanted = Ids();
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0) return nullptr;
        libusb_device* found = nullptr;
        int seen = 0;
        for (ssize_t i = 0; i < n && !found; ++i) {
            libusb_device_descriptor d{};
            // Skipped without being counted, as in Count, so that both number the devices alike.
            if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
            if (!UsbIdListed(wanted, d.idVendor, d.idProduct)) continue;
            // The extra reference keeps the device valid when freeing the list drops the list's
            // own.
            if (seen++ == index) found = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        return found;
    }

    int Count() {
        if (!ctx) return 0;
        const auto wanted = Ids();
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        if (n < 0) return 0;
        int count = 0;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0 &&
                UsbIdListed(wanted, d.idVendor, d.idProduct))
                ++count;
        }
        libusb_free_device_list(list, 1);
        return count;
    }
};

namespace {

using Completion = IUsbEndpoint::Completion;
using Clock = std::chrono::steady_clock;

struct EndpointSpec {
    uint8_t address;
    UsbEndpointType type;
};

struct DeviceCore;

// What libusb's callback sees. It keeps itself alive while submitted, so that neither a
// dropped handle nor a closed device can free the buffer under the kernel.
struct TransferCore {
    libusb_transfer* xfer = nullptr;
    // libusb holds a raw pointer into this from submission until the callback, so it must not be
    // resized in between.
    std::vector<uint8_t> buf;
    uint8_t endpoint = 0;
    std::mutex mutex;
    std::condition_variable cv;
    UsbTransferStatus status = UsbTransferStatus::Pending;
    size_t transferred = 0;
    Completion onDone;
    std::shared_ptr<TransferCore> self;

    ~TransferCore() {
        if (xfer) libusb_free_transfer(xfer);
    }

    // True once the transfer has ended in any way, failure included; Status tells which. False
    // means the limit passed and the transfer is still running.
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [this] { return status != UsbTransferStatus::Pending; });
    }

    // Only asks for the end: the status stays Pending until the callback runs, and a transfer that
    // finishes first keeps its own result. The mutex is released before the call into libusb
    // because the callback takes it too.
    void Cancel() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (status != UsbTransferStatus::Pending) return;
        }
        libusb_cancel_transfer(xfer);
    }

    static void LIBUSB_CALL Callback(libusb_transfer* t) {
        auto* core = static_cast<TransferCore*>(t->user_data);
        // Declared outside the locked block: if this is the last reference, the core and its mutex
        // must not go while the lock is still held.
        std::shared_ptr<TransferCore> keep;
        Completion done;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            switch (t->status) {
                case LIBUSB_TRANSFER_COMPLETED:
                    core->status = UsbTransferStatus::Completed;
                    break;
                case LIBUSB_TRANSFER_TIMED_OUT:
                    core->status = UsbTransferStatus::TimedOut;
                    break;
                case LIBUSB_TRANSFER_CANCELLED:
                    core->status = UsbTransferStatus::Cancelled;
                    break;
                case LIBUSB_TRANSFER_STALL:
                    core->status = UsbTransferStatus::Stalled;
                    break;
                case LIBUSB_TRANSFER_NO_DEVICE:
                    core->status = UsbTransferStatus::NoDevice;
                    break;
                case LIBUSB_TRANSFER_OVERFLOW:
                    core->status = UsbTransferStatus::Overflow;
                    break;
                default:
                    core->status = UsbTransferStatus::Error;
                    break;
            }
            core->transferred = t->actual_length > 0 ? static_cast<size_t>(t->actual_length) : 0;
            // Moved out so that it runs without the mutex and may ask its handle for the status,
            // and so that whatever it captured is let go afterwards.
            done = std::move(core->onDone);
            keep = std::move(core->self);
        }
        // Waiters are woken before the completion runs, so Wait can return while onDone is still
        // to come.
        core->cv.notify_all();
        if (done) {
            try {
                // Runs on the event thread. It must not wait for another transfer, since this same
                // thread would have to deliver that one's end. An exception is stopped here
                // because the caller is libusb's C code.
                done();
            } catch (...) {
            }
        }
        // `keep` may be the last reference: the transfer is freed here, which libusb allows
        // from its own callback.
    }
};

class TransferHandle : public IUsbTransfer {
  public:
    explicit TransferHandle(std::shared_ptr<TransferCore> core) : core_(std::move(core)) {}
    // Dropping the handle cancels a transfer that is still pending, so a caller has to keep it for
    // as long as it wants the result.
    ~TransferHandle() override { core_->Cancel(); }

    bool Wait(std::chrono::milliseconds limit) override { return core_->Wait(limit); }
    UsbTransferStatus Status() const override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->status;
    }
    size_t Transferred() const override {
        std::lock_guard<std::mutex> lock(core_->mutex);
        return core_->transferred;
    }
    // Not locked: to be read only once the transfer has ended, as an incoming one may be written
    // to until then.
    const std::vector<uint8_t>& Buffer() const override { return core_->buf; }
    void Cancel() override { core_->Cancel(); }

  private:
    std::shared_ptr<TransferCore> core_;
};

// An open device. Every transfer begun on it is tracked, so that closing cancels them and waits
// for their callbacks before the handle goes.
struct DeviceCore {
    std::shared_ptr<LibUsbAccess::Impl> access;
    libusb_device_handle* handle = nullptr;
    int interfaceNumber = 0;
    // One entry per alternate setting of the chosen interface, in descriptor order; filled by Open
    // and not changed afterwards.
    std::vector<std::vector<EndpointSpec>> settings;
    std::mutex mutex;
    bool closed = false;
    // Weak, so that tracking a transfer does not prolong its life; Live drops the expired entries.
    std::vector<std::weak_ptr<TransferCore>> transfers;

    ~DeviceCore() { Close(); }

    // Call with the mutex held. A negative endpoint selects all transfers. An ended transfer whose
    // handle is still held is included, which does no harm: cancelling and waiting return at once
    // for it.
    std::vector<std::shared_ptr<TransferCore>> Live(int endpoint) {
        std::vector<std::shared_ptr<TransferCore>> live;
        transfers.erase(
            std::remove_if(transfers.begin(), transfers.end(), [](auto& w) { return w.expired(); }),
            transfers.end());
        for (auto& w : transfers)
            if (auto p = w.lock())
                if (endpoint < 0 || p->endpoint == endpoint) live.push_back(p);
        return live;
    }

    // Cancels and waits; true when every cancelled transfer has ended.
    static bool CancelAll(const std::vector<std::shared_ptr<TransferCore>>& live) {
        // All are cancelled before the first wait, so they wind down together. The limit is per
        // transfer: three that never end take six seconds.
        for (auto& t : live) t->Cancel();
        bool all = true;
        // The wait stands before the && so that the remaining transfers are still waited for after
        // one has failed.
        for (auto& t : live) all = t->Wait(std::chrono::milliseconds(2000)) && all;
        return all;
    }

    void Close() {
        std::vector<std::shared_ptr<TransferCore>> live;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return;
            // Set under the mutex Begin holds while submitting, so a transfer is either in this
            // list or refused. The mutex is released before the wait, because a completion may
            // call Begin, which takes it.
            closed = true;
            live = Live(-1);
        }
        if (!CancelAll(live)) {
            // A transfer the kernel still owns would write into freed memory after a close;
            // keeping the handle open is the lesser harm.
            NYX_LOG(error) << "USB device closed with transfers still pending";
            return;
        }
        // Releasing the interface is also what lets libusb give the device back to the kernel
        // driver it detached.
        libusb_release_interface(handle, interfaceNumber);
        libusb_close(handle);
        handle = nullptr;
    }
};

class LibUsbEndpoint : public IUsbEndpoint {
  public:
    LibUsbEndpoint(std::shared_ptr<DeviceCore> dev, EndpointSpec spec)
        : dev_(std::move(dev)), spec_(spec) {}

    uint8_t Address() const override { return spec_.address; }
    UsbEndpointType Type() const override { return spec_.type; }
    void SetTimeout(std::chrono::milliseconds timeout) override { timeoutMs_ = timeout.count(); }
    std::chrono::milliseconds Timeout() const override {
        return std::chrono::milliseconds(timeoutMs_.load());
    }

    // Null when the endpoint is neither bulk nor interrupt, the buffer is too long for libusb's
    // int length, the device is closed, or libusb refuses the transfer. onDone is not called in
    // these cases.
    std::shared_ptr<IUsbTransfer> Begin(std::vector<uint8_t> buffer,
                                        std::chrono::milliseconds timeout,
                                        Completion onDone) override {
        if (spec_.type != UsbEndpointType::Bulk && spec_.type != UsbEndpointType::Interrupt)
            return nullptr;
        if (buffer.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
        auto core = std::make_shared<TransferCore>();
        core->xfer = libusb_alloc_transfer(0);
        if (!core->xfer) return nullptr;
        core->buf = std::move(buffer);
        core->endpoint = spec_.address;
        core->onDone = std::move(onDone);
        // Zero or a negative time-out becomes 0, which libusb takes as no time-out.
        const unsigned ms = timeout.count() > 0 ? static_cast<unsigned>(timeout.count()) : 0;
        std::lock_guard<std::mutex> lock(dev_->mutex);
        if (dev_->closed) return nullptr;
        if (spec_.type == UsbEndpointType::Bulk)
            libusb_fill_bulk_transfer(core->xfer, dev_->handle, spec_.address, core->buf.data(),
                                      static_cast<int>(core->buf.size()), TransferCore::Callback,
                                      core.get(), ms);
        else
            libusb_fill_interrupt_transfer(core->xfer, dev_->handle, spec_.address,
                                           core->buf.data(), static_cast<int>(core->buf.size()),
                                           TransferCore::Callback, core.get(), ms);
        // Set before the submission, since the callback may run on the event thread before
        // libusb_submit_transfer returns.
        core->self = core;
        if (libusb_submit_transfer(core->xfer) != 0) {
            // No callback follows a refused submission, so the reference to itself has to be
            // broken here or the core would never be freed.
            core->self.reset();
            return nullptr;
        }
        dev_->transfers.push_back(core);
        return std::make_shared<TransferHandle>(core);
    }

    // Blocks until the transfer ends. A short read still counts as success: 100 bytes arriving for
    // a request of 512 give true with transferred at 100. After a time-out the result is false,
    // but transferred and the data hold what did arrive.
    bool Transfer(uint8_t* data, size_t size, size_t& transferred) override {
        transferred = 0;
        const auto timeout = Timeout();
        std::vector<uint8_t> buf =
            IsIn() ? std::vector<uint8_t>(size) : std::vector<uint8_t>(data, data + size);
        auto t = Begin(std::move(buf), timeout, nullptr);
        if (!t) return false;
        // libusb ends the transfer at its time-out; without one only Abort or Close does.
        while (!t->Wait(std::chrono::milliseconds(100))) {
        }
        transferred = std::min(size, t->Transferred());
        if (IsIn()) std::copy_n(t->Buffer().begin(), transferred, data);
        return t->Status() == UsbTransferStatus::Completed;
    }

    // Covers the transfers listed at this moment; the endpoint stays usable for new ones. The wait
    // takes place without the device mutex, so completions can use the device meanwhile.
    void Abort() override {
        std::vector<std::shared_ptr<TransferCore>> live;
        {
            std::lock_guard<std::mutex> lock(dev_->mutex);
            live = dev_->Live(spec_.address);
        }
        DeviceCore::CancelAll(live);
    }

  private:
    std::shared_ptr<DeviceCore> dev_;
    EndpointSpec spec_;
    // Milliseconds; atomic because one thread may set it while another starts a transfer.
    std::atomic<long> timeoutMs_{1000};
};

class LibUsbDevice : public IUsbDevice {
  public:
    explicit LibUsbDevice(std::shared_ptr<DeviceCore> dev) : dev_(std::move(dev)) {
        // Fills endpoints_ from the start, which needs the interface to be claimed already.
        SelectAltSetting(0);
    }
    ~LibUsbDevice() override { Close(); }

    int AltSettingCount() override {
        std::lock_guard<std::mutex> lock(dev_->mutex);
        return dev_->closed ? 0 : static_cast<int>(dev_->settings.size());
    }

    bool SelectAltSetting(int setting) override {
        std::lock_guard<std::mutex> lock(dev_->mutex);
        if (dev_->closed || setting < 0 || setting >= static_cast<int>(dev_->settings.size()))
            return false;
        // A device with a single setting may not implement SET_INTERFACE; setting 0 is
        // already selected once the interface is claimed.
        if (dev_->settings.size() > 1 &&
            libusb_set_interface_alt_setting(dev_->handle, dev_->interfaceNumber, setting) != 0)
            return false;
        // Reached only on success, so a refused setting leaves the old endpoints in place. The new
        // objects start with the default time-out; those handed out earlier keep the addresses of
        // the old setting.
        endpoints_.clear();
        for (const auto& spec : dev_->settings[setting])
            endpoints_.push_back(std::make_shared<LibUsbEndpoint>(dev_, spec));
        return true;
    }

    std::vector<std::shared_ptr<IUsbEndpoint>> Endpoints() override {
        std::lock_guard<std::mutex> lock(dev_->mutex);
        if (dev_->closed) return {};
        return endpoints_;
    }

    bool IsOpen() const override {
        std::lock_guard<std::mutex> lock(dev_->mutex);
        return !dev_->closed;
    }

    void Close() override { dev_->Close(); }

  private:
    std::shared_ptr<DeviceCore> dev_;
    std::vector<std::shared_ptr<IUsbEndpoint>> endpoints_;  // guarded by the core's mutex
};

}  // namespace

LibUsbAccess::LibUsbAccess() : p_(std::make_shared<Impl>()) {
    p_->Start();
}

LibUsbAccess::LibUsbAccess(std::vector<UsbId> ids, int interfaceNumber)
    : p_(std::make_shared<Impl>()) {
    p_->ids = std::move(ids);
    p_->interfaceNumber = interfaceNumber;
    p_->Start();
}

LibUsbAccess::~LibUsbAccess() = default;

bool LibUsbAccess::Available() const {
    return p_->ctx != nullptr;
}

int LibUsbAccess::DeviceCount() {
    return p_->Count();
}

std::unique_ptr<IUsbDevice> LibUsbAccess::Open(int index) {
    libusb_device* dev = p_->Nth(index);
    if (!dev) return nullptr;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev, &h);
    if (r != 0) {
        libusb_unref_device(dev);
        return nullptr;
    }
    auto core = std::make_shared<DeviceCore>();
    core->access = p_;
    core->handle = h;
    core->interfaceNumber = p_->interfaceNumber;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) == 0) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            for (int a = 0; a < itf.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = itf.altsetting[a];
                // Interface 0 with an empty setting 0 and a setting 1 of two endpoints gives two
                // entries, of sizes 0 and 2.
                if (alt.bInterfaceNumber != p_->interfaceNumber) continue;
                std::vector<EndpointSpec> eps;
                // The low two bits of bmAttributes are the transfer type, 2 for bulk and 3 for
                // interrupt, and the cast relies on UsbEndpointType using the same numbers.
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    eps.push_back({alt.endpoint[e].bEndpointAddress,
                                   static_cast<UsbEndpointType>(alt.endpoint[e].bmAttributes & 3)});
                core->settings.push_back(std::move(eps));
            }
        }
        libusb_free_config_descriptor(config);
    }
    // The open handle holds its own reference from here on.
    libusb_unref_device(dev);
    // Has to come before the claim, which is when libusb detaches the driver.
    libusb_set_auto_detach_kernel_driver(h, 1);
    if (core->settings.empty() || libusb_claim_interface(h, p_->interfaceNumber) != 0) {
        // Marks the core as closed so that its destructor does not release and close the handle a
        // second time.
        core->closed = true;
        libusb_close(h);
        core->handle = nullptr;
        return nullptr;
    }
    return std::make_unique<LibUsbDevice>(core);
}

// Works through a handle of its own and claims no interface. The index is counted as in Open, and
// may mean another device afterwards if this one re-enumerates.
bool LibUsbAccess::Reset(int index) {
    libusb_device* dev = p_->Nth(index);
    if (!dev) return false;
    libusb_device_handle* h = nullptr;
    int r = libusb_open(dev, &h);
    libusb_unref_device(dev);
    if (r != 0) return false;
    r = libusb_reset_device(h);
    libusb_close(h);
    // NOT_FOUND: the device re-enumerated as a new one, which a reset may do.
    return r == 0 || r == LIBUSB_ERROR_NOT_FOUND;
}

#else  // without libusb the bus is simply empty

struct LibUsbAccess::Impl {};

LibUsbAccess::LibUsbAccess() : p_(std::make_shared<Impl>()) {}
LibUsbAccess::LibUsbAccess(std::vector<UsbId>, int) : p_(std::make_shared<Impl>()) {}
LibUsbAccess::~LibUsbAccess() = default;
bool LibUsbAccess::Available() const {
    return false;
}
int LibUsbAccess::DeviceCount() {
    return 0;
}
std::unique_ptr<IUsbDevice> LibUsbAccess::Open(int) {
    return nullptr;
}
bool LibUsbAccess::Reset(int) {
    return false;
}

#endif

}  // namespace Nyx
