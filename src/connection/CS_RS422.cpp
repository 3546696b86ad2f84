#include "nyx/connection/CS_RS422.h"

namespace Nyx {

namespace {
constexpr std::size_t kBlockSize = 4;
constexpr int kDefaultBaudRate = 115200;
}  // namespace

struct CS_RS422::Impl {
    std::vector<std::uint8_t> data;
    int baudRate = kDefaultBaudRate;

    // Shifts in unsigned arithmetic: a negative rate or a top byte >= 0x80 must not meet a
    // signed shift.
    void Encode() {
        const auto rate = static_cast<std::uint32_t>(baudRate);
        data.clear();
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
    }

    void Decode() {
        std::uint32_t rate = 0;
        for (std::size_t i = 0; i < kBlockSize; ++i) rate |= std::uint32_t{data[i]} << (8 * i);
        baudRate = static_cast<int>(rate);
    }
};

CS_RS422::CS_RS422() : p_(std::make_unique<Impl>()) {
    p_->Encode();
}

CS_RS422::CS_RS422(int baudRate) : p_(std::make_unique<Impl>()) {
    p_->baudRate = baudRate;
    p_->Encode();
}

CS_RS422::CS_RS422(std::vector<std::uint8_t> data) : p_(std::make_unique<Impl>()) {
    SetData(data);
}

CS_RS422::CS_RS422(const CS_RS422& other) : p_(std::make_unique<Impl>(*other.p_)) {}

CS_RS422& CS_RS422::operator=(const CS_RS422& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

CS_RS422::~CS_RS422() = default;

void CS_RS422::SetBaudRate(const int& baudRate) {
    p_->baudRate = baudRate;
    p_->Encode();
}

int CS_RS422::GetBaudRate() const {
    return p_->baudRate;
}

const std::string& CS_RS422::Ident() const {
    // Made on first use rather than at start-up, so that another object built during static
    // initialisation may already ask for it.
    static const std::string ident = "CS_RS422";
    return ident;
}

const std::vector<std::uint8_t>& CS_RS422::GetData() const {
    return p_->data;
}

void CS_RS422::SetData(const std::vector<std::uint8_t>& data) {
    p_->data = data;
    p_->data.resize(kBlockSize, 0);
    p_->Decode();
}

}  // namespace Nyx
