#include "device/IntelHexReader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace Nyx {

namespace {

// Room for the longest record and some blanks around it; a line that fills it is too long
// whatever it holds.
constexpr std::size_t kLineBuffer = kMaxHexRecordChars + 64;
// Count, address (2) and type before the data, checksum after it.
constexpr std::size_t kRecordOverhead = 5;
// An end-of-file record carries no data: colon and the overhead's digits.
constexpr std::size_t kEndRecordChars = 1 + 2 * kRecordOverhead;
constexpr std::size_t kWord = 4;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

namespace RecordType {
constexpr uint8_t Data = 0;
constexpr uint8_t EndOfFile = 1;
constexpr uint8_t ExtendedSegment = 2;
constexpr uint8_t StartSegment = 3;
constexpr uint8_t ExtendedLinear = 4;
constexpr uint8_t StartLinear = 5;
}  // namespace RecordType

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// What tools leave at the end of a text: an end-of-file mark (Ctrl-Z) and NUL padding, on a
// line of their own or right after the last record.
bool IsTrailingFill(char c) {
    return IsBlank(c) || c == '\0' || c == '\x1A';
}

std::string_view TrimFront(std::string_view line) {
    for (;;) {
        if (!line.empty() && IsBlank(line.front())) {
            line.remove_prefix(1);
        } else if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
            line.remove_prefix(kByteOrderMark.size());
        } else {
            return line;
        }
    }
}

std::string_view Trim(std::string_view line) {
    line = TrimFront(line);
    while (!line.empty() && IsTrailingFill(line.back())) line.remove_suffix(1);
    return line;
}

HexLine Bad(HexLine::Kind kind) {
    HexLine l;
    l.kind = kind;
    return l;
}

// The data count each record type must have; data records may have any.
bool CountFitsType(uint8_t type, std::size_t count) {
    switch (type) {
        case RecordType::Data:
            return true;
        case RecordType::EndOfFile:
            return count == 0;
        case RecordType::ExtendedSegment:
        case RecordType::ExtendedLinear:
            return count == 2;
        case RecordType::StartSegment:
        case RecordType::StartLinear:
            return count == 4;
        default:
            return false;
    }
}

// A trimmed line that begins with ':': the record it holds whole, or why it does not.
HexLine ParseRecord(std::string_view line) {
    if (line.size() > kMaxHexRecordChars) return Bad(HexLine::Kind::TooLong);
    const std::string_view digits = line.substr(1);
    for (char c : digits) {
        if (HexValue(c) < 0) return Bad(HexLine::Kind::NotHex);
    }
    if (digits.size() % 2 != 0 || digits.size() < 2 * kRecordOverhead) {
        return Bad(HexLine::Kind::Length);
    }
    std::vector<uint8_t> bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
    }
    if (bytes.size() != bytes[0] + kRecordOverhead) return Bad(HexLine::Kind::Length);
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    if ((sum & 0xFF) != 0) return Bad(HexLine::Kind::Checksum);
    if (!CountFitsType(bytes[3], bytes[0])) return Bad(HexLine::Kind::Type);

    HexLine r;
    r.kind = HexLine::Kind::Record;
    r.address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    r.type = bytes[3];
    r.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return r;
}

// Whether a line (blanks in front trimmed) begins with a whole end-of-file record. The text ends
// there: what a tool put after it on the same line (padding up to a block's end, however long)
// is not read.
bool BeginsWithEndRecord(std::string_view line) {
    if (line.size() < kEndRecordChars || line.front() != ':') return false;
    const HexLine end = ParseRecord(line.substr(0, kEndRecordChars));
    return end.kind == HexLine::Kind::Record && end.type == RecordType::EndOfFile;
}

// One line of the stream, read with a bound; nothing at its end.
struct LineRead {
    enum class Outcome { Line, End, TooLong, Skipped, Failed } outcome;
    std::size_t length = 0;
};

// A stream told to throw (or whose buffer threw) has set its state bits all the same; they are
// read afterwards as for any other stream.
template <typename Read>
void Quietly(Read read) {
    try {
        read();
    } catch (...) {
    }
}

LineRead ReadLine(std::istream& in, std::array<char, kLineBuffer>& buf) {
    if (!in.good()) {
        return {in.eof() && !in.bad() ? LineRead::Outcome::End : LineRead::Outcome::Failed};
    }
    Quietly([&] { in.getline(buf.data(), static_cast<std::streamsize>(buf.size())); });
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return {LineRead::Outcome::Failed};
    if (!in.fail()) {
        // Without end of file the newline was taken too (and counted).
        return {LineRead::Outcome::Line, in.eof() ? got : got - 1};
    }
    if (in.eof()) {
        return {got == 0 ? LineRead::Outcome::End : LineRead::Outcome::Line, got};
    }
    // The buffer filled before the line ended. A record is never that long: a line that is not
    // one (a comment, padding) is passed over to its end without being kept, and so is what
    // follows an end-of-file record on its line.
    const std::string_view start = TrimFront(std::string_view(buf.data(), got));
    const bool end = BeginsWithEndRecord(start);
    if (!end && (start.empty() || start.front() == ':')) return {LineRead::Outcome::TooLong};
    in.clear();
    Quietly([&] { in.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); });
    if (in.bad()) return {LineRead::Outcome::Failed};
    if (end) {
        const auto recordEnd = static_cast<std::size_t>(start.data() - buf.data()) + kEndRecordChars;
        return {LineRead::Outcome::Line, recordEnd};
    }
    return {LineRead::Outcome::Skipped};
}

}  // namespace

HexLine ParseHexLine(std::string_view raw) {
    const std::string_view front = TrimFront(raw);
    if (BeginsWithEndRecord(front)) return ParseRecord(front.substr(0, kEndRecordChars));
    if (raw.size() > kLineBuffer) return Bad(HexLine::Kind::TooLong);
    const std::string_view line = Trim(raw);
    if (line.empty()) return {};
    if (line.front() != ':') return Bad(HexLine::Kind::NotRecord);
    return ParseRecord(line);
}

HexImage ReadHexImage(std::istream& in, std::size_t maxDataBytes) {
    HexImage image;
    std::vector<uint8_t> data;
    uint64_t base = 0;              // from the last extended address record
    std::optional<uint64_t> next;   // where the next data record must start
    bool ended = false;             // the end-of-file record has been read
    std::size_t lineNumber = 0;
    bool anyRecord = false;
    std::size_t firstOther = 0;  // the first line that is not a record, when there is one
    std::array<char, kLineBuffer> buf{};

    auto fail = [&image](HexFileError error, std::size_t line) {
        image.error = error;
        image.line = line;
        return image;
    };

    for (;;) {
        const LineRead read = ReadLine(in, buf);
        if (read.outcome == LineRead::Outcome::End) break;
        ++lineNumber;
        if (read.outcome == LineRead::Outcome::Failed) return fail(HexFileError::Unreadable, 0);
        if (read.outcome == LineRead::Outcome::TooLong) {
            return fail(HexFileError::BadRecord, lineNumber);
        }
        const HexLine line = read.outcome == LineRead::Outcome::Skipped
                                 ? Bad(HexLine::Kind::NotRecord)
                                 : ParseHexLine(std::string_view(buf.data(), read.length));
        if (line.kind == HexLine::Kind::Blank) continue;
        if (line.kind == HexLine::Kind::NotRecord) {
            // Comments, an end-of-file mark, padding: what tools put around the records carries
            // no data. Whether the records make a whole image is checked below.
            if (firstOther == 0) firstOther = lineNumber;
            continue;
        }
        if (line.IsError()) return fail(HexFileError::BadRecord, lineNumber);
        if (ended) return fail(HexFileError::AfterEnd, lineNumber);
        anyRecord = true;

        switch (line.type) {
            case RecordType::Data: {
                // An empty data record carries nothing and places nothing.
                if (line.data.empty()) break;
                const uint64_t at = base + line.address;
                if (next && at != *next) return fail(HexFileError::NotContiguous, lineNumber);
                if (!next) image.start = at;
                if (data.size() + line.data.size() > maxDataBytes) {
                    return fail(HexFileError::TooLarge, lineNumber);
                }
                data.insert(data.end(), line.data.begin(), line.data.end());
                next = at + line.data.size();
                break;
            }
            case RecordType::EndOfFile:
                ended = true;
                break;
            case RecordType::ExtendedSegment:
                base = static_cast<uint64_t>(line.data[0] << 8 | line.data[1]) << 4;
                break;
            case RecordType::ExtendedLinear:
                base = static_cast<uint64_t>(line.data[0] << 8 | line.data[1]) << 16;
                break;
            default:
                // Start addresses tell a processor where to run; the boards take no such thing.
                break;
        }
    }
    image.dataBytes = data.size();
    // Lines but not one record: some other kind of text altogether.
    if (!anyRecord && firstOther != 0) return fail(HexFileError::NotRecord, firstOther);
    if (data.empty()) return fail(HexFileError::NoData, 0);
    if (!ended) return fail(HexFileError::NoEnd, 0);

    data.resize((data.size() + kWord - 1) / kWord * kWord, 0);
    for (auto word = data.begin(); word != data.end(); word += kWord) {
        std::reverse(word, word + kWord);
    }
    image.bytes = std::move(data);
    return image;
}

}  // namespace Nyx
