/*
 * Holds the controller's memory as pages created on first write, so a large address space costs
 * little. Beside the bytes it keeps the transfer window, named regions, a scratch allocator, and
 * the resolvers and hooks that others register. End records a finished transfer and then tells the
 * hooks.
 */
#include "unitsim/ControllerMemory.h"

#include <algorithm>

namespace Nyx::Sim {

// Returns n bytes in every case: pages not yet written and addresses past the end read as zero.
Bytes ControllerMemory::Read(uint32_t address, std::size_t n) const {
    Bytes out(n, 0);
    std::size_t at = 0;
    while (at < n) {
        // Computed in 64 bits, since a 32-bit sum near the top would wrap to address 0.
        const uint64_t a = static_cast<uint64_t>(address) + at;
        if (a >= Memory::Size) break;
        const auto page = static_cast<uint32_t>(a / kPage);
        const std::size_t offset = a % kPage;
        const std::size_t take = std::min(n - at, kPage - offset);
        auto it = pages_.find(page);
        if (it != pages_.end())
            std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(offset), take,
                        out.begin() + static_cast<std::ptrdiff_t>(at));
        at += take;
    }
    return out;
}

bool ControllerMemory::Write(uint32_t address, const Bytes& data) {
    // Tested before the first page is touched, so a write goes in whole or not at all.
    if (!Fits(address, data.size())) return false;
    std::size_t at = 0;
    while (at < data.size()) {
        const uint64_t a = static_cast<uint64_t>(address) + at;
        const auto page = static_cast<uint32_t>(a / kPage);
        const std::size_t offset = a % kPage;
        const std::size_t take = std::min(data.size() - at, kPage - offset);
        Bytes& p = pages_[page];
        if (p.empty()) p.assign(kPage, 0);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), take,
                    p.begin() + static_cast<std::ptrdiff_t>(offset));
        at += take;
    }
    return true;
}

void ControllerMemory::OpenWindow(uint32_t base, std::size_t length, bool upload) {
    window_ = Window{base, length, upload, 0, true};
}

std::optional<Region> ControllerMemory::Named(const std::string& name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

void ControllerMemory::Name(const std::string& name, Region r) {
    names_[name] = r;
}

std::optional<uint32_t> ControllerMemory::Allocate(std::size_t length) {
    const uint64_t at = scratchNext_;
    if (!Fits(at, length)) return std::nullopt;
    // Every file starts on a 512-byte boundary, as TFTP blocks are counted.
    scratchNext_ = static_cast<uint32_t>((at + std::max<std::size_t>(length, 1) + 511) & ~511ull);
    return static_cast<uint32_t>(at);
}

int ControllerMemory::AddResolver(Resolver r) {
    const int id = nextId_++;
    resolvers_.emplace(id, std::move(r));
    return id;
}

int ControllerMemory::AddHook(Hook h) {
    const int id = nextId_++;
    hooks_.emplace(id, std::move(h));
    return id;
}

// Hooks and resolvers draw ids from one counter, so an id names one or the other and trying both
// maps is harmless.
void ControllerMemory::Remove(int id) {
    hooks_.erase(id);
    resolvers_.erase(id);
}

void ControllerMemory::End(UnitState& s, TransferEnd e) {
    // Recorded before the hooks run. A hook removed by another during this walk is still called,
    // and one added waits for the next end.
    ended_.push_back(e);
    // A hook may add or remove hooks: walk a copy.
    const auto hooks = hooks_;
    for (const auto& [id, hook] : hooks) hook(s, e);
}

}  // namespace Nyx::Sim
