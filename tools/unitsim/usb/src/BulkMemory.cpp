/*
 * Moves chunks between the host and the unit's memory in two steps: an announcement fixes
 * direction, address and length, then the data follows. Download bytes are written at a cursor
 * that advances with each packet, while an upload is copied when announced and waits in a single
 * slot until it is taken. The cursor, the counters and the slot are touched only under the unit's
 * lock.
 */
#include "unitsim/usb/BulkMemory.h"

#include <algorithm>

#include "unitsim/Memory.h"

namespace Nyx::Sim {

Answer BulkMemory::Announce(UnitState& s, const Request& r) {
    if (r.read || r.payload.size() != 8 || r.addr > Bulk::Upload) return Answer::Refuse();
    Announcement a;
    a.upload = r.addr == Bulk::Upload;
    a.length = ReadLe(r.payload, 0, 4);
    a.address = ReadLe(r.payload, 4, 4);
    // Checked before any state changes, so a refused announcement leaves the chunk in progress as
    // it was.
    if (!ControllerMemory::Fits(a.address, a.length)) return Answer::Refuse();
    announcements_.push_back(a);
    if (a.upload) {
        upload_ = s.memory.Read(a.address, a.length);
        s.memory.End(s, TransferEnd{TransferPath::Bulk, true, a.address, a.length, {}});
    } else {
        // Replaces the current download outright: bytes an unfinished chunk still expected are
        // forgotten, not added to the new count.
        chunk_ = a;
        writeAt_ = a.address;
        outstanding_ = a.length;
    }
    return Answer::Ack();
}

void BulkMemory::Receive(const uint8_t* data, std::size_t size) {
    unit_.WithState([&](UnitState& s) {
        // With 6 bytes outstanding, a 10-byte packet writes 6 and adds 4 to the stray count.
        const std::size_t n = std::min(size, outstanding_);
        if (n > 0) {
            s.memory.Write(writeAt_, Bytes(data, data + n));
            writeAt_ += static_cast<uint32_t>(n);
            outstanding_ -= n;
            if (outstanding_ == 0)
                s.memory.End(s, TransferEnd{TransferPath::Bulk, false, chunk_.address,
                                            chunk_.length, {}});
        }
        stray_ += size - n;
    });
}

std::optional<Bytes> BulkMemory::TakeUpload() {
    return unit_.WithState([&](UnitState&) {
        std::optional<Bytes> out = std::move(upload_);
        // A moved-from optional still holds a value, so without the reset a second call would
        // return one too.
        upload_.reset();
        return out;
    });
}

std::vector<Announcement> BulkMemory::Announcements() const {
    return unit_.Inspect([&](const UnitState&) { return announcements_; });
}

Bytes BulkMemory::Read(uint32_t address, std::size_t size) const {
    return ReadMemory(unit_, address, size);
}

void BulkMemory::Write(uint32_t address, const Bytes& bytes) {
    WriteMemory(unit_, address, bytes);
}

std::size_t BulkMemory::Outstanding() const {
    return unit_.Inspect([&](const UnitState&) { return outstanding_; });
}

std::size_t BulkMemory::Stray() const {
    return unit_.Inspect([&](const UnitState&) { return stray_; });
}

}  // namespace Nyx::Sim
