// A request to a unit and its link frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/IOReport.h"

namespace Nyx {

/// A request. Built from a function code, a read flag (0 or 0x80) and an address, which fix its
/// header and default `LEN`; a write then sets its payload. The link frame is built once, at the
/// first `GetFrameBytes`, and cached: complete the request before it is queued.
///
/// The default `LEN`, by function code: 2 for 0, 3, 5, 7, 8, 12, 15, 17 and 33 (one 16-bit
/// register); 1 for 1; 16 for a read and 2 for a write of 4, 10 and 11; 64 for 6 and 18; 8 for
/// 20; for 32 and 48, 4 for a read at address 0 or 2, 2 for a read at address 1, 1 for a write at
/// address 0, and 0 elsewhere; 0 for every other code. A payload setter replaces it with the
/// payload's byte count. A read of anything wider than its code's default sets `LEN` itself
/// (through `HeaderRef`), or the unit answers with only the default's bytes: the 8-byte
/// firmware register (address 5 of function code 7 or 17) read with the default comes back with
/// its first word only.
class NYX_API HostReport : public IOReport {
  public:
    /// Payload bytes a unit accepts in one request.
    static constexpr std::size_t MaxPayload = 64;

    /// A default header (`ID` 0xFF, all else 0) and no payload; interrupt reports use it.
    HostReport();
    /// The given header as it is, with no payload.
    explicit HostReport(const ReportHeader& header);
    /// As the three-argument form, at address 0.
    HostReport(uint8_t functionCode, uint8_t readFlag);
    /// `ID` 4 (controller) for codes with bit 0x10 set, else 1 (synthesiser); `HDR` the code's low
    /// four bits or'd with `readFlag`; `CONTEXT` 1 for codes with bit 0x20 set, else 0; `ADDR` the
    /// address; `LEN` the code's default (above).
    HostReport(uint8_t functionCode, uint8_t readFlag, uint16_t address);
    /// Copies header, payload and cached frame; the copy rebuilds its own frame at first use.
    HostReport(const HostReport& other);
    /// As the copy constructor: the target rebuilds its frame from what it copied.
    HostReport& operator=(const HostReport& other);
    ~HostReport() override;

    /// The frame: header, payload, CRC-16 low byte first. Empty when the payload is longer than
    /// `MaxPayload`, since the unit would misread such a frame; connections do not send it.
    const std::vector<uint8_t>& GetFrameBytes();

    /// Whether the unit's reply repeats this request's ADDR, so that a reply with another ADDR
    /// belongs to another request and is not taken. True for every request except those whose
    /// reply carries a value there: the image-table add (function code 21, write, CONTEXT 0)
    /// returns the new entry's index in its reply's ADDR and is exempt unless set otherwise.
    bool ReplyEchoesAddress() const;
    /// Overrides that rule for this request (and the copies made from it).
    void SetReplyEchoesAddress(bool echoes);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
