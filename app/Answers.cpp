/*
 * Turns register numbers into text and a typed line into a list index, the latter in two steps:
 * one character is read, then checked against the list's length.
 */
#include "Answers.h"

#include <cctype>
#include <ios>

namespace Nyx::App {

std::string Hex(uint16_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const int d = (value >> shift) & 0xF;
        // Once a digit is written, later zeros count: 0x00a0 skips two zeros and gives "0xa0";
        // shift 0 keeps zero itself as "0x0".
        if (d != 0 || started || shift == 0) {
            s += digits[d];
            started = true;
        }
    }
    return s;
}

bool NextLineChoice(std::istream& in, char& choice) {
    bool found = false;
    std::streambuf* buf = in.rdbuf();
    for (;;) {
        const auto ch = buf->sbumpc();
        // Reading the buffer directly bypasses the stream's flags, so end of input is recorded by
        // hand.
        if (ch == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return found;
        }
        const char c = std::char_traits<char>::to_char_type(ch);
        if (c == '\n') {
            if (found) return true;
            continue;
        }
        if (!found && !std::isspace(static_cast<unsigned char>(c))) {
            choice = c;
            found = true;
        }
    }
}

std::optional<std::size_t> ChoiceIndex(char choice, std::size_t count) {
    const int n = static_cast<unsigned char>(choice) - '0';
    if (n >= 1 && static_cast<std::size_t>(n) <= count) return static_cast<std::size_t>(n - 1);
    return std::nullopt;
}

}  // namespace Nyx::App
