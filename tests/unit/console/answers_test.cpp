// How the console reads its user's answers: numbers asked again until acceptable, a system
// chosen by the first character of a line, and register numbers shown in hexadecimal.
#include <gtest/gtest.h>

#include <sstream>

#include "Answers.h"

namespace Nyx::App {
namespace {

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// An empty answer means that the input ended before an acceptable number came. The prompt count
// shows how often the question was put, including the time that met the end of input.
struct AskCase {
    const char* name;
    const char* input;
    std::optional<int> answer;
    std::size_t prompts;
};

// googletest finds this by argument lookup and uses it to print the parameter in failure messages.
void PrintTo(const AskCase& c, std::ostream* os) {
    *os << c.name;
}

class AskInt : public ::testing::TestWithParam<AskCase> {};

TEST_P(AskInt, AsksUntilAnAcceptableNumberOrTheEnd) {
    const AskCase& c = GetParam();
    std::istringstream in(c.input);
    std::ostringstream out;
    // The condition has no lower bound, so -1 is acceptable and 7 is not. For "abc 0" the whole
    // line is dropped; were only the word skipped, the 0 would be accepted after a single prompt.
    const auto answer = Ask<int>(in, out, "Mode ? ", [](int v) { return v <= 2; });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Count(out.str(), "Mode ? \n"), c.prompts);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AskInt,
    ::testing::Values(AskCase{"plain", "1\n", 1, 1},
                      // The whole line of a non-number goes, the number after it on that line too.
                      AskCase{"text then a number on its line", "abc 0\n2\n", 2, 2},
                      AskCase{"out of range asked again", "7\n-1\n", -1, 2},
                      AskCase{"end of input", "", std::nullopt, 1},
                      AskCase{"end after text", "x\n", std::nullopt, 2},
                      AskCase{"last line without its end", "2", 2, 1}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so the spaces are replaced.
        // The names must still differ afterwards.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(AskDouble, TakesFractions) {
    std::istringstream in("0\n2.5\n");
    std::ostringstream out;
    EXPECT_EQ(Ask<double>(in, out, "kHz ? ", [](double v) { return v > 0.0; }), 2.5);
}

TEST(NextLineChoice, FirstNonBlankCharacterOfEachLineThatHasOne) {
    // Two blank lines are passed over. Then each line gives one character and the rest of it is
    // dropped, so 2345 yields no further choices. The last line counts without a line end.
    std::istringstream in("\n   \n  12345\n\t3x\nlast");
    std::vector<char> got;
    char c = 0;
    while (NextLineChoice(in, c)) got.push_back(c);
    EXPECT_EQ(got, (std::vector<char>{'1', '3', 'l'}));
    EXPECT_TRUE(in.eof());
}

TEST(NextLineChoice, BlankInputGivesNone) {
    std::istringstream in("\n \n");
    char c = 'q';
    EXPECT_FALSE(NextLineChoice(in, c));
}

// The index is the character code minus that of '1', valid only below count: ':' follows '9' and
// gives 9, which fits 10 entries but not 9. Codes below '1' give nothing. '\xff' must be read as
// unsigned 255, giving 206, even where char is signed.
TEST(ChoiceIndex, DigitsFromOneThenTheCharactersAfterNine) {
    struct Case {
        char choice;
        std::size_t count;
        std::optional<std::size_t> index;
    } const cases[] = {
        {'1', 1, 0},  {'9', 9, 8},  {':', 10, 9},           {';', 11, 10},
        {'0', 5, {}}, {'2', 1, {}}, {'/', 5, {}},           {':', 9, {}},
        {' ', 3, {}}, {'\xff', 300, std::size_t{255 - '1'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.choice) + " of " + std::to_string(c.count));
        EXPECT_EQ(ChoiceIndex(c.choice, c.count), c.index);
    }
}

TEST(Hex, NoLeadingZeros) {
    struct Case {
        uint16_t value;
        const char* text;
    } const cases[] = {{0, "0x0"}, {0x7, "0x7"}, {0x47, "0x47"}, {0x1000, "0x1000"}, {0xffff, "0xffff"}};
    for (const auto& c : cases) EXPECT_EQ(Hex(c.value), c.text);
}

}  // namespace
}  // namespace Nyx::App
