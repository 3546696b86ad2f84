// Lists the host's serial ports. On Linux the kernel's tty class in sysfs is the one source: it
// knows every port a driver registered, and a port's entry has a `device` link only when real
// hardware (or a bus device such as a USB adapter) stands behind it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Nyx {

class SerialPorts {
  public:
    static constexpr const char* DefaultSysfsRoot = "/sys/class/tty";
    static constexpr const char* DefaultDevRoot = "/dev";

    /// Fills `names` with the device paths (devRoot + "/" + name) of the ports below
    /// `sysfsRoot` that have a `device` link, leaving out the legacy 8250 placeholders the kernel
    /// registers for ports that are not there (their `type` attribute reads 0). The list is
    /// sorted with digit runs compared as numbers (ttyS2 before ttyS10). Returns false only when
    /// the sysfs folder cannot be read; a host without ports gives true and an empty list.
    static bool BySysfs(std::vector<std::string>& names,
                        const std::string& sysfsRoot = DefaultSysfsRoot,
                        const std::string& devRoot = DefaultDevRoot);

    /// True when `text` is not empty and every character is a decimal digit, or a ':' when
    /// `acceptColon` is set.
    static bool AllDigits(const std::string& text, bool acceptColon);
    static bool AllDigits(const std::wstring& text, bool acceptColon);

    /// Reads a port-number text: "COM" in any case followed by digits (and ':' where accepted),
    /// as COM3 or com10:. The number is the value of the leading digits after "COM". False for
    /// any other text, and for a number that does not fit in 32 bits.
    static bool PortNumber(const std::string& text, bool acceptColon, unsigned& number);
    static bool PortNumber(const std::wstring& text, bool acceptColon, unsigned& number);

    /// Orders port names the way a person counts them: digit runs compare as numbers.
    static bool NaturalLess(const std::string& a, const std::string& b);
};

/// What the RS-422 transport asks for its candidate ports. Tests and the demo install a fixed
/// list through the platform registry, so that nothing probes the host's real ports.
class ISerialPortLister {
  public:
    virtual ~ISerialPortLister() = default;
    /// Replaces `names` with the device paths to probe; false when the ports cannot be listed.
    virtual bool List(std::vector<std::string>& names) = 0;
};

class SysfsSerialPortLister : public ISerialPortLister {
  public:
    explicit SysfsSerialPortLister(std::string sysfsRoot = SerialPorts::DefaultSysfsRoot,
                                   std::string devRoot = SerialPorts::DefaultDevRoot);
    bool List(std::vector<std::string>& names) override;

  private:
    std::string sysfsRoot_;
    std::string devRoot_;
};

/// A list given by the caller (pseudo-terminals have no sysfs entry), handed out as it is.
class FixedSerialPortLister : public ISerialPortLister {
  public:
    explicit FixedSerialPortLister(std::vector<std::string> names);
    bool List(std::vector<std::string>& names) override;

  private:
    std::vector<std::string> names_;
};

}  // namespace Nyx
