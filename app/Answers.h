// How the console reads its user's answers and shows register numbers: pure text handling, so
// that it is checked without a unit, a terminal or root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace Nyx::App {

/// A register number as the console shows it: "0x" and the hexadecimal digits without leading
/// zeros ("0x0" for zero).
std::string Hex(uint16_t value);

/// Asks until the answer is a number that `accept` takes. An answer that is not a number is
/// dropped with the rest of its line and asked again; nothing (end of input) is the end of the
/// dialogue, since no answer will ever come.
template <class T, class Accept>
std::optional<T> Ask(std::istream& in, std::ostream& out, const char* prompt, Accept accept) {
    for (;;) {
        out << prompt << std::endl;
        T value{};
        if (in >> value) {
            if (accept(value)) return value;
            continue;
        }
        if (in.eof()) return std::nullopt;
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
}

/// The first non-blank character of the next line that has one; the rest of that line goes
/// with it, so a long line is one answer, and blank lines are passed over. False at the end of
/// input before any such character (a last line without its line end still counts).
bool NextLineChoice(std::istream& in, char& choice);

/// The system a choice character names among `count`: '1' the first, and the characters after
/// '9' the tenth and on; nullopt for any other character.
std::optional<std::size_t> ChoiceIndex(char choice, std::size_t count);

}  // namespace Nyx::App
