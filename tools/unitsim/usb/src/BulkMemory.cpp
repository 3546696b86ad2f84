#include "unitsim/usb/BulkMemory.h"

#include <algorithm>

namespace Nyx::Sim {

Answer BulkMemory::Announce(const Request& r) {
    if (r.read || r.payload.size() != 8 || r.addr > Bulk::Upload) return Answer::Refuse();
    Announcement a;
    a.upload = r.addr == Bulk::Upload;
    a.length = ReadLe(r.payload, 0, 4);
    a.address = ReadLe(r.payload, 4, 4);
    if (static_cast<uint64_t>(a.address) + a.length > Bulk::MemorySize) return Answer::Refuse();
    std::lock_guard<std::mutex> lk(m_);
    announcements_.push_back(a);
    if (a.upload) {
        Bytes out(a.length, 0);
        const std::size_t have = memory_.size() > a.address
                                     ? std::min<std::size_t>(memory_.size() - a.address, a.length)
                                     : 0;
        std::copy_n(memory_.begin() + a.address, have, out.begin());
        upload_ = std::move(out);
    } else {
        writeAt_ = a.address;
        outstanding_ = a.length;
    }
    return Answer::Ack();
}

void BulkMemory::Receive(const uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lk(m_);
    const std::size_t n = std::min(size, outstanding_);
    if (n > 0) {
        if (memory_.size() < writeAt_ + n) memory_.resize(writeAt_ + n, 0);
        std::copy_n(data, n, memory_.begin() + writeAt_);
        writeAt_ += static_cast<uint32_t>(n);
        outstanding_ -= n;
    }
    stray_ += size - n;
}

std::optional<Bytes> BulkMemory::TakeUpload() {
    std::lock_guard<std::mutex> lk(m_);
    std::optional<Bytes> out = std::move(upload_);
    upload_.reset();
    return out;
}

std::vector<Announcement> BulkMemory::Announcements() const {
    std::lock_guard<std::mutex> lk(m_);
    return announcements_;
}

Bytes BulkMemory::Read(uint32_t address, std::size_t size) const {
    std::lock_guard<std::mutex> lk(m_);
    Bytes out(size, 0);
    if (memory_.size() > address)
        std::copy_n(memory_.begin() + address, std::min(size, memory_.size() - address),
                    out.begin());
    return out;
}

void BulkMemory::Write(uint32_t address, const Bytes& bytes) {
    std::lock_guard<std::mutex> lk(m_);
    if (memory_.size() < address + bytes.size()) memory_.resize(address + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
}

std::size_t BulkMemory::Outstanding() const {
    std::lock_guard<std::mutex> lk(m_);
    return outstanding_;
}

std::size_t BulkMemory::Stray() const {
    std::lock_guard<std::mutex> lk(m_);
    return stray_;
}

}  // namespace Nyx::Sim
