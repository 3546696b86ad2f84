// Intel HEX text read and checked whole into the run of firmware bytes the boards take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string_view>
#include <vector>

namespace Nyx {

/// What one line of Intel HEX text holds once checked.
struct HexLine {
    enum class Kind {
        Blank,      ///< nothing but blanks (and byte-order marks)
        NotRecord,  ///< something other than a record: the line does not begin with ':'
        Record,
        NotHex,    ///< a character that is not a hexadecimal digit
        Length,    ///< fewer or more characters than the record's count asks for
        Checksum,  ///< the bytes do not sum to zero
        TooLong,   ///< longer than any record can be
        Type,      ///< a record type that does not exist, or a count its type does not have
    };
    Kind kind = Kind::Blank;
    uint8_t type = 0;
    uint16_t address = 0;
    std::vector<uint8_t> data;

    bool IsError() const { return kind != Kind::Blank && kind != Kind::Record; }
};

/// Characters of the longest record: colon, count, address, type, 255 data bytes, checksum.
constexpr std::size_t kMaxHexRecordChars = 1 + 2 * (1 + 2 + 1 + 255 + 1);

/// Checks one line (without its newline). Blanks and UTF-8 byte-order marks around the record
/// are ignored (editors add both), and so are an end-of-file mark (Ctrl-Z) and NULs after it.
/// Whatever follows a whole end-of-file record on its line is ignored, however long. A record
/// is returned only whole, with a matching checksum and a count its type can have.
HexLine ParseHexLine(std::string_view line);

/// Why a text is not a whole firmware image.
enum class HexFileError {
    None,
    Unreadable,     ///< the stream failed
    NotRecord,      ///< lines, but not one record among them
    BadRecord,      ///< a record with a bad digit, length, checksum or type, or a line too long
    NoData,         ///< no data bytes at all
    NoEnd,          ///< no end-of-file record: the text was cut
    NotContiguous,  ///< a data record that does not start where the one before it ended
    AfterEnd,       ///< a record after the end-of-file record
    TooLarge,       ///< more data bytes than the image may hold
};

/// A whole image as read from its text.
struct HexImage {
    HexFileError error = HexFileError::None;
    std::size_t line = 0;   ///< 1-based line of the error; 0 for none or for the whole text
    uint64_t start = 0;     ///< address of the first data byte
    std::size_t dataBytes = 0;  ///< data bytes in the text
    /// The data in board order: the text holds 32-bit words most significant byte first, the
    /// boards take them least significant byte first, so every group of four is reversed, and
    /// a last word cut short is completed with zeros. Empty unless the text passed every check.
    std::vector<uint8_t> bytes;
};

/// Reads the stream from its position to its end and checks it as a whole: every record whole,
/// at least one data byte, data records that follow on from each other without gap or overlap
/// (extended segment and linear address records included), an end-of-file record with no record
/// after it, and no more than `maxDataBytes` of data. A line that does not begin with ':' is not
/// a record and is passed over (comments, an end-of-file mark, NUL padding), but a text without
/// a single record is refused. Lines are read with a bound (a longer line that is not a record
/// is passed over without being kept, as is anything after an end-of-file record on its line)
/// and reading stops at the first fault, so no input makes it hold more than `maxDataBytes` and
/// one record.
HexImage ReadHexImage(std::istream& in, std::size_t maxDataBytes);

}  // namespace Nyx
