/*
 * Lists and opens FTDI bridges through libftdi1 and turns its blocking reads into a queue with a
 * receive notification. Listing and opening each make their own context; that of an opened bridge
 * passes to the device object, whose reader thread fills the queue that Read, GetQueueStatus and
 * WaitForReceive look at. The access and its devices share the Impl, which records the serial
 * numbers that are open: opening adds one and closing removes it. Devices refer to the Impl
 * weakly, so they may outlive the access. Built without libftdi1, listing and opening report
 * Unavailable.
 */
#include "platform/LibFtdiAccess.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/PlatformRegistry.h"

#ifdef NYX_HAVE_LIBFTDI1
#include <ftdi.h>
#include <libusb.h>
#endif

namespace Nyx {

struct LibFtdiAccess::Impl {
    // Unset means the registry's ids; a given but empty vector counts as set and matches no
    // device. Written only during construction, so it is read without the mutex.
    std::optional<std::vector<UsbId>> ids;
    std::mutex mutex;  // guards everything below
    SerialFilter filter;
    std::vector<FtdiDeviceInfo> list;
    // Filled by this access's own opens alone: it refuses a second open and supplies FlagOpen, but
    // knows nothing of other processes.
    std::set<std::string> openSerials;

    std::vector<UsbId> Ids() const { return ids ? *ids : PlatformRegistry::FtdiIds(); }
};

#ifdef NYX_HAVE_LIBFTDI1

namespace {

// Bytes the reader keeps for the caller before it stops reading: the bridge then holds further
// bytes back itself, so nothing is lost while a caller is slow.
constexpr size_t ReceiveQueueLimit = 1 << 20;
// The limit is tested before a read, so the queue can pass it by less than one chunk: 1048575
// bytes plus 4096 gives at most 1052671.
constexpr int ReadChunk = 4096;

struct FtdiContextDeleter {
    void operator()(ftdi_context* c) const {
        if (c) ftdi_free(c);
    }
};
using FtdiContextPtr = std::unique_ptr<ftdi_context, FtdiContextDeleter>;

// libftdi reads synchronously, while the transport wants a receive notification and a queue it
// can ask for its fill level: a reader thread turns the one into the other.
class LibFtdiDevice : public IFtdiDevice {
  public:
    LibFtdiDevice(FtdiContextPtr ctx, std::weak_ptr<LibFtdiAccess::Impl> owner, std::string serial)
        : ctx_(std::move(ctx)), owner_(std::move(owner)), serial_(std::move(serial)) {
        // Started in the body, when every member is initialised, because the loop uses the
        // mutexes, the queue and the flags from its first step.
        reader_ = std::thread([this] { ReadLoop(); });
    }

    ~LibFtdiDevice() override { Close(); }

    // Received bytes wait in two places, the bridge with its context and rx_, so both are emptied,
    // and the pending notifications go with them. Taking readUsbMutex_ waits for a read in
    // progress. Where both mutexes are needed, the USB one comes first.
    FtdiStatus Purge(uint32_t mask) override {
        if (!IsOpen()) return FtdiStatus::NotOpen;
        int r = 0;
        if (mask & FtdiPurgeRx) {
            std::lock_guard<std::mutex> usb(readUsbMutex_);
            r |= ftdi_tciflush(ctx_.get());
            std::lock_guard<std::mutex> lock(mutex_);
            rx_.clear();
            rxChar_ = false;
            notified_ = false;
        }
        if (mask & FtdiPurgeTx) {
            std::lock_guard<std::mutex> usb(writeUsbMutex_);
            r |= ftdi_tcoflush(ctx_.get());
        }
        return r == 0 ? FtdiStatus::Ok : FtdiStatus::IoError;
    }

    FtdiStatus SetLatencyTimer(uint8_t milliseconds) override {
        if (!IsOpen()) return FtdiStatus::NotOpen;
        if (milliseconds < 1) return FtdiStatus::InvalidArgument;
        std::lock_guard<std::mutex> usb(writeUsbMutex_);
        return ftdi_set_latency_timer(ctx_.get(), milliseconds) == 0 ? FtdiStatus::Ok
                                                                     : FtdiStatus::IoError;
    }

    // Asking clears rxChar_ but leaves notified_ alone: the reader sets both, and each has its own
    // consumer, so a status query does not use up the wake-up meant for WaitForReceive. The counts
    // are filled in even when the device is closed.
    FtdiStatus GetQueueStatus(uint32_t& rxBytes, uint32_t& txBytes,
                              uint32_t& eventStatus) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rxBytes = static_cast<uint32_t>(rx_.size());
        txBytes = 0;  // libftdi writes synchronously: nothing waits in a host-side queue
        eventStatus = rxChar_ ? FtdiEventRxChar : 0;
        rxChar_ = false;
        return closed_ ? FtdiStatus::NotOpen : FtdiStatus::Ok;
    }

    // Several chunks that arrive before the call give a single true, so the caller should drain
    // the queue after each one. Close ends the wait early, with false unless a notification was
    // pending. A failed device also gives true, which sends the caller on to Read and its error.
    bool WaitForReceive(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(mutex_);
        bool got = cv_.wait_for(lock, timeout, [this] { return notified_ || closed_; });
        bool result = got && notified_;
        notified_ = false;
        return result;
    }

    // Bytes received before a failure are still handed out; IoError comes only when the queue is
    // empty. An empty queue on a working device gives Ok with 0 bytes. With 10 bytes queued and a
    // size of 4, it returns 4 and leaves 6, for which no new notification is raised.
    FtdiStatus Read(uint8_t* buffer, uint32_t size, uint32_t& bytesRead) override {
        bytesRead = 0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return FtdiStatus::NotOpen;
        if (failed_ && rx_.empty()) return FtdiStatus::IoError;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, rx_.size()));
        std::copy_n(rx_.begin(), n, buffer);
        rx_.erase(rx_.begin(), rx_.begin() + n);
        bytesRead = n;
        if (n > 0) cv_.notify_all();  // the reader may wait for room
        return FtdiStatus::Ok;
    }

    FtdiStatus Write(const uint8_t* data, uint32_t size, uint32_t& bytesWritten) override {
        bytesWritten = 0;
        if (!IsOpen()) return FtdiStatus::NotOpen;
        if (size == 0) return FtdiStatus::Ok;
        // Separate from the reader's mutex, so a write need not wait for a read that is sitting
        // out its time-out. The size is capped because libftdi takes an int; bytesWritten tells
        // the caller what remains.
        std::lock_guard<std::mutex> usb(writeUsbMutex_);
        int r =
            ftdi_write_data(ctx_.get(), data, static_cast<int>(std::min<uint32_t>(size, 1 << 30)));
        if (r < 0) return FtdiStatus::IoError;
        bytesWritten = static_cast<uint32_t>(r);
        return FtdiStatus::Ok;
    }

    // The order matters. closed_ is set first, so that one caller alone does the work and the
    // reader sees it; mutex_ is released before the join, because the reader needs it to finish.
    // The context goes only after the join, as the reader may be inside a read on it. The serial
    // number is given up last, so the same device cannot be opened again through this access until
    // its USB handle is closed.
    FtdiStatus Close() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return FtdiStatus::Ok;
            closed_ = true;
        }
        cv_.notify_all();
        if (reader_.joinable()) reader_.join();
        ftdi_usb_close(ctx_.get());
        ctx_.reset();
        if (auto owner = owner_.lock()) {
            std::lock_guard<std::mutex> lock(owner->mutex);
            owner->openSerials.erase(serial_);
        }
        return FtdiStatus::Ok;
    }

  private:
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !closed_;
    }

    void ReadLoop() {
        std::vector<uint8_t> buf(ReadChunk);
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return closed_ || rx_.size() < ReceiveQueueLimit; });
                if (closed_) return;
            }
            int n;
            {
                // mutex_ is not held here, so callers can drain the queue or ask for its status
                // while the read blocks.
                std::lock_guard<std::mutex> usb(readUsbMutex_);
                n = ftdi_read_data(ctx_.get(), buf.data(), ReadChunk);
            }
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    rx_.insert(rx_.end(), buf.begin(), buf.begin() + n);
                    rxChar_ = true;
                    notified_ = true;
                }
                cv_.notify_all();
            } else if (n == 0 || n == LIBUSB_ERROR_TIMEOUT) {
                // The bridge answers an empty read after its latency time; pace the polling.
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return closed_; });
                if (closed_) return;
            } else {
                // Unplugged or broken: readers see IoError once the queue is drained.
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
                // Wakes a caller blocked in WaitForReceive now rather than at its time-out. The
                // thread ends here; a failed device has to be closed and opened again.
                notified_ = true;
                cv_.notify_all();
                return;
            }
        }
    }

    FtdiContextPtr ctx_;
    std::weak_ptr<LibFtdiAccess::Impl> owner_;
    std::string serial_;
    std::mutex readUsbMutex_;   // the context's read buffer
    std::mutex writeUsbMutex_;  // writes and control requests
    std::mutex mutex_;          // guards the fields below
    std::condition_variable cv_;
    std::deque<uint8_t> rx_;
    bool rxChar_ = false;
    bool notified_ = false;
    bool failed_ = false;
    bool closed_ = false;
    std::thread reader_;
};

FtdiContextPtr NewContext() {
    // ftdi_new fails (null) when libusb cannot be initialised, as on a host without USB.
    FtdiContextPtr ctx(ftdi_new());
    // Has to be set before the open, which is where libftdi acts on it.
    if (ctx) ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    return ctx;
}

}  // namespace

#endif  // NYX_HAVE_LIBFTDI1

LibFtdiAccess::LibFtdiAccess() : p_(std::make_shared<Impl>()) {}

LibFtdiAccess::LibFtdiAccess(std::vector<UsbId> ids) : p_(std::make_shared<Impl>()) {
    p_->ids = std::move(ids);
}

LibFtdiAccess::~LibFtdiAccess() = default;

// Applies to later opens; devices already open are not tested again.
void LibFtdiAccess::SetSerialFilter(SerialFilter filter) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->filter = std::move(filter);
}

FtdiStatus LibFtdiAccess::GetDeviceInfo(uint32_t index, FtdiDeviceInfo& info) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    if (index >= p_->list.size()) return FtdiStatus::NotFound;
    info = p_->list[index];
    // Worked out at the time of asking, so an entry listed before the device was opened still
    // shows it as open.
    if (p_->openSerials.count(info.serialNumber)) info.flags |= FtdiDeviceInfo::FlagOpen;
    return FtdiStatus::Ok;
}

#ifdef NYX_HAVE_LIBFTDI1

// The bus is searched without the mutex and the result swapped in at the end, so other calls are
// not held up by USB traffic. Each call replaces the list, even with an empty one when the library
// is unavailable, so earlier indexes no longer hold.
FtdiStatus LibFtdiAccess::CreateDeviceList(uint32_t& count) {
    count = 0;
    std::vector<FtdiDeviceInfo> found;
    FtdiStatus status = FtdiStatus::Ok;
    FtdiContextPtr ctx = NewContext();
    if (!ctx) {
        status = FtdiStatus::Unavailable;
    } else {
        for (const UsbId& id : p_->Ids()) {
            ftdi_device_list* devices = nullptr;
            // Only devices with the ids asked for are looked at; reading their strings opens the
            // USB device briefly but leaves its driver and interfaces alone.
            if (ftdi_usb_find_all(ctx.get(), &devices, id.vendor, id.product) < 0) continue;
            for (ftdi_device_list* d = devices; d != nullptr; d = d->next) {
                FtdiDeviceInfo info;
                char description[64] = {};
                char serial[16] = {};
                if (ftdi_usb_get_strings(ctx.get(), d->dev, nullptr, 0, description,
                                         sizeof description, serial, sizeof serial) < 0) {
                    // Unreadable (often: no permission); listed without a serial number, which
                    // no prefix accepts.
                    description[0] = serial[0] = '\0';
                }
                description[sizeof description - 1] = '\0';
                serial[sizeof serial - 1] = '\0';
                info.serialNumber = serial;
                info.description = description;
                // Vendor 0x0403 with product 0x6001 gives 0x04036001; below, bus 2 with address 5
                // gives 0x0205.
                info.id = (uint32_t(id.vendor) << 16) | id.product;
                info.locationId = (uint32_t(libusb_get_bus_number(d->dev)) << 8) |
                                  libusb_get_device_address(d->dev);
                found.push_back(std::move(info));
            }
            ftdi_list_free(&devices);
        }
    }
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->list = std::move(found);
    count = static_cast<uint32_t>(p_->list.size());
    return status;
}

FtdiStatus LibFtdiAccess::OpenBySerialNumber(const std::string& serialNumber,
                                             std::unique_ptr<IFtdiDevice>& device) {
    // Closes a device the caller still holds in it, which also frees its serial number; reopening
    // the same unit would otherwise be refused below.
    device.reset();
    {
        std::lock_guard<std::mutex> lock(p_->mutex);
        if (serialNumber.empty()) return FtdiStatus::InvalidArgument;
        // The filter runs with the mutex held, so it must not call back into this access: the
        // mutex is not recursive.
        if (p_->filter && !p_->filter(serialNumber)) return FtdiStatus::NotPermitted;
        if (p_->openSerials.count(serialNumber)) return FtdiStatus::OpenFailed;
    }
    FtdiContextPtr ctx = NewContext();
    if (!ctx) return FtdiStatus::Unavailable;
    FtdiStatus status = FtdiStatus::NotFound;
    for (const UsbId& id : p_->Ids()) {
        // A later id can still succeed after a failure. If one id gives -4 and the next -3, the
        // status stays OpenFailed, so a unit that was found is not reported as missing.
        int r = ftdi_usb_open_desc(ctx.get(), id.vendor, id.product, nullptr, serialNumber.c_str());
        if (r == 0) {
            status = FtdiStatus::Ok;
            break;
        }
        // -3: no device with that serial number among these ids; anything else found it but
        // could not open it.
        if (r != -3) status = FtdiStatus::OpenFailed;
    }
    if (status != FtdiStatus::Ok) return status;
    // Reads return within this time when the bridge is silent; writes give up after the other.
    ctx->usb_read_timeout = 100;
    ctx->usb_write_timeout = 1000;
    {
        std::lock_guard<std::mutex> lock(p_->mutex);
        p_->openSerials.insert(serialNumber);
    }
    device = std::make_unique<LibFtdiDevice>(std::move(ctx), p_, serialNumber);
    return FtdiStatus::Ok;
}

#else  // without libftdi1 the bus is simply empty

// The list stays empty, so GetDeviceInfo answers NotFound for every index.
FtdiStatus LibFtdiAccess::CreateDeviceList(uint32_t& count) {
    count = 0;
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->list.clear();
    return FtdiStatus::Unavailable;
}

FtdiStatus LibFtdiAccess::OpenBySerialNumber(const std::string&,
                                             std::unique_ptr<IFtdiDevice>& device) {
    device.reset();
    return FtdiStatus::Unavailable;
}

#endif

}  // namespace Nyx
