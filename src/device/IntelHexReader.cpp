#include "device/IntelHexReader.h"

#include <algorithm>
#include <array>

namespace Nyx {

namespace {

// Room for the longest record and some trailing white space; a line that fills it is too
// long whatever it holds.
constexpr std::size_t kLineBuffer = kMaxHexRecordChars + 64;
// Count, address (2) and type before the data, checksum after it.
constexpr std::size_t kRecordOverhead = 5;
constexpr std::size_t kWord = 4;
constexpr uint8_t kDataRecord = 0;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

HexLine Bad(HexLine::Kind kind) {
    HexLine l;
    l.kind = kind;
    return l;
}

}  // namespace

HexLine ParseHexLine(std::string_view line) {
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    if (line.size() > kMaxHexRecordChars) return Bad(HexLine::Kind::TooLong);
    if (line.empty() || line.front() != ':') return {};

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

    HexLine r;
    r.kind = HexLine::Kind::Record;
    r.address = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    r.type = bytes[3];
    r.data.assign(bytes.begin() + 4, bytes.end() - 1);
    return r;
}

bool IntelHexReader::ReadLine() {
    if (failed_ || ended_) return false;
    if (!in_.good()) {
        if (in_.eof() && !in_.bad()) {
            ended_ = true;
        } else {
            failed_ = true;
            error_ = HexLine::Kind::NotHex;
        }
        return false;
    }
    std::array<char, kLineBuffer> buf{};
    try {
        in_.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    } catch (...) {
        // A stream told to throw (or whose buffer threw) has set its state bits all the same;
        // they are read below as for any other stream.
    }
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) {
        failed_ = true;
        error_ = HexLine::Kind::NotHex;
        return false;
    }
    if (in_.fail()) {
        if (in_.eof() && got == 0) {
            ended_ = true;
        } else {
            // The buffer filled before the line ended.
            failed_ = true;
            error_ = HexLine::Kind::TooLong;
        }
        return false;
    }
    // Without end of file the newline was taken too (and counted).
    const std::size_t length = in_.eof() ? got : got - 1;
    const HexLine line = ParseHexLine(std::string_view(buf.data(), length));
    if (line.IsError()) {
        failed_ = true;
        error_ = line.kind;
        return false;
    }
    if (line.kind == HexLine::Kind::Record && line.type == kDataRecord) Hold(line.data);
    return true;
}

void IntelHexReader::Hold(const std::vector<uint8_t>& data) {
    for (uint8_t b : data) {
        word_.push_back(b);
        if (word_.size() == kWord) {
            held_.insert(held_.end(), word_.rbegin(), word_.rend());
            word_.clear();
        }
    }
}

IntelHexReader::Result IntelHexReader::Take(std::vector<uint8_t>& block, std::size_t n) {
    while (held_.size() < n && ReadLine()) {
    }
    if (failed_) return Result::Error;
    if (ended_ && !word_.empty()) {
        // A last word cut short by the end of the image is completed with zero bytes, as the
        // last block is.
        word_.resize(kWord, 0);
        held_.insert(held_.end(), word_.rbegin(), word_.rend());
        word_.clear();
    }
    const std::size_t take = std::min(n, held_.size());
    block.insert(block.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
    return take == n ? Result::Full : Result::Ended;
}

bool IntelHexReader::HasMore() {
    while (held_.empty() && word_.empty() && ReadLine()) {
    }
    return !held_.empty() || !word_.empty();
}

}  // namespace Nyx
