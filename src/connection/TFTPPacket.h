// One TFTP packet (RFC 1350, no option negotiation) held in a fixed buffer, with the builders
// and tests the Ethernet transport's file transfers need.
#pragma once

#include <array>
#include <cstdint>

namespace Nyx {

class TFTPPacket {
  public:
    // Large enough for any packet of the 512-byte protocol (a DATA packet is 516 bytes), so a
    // datagram that fills it is already malformed.
    static constexpr int Capacity = 1024;
    static constexpr int BlockSize = 512;
    static constexpr int HeaderSize = 4;  // opcode and block number of DATA and ACK

    enum Opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5 };

    TFTPPacket();

    void Clear();

    bool AddByte(uint8_t b);
    // Network order: high byte first.
    bool AddWord(uint16_t w);
    // The characters without their NUL; false at the first one that does not fit.
    bool AddString(const char* s);
    // All or nothing.
    bool AddMemory(const void* p, int n);

    // Positions outside the buffer read as 0, so a short datagram never reads stale bytes.
    uint8_t GetByte(int pos) const;
    uint16_t GetWord(int pos) const;
    // Block of a DATA or ACK packet; 0 for any other packet.
    uint16_t GetBlockNumber() const;

    // Copies the bytes from offset to the end of the packet; -1 (nothing copied) when the offset
    // lies beyond the end or the bytes exceed room.
    int GetData(int offset, void* dest, int room) const;
    bool CopyData(int offset, void* dest, int room) const;

    uint8_t* Data(int offset = 0);
    const uint8_t* Data(int offset = 0) const;

    int GetSize() const { return size_; }
    bool SetSize(int size);

    // The builders clear the packet first; they answer false when the packet would not hold what
    // was asked for, so a truncated request or block is never sent.
    bool CreateRRQ(const char* fileName);
    bool CreateWRQ(const char* fileName);
    bool CreateDATA(int block, const void* data, int count);
    bool CreateACK(int block);
    bool CreateERROR(int code, const char* message);

    bool IsRRQ() const { return GetWord(0) == RRQ; }
    bool IsWRQ() const { return GetWord(0) == WRQ; }
    bool IsDATA() const { return GetWord(0) == DATA; }
    bool IsACK() const { return GetWord(0) == ACK; }
    bool IsERROR() const { return GetWord(0) == ERROR; }

  private:
    bool CreateRequest(Opcode op, const char* fileName);

    int size_ = 0;
    std::array<uint8_t, Capacity> data_{};
};

}  // namespace Nyx
