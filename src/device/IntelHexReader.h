// Intel HEX text read forward as a run of firmware bytes in the order the boards take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <istream>
#include <string_view>
#include <vector>

namespace Nyx {

/// What one line of Intel HEX text holds once checked.
struct HexLine {
    enum class Kind {
        Skipped,  ///< not a record: the line does not begin with ':'
        Record,
        NotHex,    ///< a character that is not a hexadecimal digit
        Length,    ///< fewer or more characters than the record's count asks for
        Checksum,  ///< the bytes do not sum to zero
        TooLong,   ///< longer than any record can be
    };
    Kind kind = Kind::Skipped;
    uint8_t type = 0;
    uint16_t address = 0;
    std::vector<uint8_t> data;

    bool IsError() const { return kind != Kind::Skipped && kind != Kind::Record; }
};

/// Characters of the longest record: colon, count, address, type, 255 data bytes, checksum.
constexpr std::size_t kMaxHexRecordChars = 1 + 2 * (1 + 2 + 1 + 255 + 1);

/// Checks one line (without its newline; trailing white space, such as the CR of CRLF text, is
/// ignored). A record is returned only whole and with a matching checksum.
HexLine ParseHexLine(std::string_view line);

/// Reads the data records of an Intel HEX stream in stream order and hands out their bytes with
/// every group of four reversed: the text holds 32-bit words most significant byte first, the
/// boards take them least significant byte first. Words are grouped over the whole run of data
/// bytes, so records of any length join up; record addresses and the other record types
/// (extended addresses, end of file) carry nothing the boards take, and the stream is read to
/// its physical end.
///
/// Each line is checked whole before any of its bytes are handed out, and bytes a block does
/// not need wait in a carry-over for the next one: a corrupted or cut line is never half sent.
/// A line is read with a bound, so no input can make the reader hold more than one record.
class IntelHexReader {
  public:
    enum class Result {
        Full,   ///< the n bytes asked for were appended
        Ended,  ///< the stream ended first; what there was has been appended
        Error,  ///< a line failed its checks or the stream could not be read
    };

    /// Borrows the stream, which must outlive the reader. The stream is never rewound.
    explicit IntelHexReader(std::istream& in) : in_(in) {}

    /// Appends up to n bytes to block.
    Result Take(std::vector<uint8_t>& block, std::size_t n);
    /// True when more data bytes follow: reads ahead (into the carry-over) until one is held,
    /// the stream ends, or a line fails.
    bool HasMore();

    bool Ended() const { return ended_ && held_.empty() && word_.empty(); }
    bool Failed() const { return failed_; }
    /// The check that failed, once `Failed`.
    HexLine::Kind Error() const { return error_; }

  private:
    /// Reads one more line into the carry-over; false at the end of the stream or on an error.
    bool ReadLine();
    void Hold(const std::vector<uint8_t>& data);

    std::istream& in_;
    std::deque<uint8_t> held_;   // board order, ready to hand out
    std::vector<uint8_t> word_;  // data bytes of a word not yet complete, text order
    bool ended_ = false;
    bool failed_ = false;
    HexLine::Kind error_ = HexLine::Kind::Skipped;
};

}  // namespace Nyx
