/*
 * Builds and reads one packet in a fixed buffer, where size_ marks both the end of the valid bytes
 * and the place where the next Add call writes. Each builder clears the packet and chains its Add
 * calls, so the first part that does not fit stops the rest and makes the result false. Data and
 * SetSize are the other way in: bytes can be placed in the buffer directly and the length set
 * afterwards.
 */
#include "connection/TFTPPacket.h"

#include <cstring>

namespace Nyx {

TFTPPacket::TFTPPacket() {
    Clear();
}

void TFTPPacket::Clear() {
    size_ = 0;
    // GetByte checks positions against Capacity and not against size_, so this fill is what makes
    // bytes past the end read as 0.
    data_.fill(0);
}

bool TFTPPacket::AddByte(uint8_t b) {
    if (size_ >= Capacity) return false;
    data_[static_cast<size_t>(size_++)] = b;
    return true;
}

bool TFTPPacket::AddWord(uint16_t w) {
    // Room for both bytes is checked first, so a word is never half written: at size 1023 it is
    // refused and the size stays 1023.
    if (size_ + 2 > Capacity) return false;
    AddByte(static_cast<uint8_t>(w >> 8));
    AddByte(static_cast<uint8_t>(w & 0xFF));
    return true;
}

bool TFTPPacket::AddString(const char* s) {
    if (s == nullptr) return false;
    for (; *s != '\0'; ++s) {
        if (!AddByte(static_cast<uint8_t>(*s))) return false;
    }
    return true;
}

bool TFTPPacket::AddMemory(const void* p, int n) {
    // One byte short of the buffer, as the packet has always been sized; a DATA packet needs 516.
    if (n < 0 || size_ + n > Capacity - 1) return false;
    // A count of 0 succeeds even with a null pointer, which gives a DATA packet of the 4 header
    // bytes alone.
    if (n > 0) {
        if (p == nullptr) return false;
        std::memcpy(data_.data() + size_, p, static_cast<size_t>(n));
    }
    size_ += n;
    return true;
}

uint8_t TFTPPacket::GetByte(int pos) const {
    if (pos < 0 || pos >= Capacity) return 0;
    return data_[static_cast<size_t>(pos)];
}

uint16_t TFTPPacket::GetWord(int pos) const {
    return static_cast<uint16_t>(GetByte(pos) * 256 + GetByte(pos + 1));
}

uint16_t TFTPPacket::GetBlockNumber() const {
    if (!IsDATA() && !IsACK()) return 0;
    return GetWord(2);
}

int TFTPPacket::GetData(int offset, void* dest, int room) const {
    // An offset equal to the size is valid and yields 0 bytes; a 516-byte DATA packet read from
    // offset 4 yields 512.
    if (offset < 0 || offset > size_) return -1;
    const int count = size_ - offset;
    if (count > room) return -1;
    if (count > 0) {
        if (dest == nullptr) return -1;
        std::memcpy(dest, data_.data() + offset, static_cast<size_t>(count));
    }
    return count;
}

bool TFTPPacket::CopyData(int offset, void* dest, int room) const {
    return GetData(offset, dest, room) >= 0;
}

uint8_t* TFTPPacket::Data(int offset) {
    return offset >= 0 && offset <= Capacity ? data_.data() + offset : nullptr;
}

const uint8_t* TFTPPacket::Data(int offset) const {
    return offset >= 0 && offset <= Capacity ? data_.data() + offset : nullptr;
}

bool TFTPPacket::SetSize(int size) {
    if (size < 0 || size > Capacity) return false;
    size_ = size;
    return true;
}

bool TFTPPacket::CreateRequest(Opcode op, const char* fileName) {
    Clear();
    // For the name "a.bin" this makes 2 + 5 + 1 + 5 + 1 = 14 bytes.
    return AddWord(op) && AddString(fileName) && AddByte(0) && AddString("octet") && AddByte(0);
}

bool TFTPPacket::CreateRRQ(const char* fileName) {
    return CreateRequest(RRQ, fileName);
}

bool TFTPPacket::CreateWRQ(const char* fileName) {
    return CreateRequest(WRQ, fileName);
}

bool TFTPPacket::CreateDATA(int block, const void* data, int count) {
    Clear();
    // The cast keeps the low 16 bits, so block 65536 goes out as 0.
    return AddWord(DATA) && AddWord(static_cast<uint16_t>(block)) && AddMemory(data, count);
}

bool TFTPPacket::CreateACK(int block) {
    Clear();
    return AddWord(ACK) && AddWord(static_cast<uint16_t>(block));
}

bool TFTPPacket::CreateERROR(int code, const char* message) {
    Clear();
    return AddWord(ERROR) && AddWord(static_cast<uint16_t>(code)) && AddString(message) &&
           AddByte(0);
}

}  // namespace Nyx
