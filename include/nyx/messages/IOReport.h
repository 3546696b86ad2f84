// Common base of requests and replies: a header and a little-endian byte payload.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/ReportHeader.h"

namespace Nyx {

class ReportSerialiser;
class ReportParser;

/// A report: header plus payload. Reports are values; copies carry header and payload.
///
/// Payload accessors exist for `signed char`, `char`, `unsigned char`, `short`, `unsigned short`,
/// `int`, `unsigned int`, `float`, `double`, a `std::vector` of each, and `std::string`. Every
/// setter replaces the payload and sets `LEN` to its byte count (low 16 bits). Getters never fail:
/// a payload too short for a scalar reads as 0, a trailing partial vector element is dropped, and
/// a string is the leading run of ASCII letters and digits.
class NYX_API IOReport {
  public:
    /// A default header and an empty payload.
    IOReport();
    /// The given header and an empty payload.
    explicit IOReport(const ReportHeader& header);
    /// Copies header and payload.
    IOReport(const IOReport& other);
    IOReport& operator=(const IOReport& other);
    /// Takes the payload; the source keeps its header and is left with an empty payload.
    IOReport(IOReport&& other) noexcept;
    IOReport& operator=(IOReport&& other) noexcept;
    virtual ~IOReport();

    /// Replaces the whole header, `LEN` included; the payload stays as it is.
    void SetHeader(const ReportHeader& header);
    /// A copy of the header.
    ReportHeader GetHeader() const;
    /// The header itself, to change single fields in place.
    ReportHeader& HeaderRef();
    const ReportHeader& HeaderRef() const;

    /// Empties the payload; `LEN` keeps its value (a read request wants bytes it does not carry).
    void ClearPayload();

    /// Replaces the payload with the value's little-endian bytes; returns the byte count.
    template <typename T>
    int SetPayload(const T& value) {
        return Store(value);
    }

    /// The payload read as a `T` from its little-endian bytes (see above for a short payload).
    template <typename T>
    T GetPayload() const {
        return Load(Tag<T>{});
    }

  private:
    template <typename T>
    struct Tag {};

    // One overload per payload type: any other type fails to compile instead of being guessed.
    int Store(const signed char& value);
    int Store(const char& value);
    int Store(const unsigned char& value);
    int Store(const short& value);
    int Store(const unsigned short& value);
    int Store(const int& value);
    int Store(const unsigned int& value);
    int Store(const float& value);
    int Store(const double& value);
    int Store(const std::vector<signed char>& values);
    int Store(const std::vector<char>& values);
    int Store(const std::vector<unsigned char>& values);
    int Store(const std::vector<short>& values);
    int Store(const std::vector<unsigned short>& values);
    int Store(const std::vector<int>& values);
    int Store(const std::vector<unsigned int>& values);
    int Store(const std::vector<float>& values);
    int Store(const std::vector<double>& values);
    int Store(const std::string& text);
    signed char Load(Tag<signed char>) const;
    char Load(Tag<char>) const;
    unsigned char Load(Tag<unsigned char>) const;
    short Load(Tag<short>) const;
    unsigned short Load(Tag<unsigned short>) const;
    int Load(Tag<int>) const;
    unsigned int Load(Tag<unsigned int>) const;
    float Load(Tag<float>) const;
    double Load(Tag<double>) const;
    std::vector<signed char> Load(Tag<std::vector<signed char>>) const;
    std::vector<char> Load(Tag<std::vector<char>>) const;
    std::vector<unsigned char> Load(Tag<std::vector<unsigned char>>) const;
    std::vector<short> Load(Tag<std::vector<short>>) const;
    std::vector<unsigned short> Load(Tag<std::vector<unsigned short>>) const;
    std::vector<int> Load(Tag<std::vector<int>>) const;
    std::vector<unsigned int> Load(Tag<std::vector<unsigned int>>) const;
    std::vector<float> Load(Tag<std::vector<float>>) const;
    std::vector<double> Load(Tag<std::vector<double>>) const;
    std::string Load(Tag<std::string>) const;

    // The frame codec reads and grows the payload in place, without the setters' LEN update.
    friend class ReportSerialiser;
    friend class ReportParser;
    friend std::ostream& operator<<(std::ostream& os, const IOReport& report);

    ReportHeader header_;
    std::vector<uint8_t> payload_;
};

/// Hexadecimal dump: header fields on the first line, payload bytes after "DATA: ". The stream's
/// format flags and fill character are restored afterwards.
NYX_API std::ostream& operator<<(std::ostream& os, const IOReport& report);

}  // namespace Nyx
