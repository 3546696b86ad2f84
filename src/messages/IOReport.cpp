/*
 * Holds a header and a byte payload and converts typed values to and from that payload, least
 * significant byte first whatever the host's byte order. Each Store replaces the payload and sets
 * the header's LEN from its size in bytes; each Load only reads, and takes its bounds from the
 * payload's real size, not from LEN. The number overloads come from one macro over four shared
 * templates, while strings have their own pair.
 */
#include "nyx/messages/IOReport.h"

#include <cstring>
#include <iomanip>
#include <ostream>
#include <type_traits>
#include <utility>

namespace Nyx {

namespace {

// Unsigned integer of the same width, so floats travel as their IEEE bit patterns.
template <std::size_t N>
struct UintOf;
template <>
struct UintOf<1> {
    using type = uint8_t;
};
template <>
struct UintOf<2> {
    using type = uint16_t;
};
template <>
struct UintOf<4> {
    using type = uint32_t;
};
template <>
struct UintOf<8> {
    using type = uint64_t;
};

// The shifts work on the value, not on its memory, so a 16-bit 0x1234 appends 34 and then 12 on
// any host.
template <typename T>
void AppendLE(std::vector<uint8_t>& out, T value) {
    using U = typename UintOf<sizeof(T)>::type;
    U bits;
    // Copying the bits keeps a float's pattern; a cast to U would turn 1.5 into 1.
    std::memcpy(&bits, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
}

// Undoes AppendLE: bytes 34 12 give 0x1234. It reads sizeof(T) bytes without a check, so the
// caller must make sure they are there.
template <typename T>
T ReadLE(const uint8_t* in) {
    using U = typename UintOf<sizeof(T)>::type;
    U bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bits = static_cast<U>(bits | (static_cast<U>(in[i]) << (8 * i)));
    }
    T value;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

bool IsAsciiAlnum(uint8_t b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

}  // namespace

IOReport::IOReport() = default;
IOReport::IOReport(const ReportHeader& header) : header_(header) {}
IOReport::IOReport(const IOReport& other) = default;
IOReport& IOReport::operator=(const IOReport& other) = default;
// The header is copied and the payload taken. The clear() leaves the source surely empty, which a
// moved-from vector does not promise, but the source's LEN keeps its old value.
IOReport::IOReport(IOReport&& other) noexcept
    : header_(other.header_), payload_(std::move(other.payload_)) {
    other.payload_.clear();
}
IOReport& IOReport::operator=(IOReport&& other) noexcept {
    if (this != &other) {
        header_ = other.header_;
        payload_ = std::move(other.payload_);
        other.payload_.clear();
    }
    return *this;
}
IOReport::~IOReport() = default;

void IOReport::SetHeader(const ReportHeader& header) {
    header_ = header;
}
ReportHeader IOReport::GetHeader() const {
    return header_;
}
ReportHeader& IOReport::HeaderRef() {
    return header_;
}
const ReportHeader& IOReport::HeaderRef() const {
    return header_;
}
// LEN is left as it was, so the header can still announce bytes that are gone.
void IOReport::ClearPayload() {
    payload_.clear();
}

namespace {

template <typename T>
int StoreScalar(std::vector<uint8_t>& payload, ReportHeader& header, T value) {
    payload.clear();
    AppendLE(payload, value);
    header.LEN = static_cast<uint16_t>(payload.size());
    return static_cast<int>(payload.size());
}

// A payload too short for T gives zero instead of a read past its end; bytes after the first
// sizeof(T) are ignored.
template <typename T>
T LoadScalar(const std::vector<uint8_t>& payload) {
    if (payload.size() < sizeof(T)) return T{};
    return ReadLE<T>(payload.data());
}

template <typename T>
int StoreVector(std::vector<uint8_t>& payload, ReportHeader& header, const std::vector<T>& values) {
    payload.clear();
    payload.reserve(values.size() * sizeof(T));
    for (const T& v : values) AppendLE(payload, v);
    // LEN is 16 bits wide; larger counts keep their low bits, and requests never get that far.
    header.LEN = static_cast<uint16_t>(payload.size());
    return static_cast<int>(payload.size());
}

template <typename T>
std::vector<T> LoadVector(const std::vector<uint8_t>& payload) {
    std::vector<T> values;
    values.reserve(payload.size() / sizeof(T));
    // i moves by whole elements and never passes the size, so the unsigned subtraction cannot
    // wrap. Seven bytes read as 16-bit values give three of them, and the last byte is dropped.
    for (std::size_t i = 0; payload.size() - i >= sizeof(T); i += sizeof(T)) {
        values.push_back(ReadLE<T>(payload.data() + i));
    }
    return values;
}

}  // namespace

// Overloads cannot differ by return type alone, so the unnamed Tag argument selects which Load is
// meant.
#define NYX_PAYLOAD_TYPE(T)                                    \
    int IOReport::Store(const T& value) {                      \
        return StoreScalar(payload_, header_, value);          \
    }                                                          \
    T IOReport::Load(Tag<T>) const {                           \
        return LoadScalar<T>(payload_);                        \
    }                                                          \
    int IOReport::Store(const std::vector<T>& values) {        \
        return StoreVector(payload_, header_, values);         \
    }                                                          \
    std::vector<T> IOReport::Load(Tag<std::vector<T>>) const { \
        return LoadVector<T>(payload_);                        \
    }

// char, signed char and unsigned char are three distinct types in C++, so each needs its own
// entry.
NYX_PAYLOAD_TYPE(signed char)
NYX_PAYLOAD_TYPE(char)
NYX_PAYLOAD_TYPE(unsigned char)
NYX_PAYLOAD_TYPE(short)
NYX_PAYLOAD_TYPE(unsigned short)
NYX_PAYLOAD_TYPE(int)
NYX_PAYLOAD_TYPE(unsigned int)
NYX_PAYLOAD_TYPE(float)
NYX_PAYLOAD_TYPE(double)
#undef NYX_PAYLOAD_TYPE

int IOReport::Store(const std::string& text) {
    // C-string length: a name padded with NULs travels without its padding.
    const std::size_t n = std::strlen(text.c_str());
    payload_.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    header_.LEN = static_cast<uint16_t>(payload_.size());
    return static_cast<int>(payload_.size());
}

// Stops at the first byte that is not an ASCII letter or digit: a payload of "AB1-2" loads as
// "AB1". A stored text with spaces or punctuation therefore does not come back whole.
std::string IOReport::Load(Tag<std::string>) const {
    std::size_t n = 0;
    while (n < payload_.size() && IsAsciiAlnum(payload_[n])) ++n;
    return std::string(payload_.begin(), payload_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::ostream& operator<<(std::ostream& os, const IOReport& report) {
    // Callers log other numbers on the same stream afterwards: leave it as we found it.
    const std::ios_base::fmtflags flags = os.flags();
    const char fill = os.fill();
    const ReportHeader& h = report.header_;
    os << std::hex << std::setfill('0');
    // setw lasts for one output only, hence the repeats, and is a minimum: ADDR 0x1234 still
    // prints four digits. The casts keep the one-byte fields from being printed as characters.
    os << "ID: " << std::setw(2) << static_cast<unsigned>(h.ID);
    os << "   HDR: " << std::setw(2) << static_cast<unsigned>(h.HDR);
    os << "   CONTEXT: " << std::setw(2) << static_cast<unsigned>(h.CONTEXT);
    os << "   ADDR: " << std::setw(2) << h.ADDR;
    os << "   LEN: " << std::setw(2) << h.LEN << std::endl;
    os << "DATA: ";
    for (std::size_t i = 0; i < report.payload_.size(); ++i) {
        os << std::setw(2) << static_cast<unsigned>(report.payload_[i]) << " ";
        if (i != 0 && i % 16 == 0) os << std::endl;
    }
    os.flags(flags);
    os.fill(fill);
    return os;
}

}  // namespace Nyx
