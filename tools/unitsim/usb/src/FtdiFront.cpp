#include "unitsim/usb/FtdiFront.h"

#include <mutex>

#include "Pump.h"

namespace Nyx::Sim {

namespace {
constexpr int kReplies = 0;
}  // namespace

// Shared with the device's write handler, which may still be running on the host's thread while
// the front goes away.
struct FtdiFront::Core {
    Core(Unit& u, std::shared_ptr<Nyx::FakeFtdiDevice> d)
        : unit(u), pump([d](int, Bytes bytes) { d->PushToHost(bytes); }) {}

    void Feed(const uint8_t* data, std::size_t size) {
        // Requests are answered in arrival order: the framer and the queueing of the replies go
        // together under one lock.
        std::lock_guard<std::mutex> lk(m);
        for (auto& r : framer.Push(data, size)) {
            pump.Enqueue(unit.Respond(r), kReplies, -1);
            unit.Record(r);
        }
    }

    Unit& unit;
    mutable std::mutex m;
    RequestFramer framer;
    Pump pump;
};

FtdiFront::FtdiFront(Unit& unit, std::shared_ptr<Nyx::FakeFtdiDevice> device)
    : device_(std::move(device)), core_(std::make_shared<Core>(unit, device_)) {
    std::weak_ptr<Core> weak = core_;
    device_->SetWriteHandler([weak](const uint8_t* data, std::size_t size) {
        if (auto core = weak.lock()) core->Feed(data, size);
    });
}

FtdiFront::~FtdiFront() {
    device_->SetWriteHandler(nullptr);
}

void FtdiFront::Feed(const uint8_t* data, std::size_t size) {
    core_->Feed(data, size);
}

void FtdiFront::InjectIntoStream(Bytes bytes) {
    core_->pump.Post(kReplies, std::move(bytes));
}

std::size_t FtdiFront::SkippedBytes() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->framer.SkippedBytes();
}

std::size_t FtdiFront::BadFrames() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->framer.BadFrames();
}

}  // namespace Nyx::Sim
