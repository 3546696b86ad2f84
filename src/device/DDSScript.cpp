/*
 * Builds the register writes of a script and stores them as one file in the unit's file area. A
 * DDSScriptRegister holds a register number and its data bytes, and GetBytes turns it into the
 * number followed by exactly as many bytes as the width table gives. DDSScriptDownload::Store
 * joins those in script order, finds space for the result and writes it with a table entry.
 */
#include "nyx/device/DDSScript.h"

#include <algorithm>
#include <array>
#include <utility>

#include "device/EepromSession.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/device/FileSystemTableEntry.h"
#include "nyx/device/FileSystemWriter.h"

namespace Nyx {

namespace {

constexpr std::uint8_t kScriptFileType = 3;

// Widths by register number; -1 where no register is. Built at compile time and only read, so
// an unknown number can never add an entry.
constexpr std::array<int, 65> kWidths = [] {
    std::array<int, 65> w{};
    // Zero is a real width, held by REG64, so unused numbers need -1 to stay distinguishable from
    // it.
    for (auto& x : w) x = -1;
    const int known[] = {1, 3, 2, 3, 4, 2, 3, 2, 4, 4};
    for (int i = 0; i < 10; ++i) w[static_cast<std::size_t>(i)] = known[i];
    for (int i = DDSScriptRegister::CW1; i <= DDSScriptRegister::CW15; ++i)
        w[static_cast<std::size_t>(i)] = 4;
    w[DDSScriptRegister::REG64] = 0;
    return w;
}();

}  // namespace

int DDSScriptRegister::Width(Name name) {
    // A negative name becomes a huge unsigned value, so the one comparison rejects numbers below
    // and above the table.
    const auto n = static_cast<std::size_t>(name);
    return n < kWidths.size() ? kWidths[n] : -1;
}

struct DDSScriptRegister::Impl {
    Name name;
    std::deque<std::uint8_t> data;
};

DDSScriptRegister::DDSScriptRegister(Name name) : p_(std::make_unique<Impl>(Impl{name, {}})) {}

DDSScriptRegister::DDSScriptRegister(Name name, std::initializer_list<std::uint8_t> data)
    : p_(std::make_unique<Impl>(Impl{name, std::deque<std::uint8_t>(data)})) {}

DDSScriptRegister::DDSScriptRegister(Name name, const std::deque<std::uint8_t>& data)
    : p_(std::make_unique<Impl>(Impl{name, data})) {}

DDSScriptRegister::DDSScriptRegister(const DDSScriptRegister& other)
    : p_(std::make_unique<Impl>(*other.p_)) {}

DDSScriptRegister& DDSScriptRegister::operator=(const DDSScriptRegister& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

DDSScriptRegister::~DDSScriptRegister() = default;

// Sets no limit on the count; bytes past the register's width are kept here and left out by
// GetBytes.
std::size_t DDSScriptRegister::Append(std::uint8_t value) {
    p_->data.push_back(value);
    return p_->data.size();
}

// Cuts or zero-pads the data to the width. Register 1 has width 3, so data {0xAA} gives 01 AA 00
// 00 and a fourth data byte would be dropped; an unknown register gives an empty vector.
std::vector<std::uint8_t> DDSScriptRegister::GetBytes() const {
    const int width = Width(p_->name);
    if (width < 0) return {};
    std::vector<std::uint8_t> out;
    out.reserve(1 + static_cast<std::size_t>(width));
    out.push_back(static_cast<std::uint8_t>(p_->name));
    const std::size_t n = std::min(p_->data.size(), static_cast<std::size_t>(width));
    out.insert(out.end(), p_->data.begin(), p_->data.begin() + static_cast<std::ptrdiff_t>(n));
    out.resize(1 + static_cast<std::size_t>(width), 0);
    return out;
}

DDSScriptRegister::Name DDSScriptRegister::GetName() const {
    return p_->name;
}

const std::deque<std::uint8_t>& DDSScriptRegister::GetData() const {
    return p_->data;
}

// ---------------------------------------------------------------------------------------------

struct DDSScriptDownload::Impl {
    // Both members are references, so the system and the script must outlive the download; Store
    // reads the script as it stands when called.
    NyxSystem& system;
    const DDSScript& script;
};

DDSScriptDownload::DDSScriptDownload(NyxSystem& system, const DDSScript& script)
    : p_(std::make_unique<Impl>(Impl{system, script})) {}

DDSScriptDownload::~DDSScriptDownload() = default;

int DDSScriptDownload::Store(const std::string& name, bool isDefault) {
    std::vector<std::uint8_t> body;
    for (const DDSScriptRegister& write : p_->script) {
        // The synthesiser would read the bytes after an unknown register as the next writes.
        if (DDSScriptRegister::Width(write.GetName()) < 0)
            return FileSystemNoSlot("DDSScriptDownload::Store", "the script names an unknown register");
        const std::vector<std::uint8_t> bytes = write.GetBytes();
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    std::uint32_t address = 0;
    // The search takes the complete body, so it follows the loop, and the address it finds goes
    // into the entry; failures up to here return before the writer is reached.
    if (!FileSystemManager(p_->system).FindSpace(address, body))
        return FileSystemNoSlot("DDSScriptDownload::Store", "no room in the file area for the script");
    const FileSystemTableEntry entry(kScriptFileType, address,
                                     static_cast<std::uint32_t>(body.size()), isDefault, name);
    return FileSystemWriter(p_->system, entry, body).Write();
}

}  // namespace Nyx
