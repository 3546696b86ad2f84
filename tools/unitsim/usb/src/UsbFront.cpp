/*
 * Routes host packets by endpoint: memory data goes straight to the bulk bookkeeping, while
 * message bytes are framed into requests, answered by the unit and queued on the pump. The pump
 * then pushes replies, interrupt reports and upload data into the fake device from its own thread.
 * An upload announced by a request is collected right after that request's reply is queued and
 * inherits its due time. The callbacks for device packets and interrupt reports hold the core
 * weakly, so they do nothing once it is gone.
 */
#include "unitsim/usb/UsbFront.h"

#include <algorithm>
#include <mutex>

#include "Pump.h"

namespace Nyx::Sim {

// Shared with the device's out-handler, which may still be running on the host's thread while
// the front goes away.
struct UsbFront::Core {
    Core(Unit& u, std::shared_ptr<Nyx::FakeUsbDevice> d)
        : unit(u), memory(std::make_shared<BulkMemory>(u)), pump([d](int endpoint, Bytes bytes) {
              // Captures the device rather than the core, so the pump does not keep its own owner
              // alive.
              d->PushIn(static_cast<uint8_t>(endpoint), std::move(bytes));
          }) {}

    void Out(uint8_t endpoint, const uint8_t* data, std::size_t size) {
        if (endpoint == UsbEndpoint::MemoryOut) {
            memory->Receive(data, size);
            return;
        }
        if (endpoint != UsbEndpoint::MessageOut) return;
        // Held across framing and queueing, so replies are queued in the order their requests
        // arrived. Memory data has returned above and relies on the unit's lock instead.
        std::lock_guard<std::mutex> lk(m);
        for (auto& r : framer.Push(data, size)) {
            const auto due =
                pump.Enqueue(unit.Respond(r), UsbEndpoint::MessageIn, UsbEndpoint::InterruptIn);
            // The host reads the memory endpoint only after the announcement's reply.
            if (auto upload = memory->TakeUpload()) PostUpload(std::move(*upload), due);
            unit.Record(r);
        }
    }

    // Runs with m held by Out, which keeps the packet size and the sends-nothing flag steady for
    // the whole upload.
    void PostUpload(Bytes data, std::chrono::steady_clock::time_point due) {
        if (sendsNothing) {
            pump.Post(UsbEndpoint::MemoryIn, Bytes{}, due);
            return;
        }
        // The minimum of 1 keeps the step above zero for empty data. Ten bytes with a packet size
        // of 4 go out as 4, 4 and 2.
        const std::size_t step =
            packetSize == 0 ? std::max<std::size_t>(data.size(), 1) : packetSize;
        for (std::size_t at = 0; at < data.size(); at += step) {
            const std::size_t n = std::min(step, data.size() - at);
            pump.Post(UsbEndpoint::MemoryIn,
                      Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + n)),
                      due);
        }
    }

    Unit& unit;
    std::shared_ptr<BulkMemory> memory;
    mutable std::mutex m;  // guards the fields below
    RequestFramer framer;
    std::size_t packetSize = 0;
    bool sendsNothing = false;
    // Declared last so that it is destroyed first, joining its thread before the other members go.
    Pump pump;
};

UsbFront::UsbFront(Unit& unit, std::shared_ptr<Nyx::FakeUsbDevice> device)
    : device_(std::move(device)), core_(std::make_shared<Core>(unit, device_)) {
    auto memory = core_->memory;
    // The handler owns a share of the bookkeeping, so an announcement can still use it
    // independently of the core's lifetime.
    unit.SetHandler(Bulk::Fc,
                    [memory](UnitState& s, const Request& r) { return memory->Announce(s, r); });
    std::weak_ptr<Core> weak = core_;
    // Reports the unit raises on its own go on the interrupt endpoint.
    sink_ = unit.AddInterruptSink([weak](const Bytes& frame) {
        // Takes only the pump's lock, not m, so a report does not have to wait for Out to finish.
        if (auto core = weak.lock()) core->pump.Post(UsbEndpoint::InterruptIn, frame);
    });
    device_->SetOutHandler([weak](uint8_t endpoint, const uint8_t* data, std::size_t size) {
        if (auto core = weak.lock()) core->Out(endpoint, data, size);
    });
}

UsbFront::~UsbFront() {
    core_->unit.RemoveInterruptSink(sink_);
    device_->SetOutHandler(nullptr);
    core_->unit.SetHandler(Bulk::Fc, nullptr);
}

BulkMemory& UsbFront::Memory() {
    return *core_->memory;
}

void UsbFront::SendInterrupt(uint16_t type, const Bytes& payload) {
    SendInterruptFrame(InterruptFrame(type, payload));
}

void UsbFront::SendInterruptFrame(Bytes frame) {
    core_->pump.Post(UsbEndpoint::InterruptIn, std::move(frame));
}

void UsbFront::InjectReplyPacket(Bytes packet) {
    // Posted for now, but the pump moves it behind the last reply due on this endpoint.
    core_->pump.Post(UsbEndpoint::MessageIn, std::move(packet));
}

void UsbFront::SetUploadPacketSize(std::size_t bytes) {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->packetSize = bytes;
}

void UsbFront::SetUploadSendsNothing(bool nothing) {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->sendsNothing = nothing;
}

std::size_t UsbFront::SkippedBytes() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->framer.SkippedBytes();
}

}  // namespace Nyx::Sim
