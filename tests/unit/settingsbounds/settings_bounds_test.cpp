// The checks a settings file passes before a recursive parser sees it.
#include "connection/SettingsBounds.h"

#include <gtest/gtest.h>

#include <string>

namespace Nyx::detail {
namespace {

std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct XmlCase {
    const char* name;
    std::string text;
    std::size_t depth;
};

void PrintTo(const XmlCase& c, std::ostream* os) {
    *os << c.name;
}

class XmlDepth : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlDepth, CountsNestingAsTheReaderDoes) {
    EXPECT_EQ(XmlElementDepth(GetParam().text, 16), GetParam().depth);
}

const XmlCase kXml[] = {
    {"SettingsFile",
     "<?xml version=\"1.0\"?><connection><modules><module Name=\"a\"><scan>1</scan>"
     "</module><module/></modules></connection>",
     4},
    {"SiblingsDoNotNest", Repeat("<a></a>", 1000), 1},
    {"SelfClosingDoesNotNest", "<a>" + Repeat("<b x='1'/>", 100) + "</a>", 1},
    {"CommentsCdataAndDoctypeDoNotNest",
     "<!DOCTYPE c [<!ELEMENT c ANY>]><c><!-- <a><a><a> --><![CDATA[<a><a>]]><?pi <a>?></c>", 1},
    {"QuotedGreaterThanStaysInTheTag", "<a x=\"/>\"><b x='>'><c/></b></a>", 2},
    // Text between the tags cannot cancel a level.
    {"TextCannotHideNesting", Repeat("<a>/></a>", 1) + Repeat("<a>/>", 100), 17},
    {"DeepNestingStopsCounting", Repeat("<x>", 50000) + Repeat("</x>", 50000), 17},
};

INSTANTIATE_TEST_SUITE_P(Cases, XmlDepth, ::testing::ValuesIn(kXml),
                         [](const auto& info) { return std::string(info.param.name); });

struct IniCase {
    const char* name;
    std::string text;
    bool accepted;
};

void PrintTo(const IniCase& c, std::ostream* os) {
    *os << c.name;
}

class IniBounds : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniBounds, RejectsWhatWouldRecursePastTheBounds) {
    EXPECT_EQ(IniBoundsProblem(GetParam().text).empty(), GetParam().accepted)
        << IniBoundsProblem(GetParam().text);
}

const IniCase kIni[] = {
    {"Defaults",
     "# comment\r\n[Core]\r\nFilter=\"%Severity% >= error\"\r\n[Sinks.LogFile]\r\n"
     "Destination=TextFile\r\nFormat=\"[%TimeStamp%]: (%Severity%) %Message%\"\r\n",
     true},
    {"GroupedFilter", "[Core]\nFilter=\"(%Severity% >= info) and (%Channel% = \\\"x\\\")\"\n",
     true},
    {"NestedBrackets", "[Core]\nFilter=\"" + Repeat("(", 100000) + Repeat(")", 100000) + "\"\n",
     false},
    {"DeepSection", "[" + Repeat("a.", 100000) + "b]\nx=1\n", false},
    {"DeepKey", "[Core]\n" + Repeat("a.", 20) + "b=1\n", false},
    {"SectionAndKeyTogether", "[a.b.c.d.e]\nf.g.h.i=1\n", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniBounds, ::testing::ValuesIn(kIni),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::detail
