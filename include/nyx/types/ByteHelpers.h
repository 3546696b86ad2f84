// Scalars to and from bytes: host order for report payloads and EEPROM data, explicit little
// endian for files and firmware images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace Nyx {
namespace detail {

/// True for the scalar types a report payload carries.
template <typename T>
struct IsPayloadScalar
    : std::integral_constant<
          bool, std::is_same<T, signed char>::value || std::is_same<T, char>::value ||
                    std::is_same<T, unsigned char>::value || std::is_same<T, short>::value ||
                    std::is_same<T, unsigned short>::value || std::is_same<T, int>::value ||
                    std::is_same<T, unsigned int>::value || std::is_same<T, float>::value ||
                    std::is_same<T, double>::value> {};

/// True for the unsigned integers of 1, 2, 4 and 8 bytes.
template <typename T>
struct IsLEUnsigned : std::integral_constant<bool, std::is_same<T, std::uint8_t>::value ||
                                                       std::is_same<T, std::uint16_t>::value ||
                                                       std::is_same<T, std::uint32_t>::value ||
                                                       std::is_same<T, std::uint64_t>::value> {};

}  // namespace detail

/// The value whose in-memory bytes are the first sizeof(T) bytes of v; 0 when v is shorter.
template <typename T>
T FromBytes(const std::vector<std::uint8_t>& v) {
    static_assert(detail::IsPayloadScalar<T>::value, "FromBytes: not a payload scalar type");
    T value{};
    if (v.size() >= sizeof(T)) {
        std::memcpy(&value, v.data(), sizeof(T));
    }
    return value;
}

/// The sizeof(T) in-memory bytes of x (least significant first on the kit's hosts).
template <typename T>
std::vector<std::uint8_t> ToBytes(const T& x) {
    static_assert(detail::IsPayloadScalar<T>::value, "ToBytes: not a payload scalar type");
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &x, sizeof(T));
    return bytes;
}

/// Reads sizeof(T) bytes at p, least significant first, whatever the host's byte order.
template <typename T>
T FromLEBytes(const std::uint8_t* p) {
    static_assert(detail::IsLEUnsigned<T>::value,
                  "FromLEBytes: not an unsigned integer of 1, 2, 4 or 8 bytes");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return static_cast<T>(value);
}

/// Writes x to p as sizeof(T) bytes, least significant first.
template <typename T>
void ToLEBytes(std::uint8_t* p, const T& x) {
    static_assert(detail::IsLEUnsigned<T>::value,
                  "ToLEBytes: not an unsigned integer of 1, 2, 4 or 8 bytes");
    std::uint64_t value = x;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(value & 0xFFu);
        value >>= 8;
    }
}

}  // namespace Nyx
