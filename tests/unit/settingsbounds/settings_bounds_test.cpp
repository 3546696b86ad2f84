// The checks a settings file passes before a recursive parser sees it.
#include "connection/SettingsBounds.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <string>

#include "connection/ConnectionListSettingsStore.h"

namespace Nyx::detail {
namespace {

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

struct XmlCase {
    const char* name;
    std::string text;
    bool accepted;
};

void PrintTo(const XmlCase& c, std::ostream* os) {
    *os << c.name;
}

class XmlBounds : public ::testing::TestWithParam<XmlCase> {};

TEST_P(XmlBounds, CountNestingAsTheReaderDoes) {
    EXPECT_EQ(XmlBoundsProblem(GetParam().text).empty(), GetParam().accepted)
        << XmlBoundsProblem(GetParam().text);
}

const std::string kDeep = Repeat("<x>", 50000) + Repeat("</x>", 50000);

const XmlCase kXml[] = {
    {"SettingsFile",
     "<?xml version=\"1.0\"?><connection><modules><module Name=\"a\"><scan>1</scan>"
     "</module><module/></modules></connection>",
     true},
    {"SixteenLevels", Repeat("<a>", 16) + Repeat("</a>", 16), true},
    {"SeventeenLevels", Repeat("<a>", 17) + Repeat("</a>", 17), false},
    {"SiblingsDoNotNest", Repeat("<a></a>", 1000), true},
    {"SelfClosingDoesNotNest", "<a>" + Repeat("<b x='1'/>", 100) + "</a>", true},
    {"CommentsDoNotNest", "<c><!-- " + kDeep + " --></c>", true},
    {"QuotedGreaterThanStaysInTheTag",
     "<a x=\"/>\"><b x='>'>" + Repeat("<c>", 14) + Repeat("</c>", 14) + "</b></a>", true},
    // Text between the tags cannot cancel a level.
    {"TextCannotHideNesting", "<a>/></a>" + Repeat("<a>/>", 100), false},
    {"DeepNesting", kDeep, false},
    // The reader skips an unknown declaration at its first '>': a count that looked for the
    // end of a DOCTYPE's brackets would skip everything after it.
    {"DeclarationBeforeDeepNesting", "<!x[>" + kDeep, false},
    {"DoctypeLookalikeBeforeDeepNesting", "<!DOCTYPEx[>" + kDeep, false},
    {"Doctype", "<!DOCTYPE c [<!ELEMENT c ANY>]><c/>", false},
    {"Cdata", "<c><![CDATA[<a>]]></c>", false},
    {"ProcessingInstruction", "<c><?pi <a>?></c>", false},
    {"XmlLookalikeInstruction", "<?xml-stylesheet href='a'?><c/>", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, XmlBounds, ::testing::ValuesIn(kXml),
                         [](const auto& info) { return std::string(info.param.name); });

// The store reads a text past the bounds as no entries at all, whatever construct precedes the
// nesting: the XML reader never sees it.
TEST(ConnectionSettingsText, BypassOfTheDepthCheckIsRefused) {
    for (const char* lead : {"<!x[>", "<!DOCTYPEx[>", ""}) {
        SCOPED_TRACE(lead);
        ConnectionListSettingsStore store;
        store.LoadText("<connection><modules><module Name=\"CM_ETH\"><send_timeout>42"
                       "</send_timeout></module>" +
                           std::string(lead) + kDeep + "</modules></connection>",
                       "test");
        EXPECT_TRUE(store.entries.empty());
    }
}

// What the store writes, it reads back.
TEST(ConnectionSettingsText, WrittenTextReadsBack) {
    ConnectionListSettingsStore store;
    store.entries["CM_ETH"].send_timeout = 42;
    store.entries["CM_SERIAL"].scan = false;
    const auto text = store.Text();
    ASSERT_TRUE(text);
    EXPECT_TRUE(XmlBoundsProblem(*text).empty()) << XmlBoundsProblem(*text);
    ConnectionListSettingsStore again;
    again.LoadText(*text, "test");
    ASSERT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.entries["CM_ETH"].send_timeout, 42);
    EXPECT_FALSE(again.entries["CM_SERIAL"].scan);
}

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
    {"FilterOf32Terms",
     "[Core]\nFilter=\"%Severity% >= error" + Repeat(" and %Severity% >= error", 31) + "\"\n",
     true},
    // Boost.Log's filter parser takes minutes over a chain of 20,000 terms.
    {"FilterOf20000Terms",
     "[Core]\nFilter=\"%Severity% >= error" + Repeat(" and %Severity% >= error", 19999) +
         "\"\n",
     false},
    {"SinkFilterOf33Terms", "[Sinks.F]\nfilter=\"" + Repeat("%A%&", 32) + "%A%\"\n", false},
    {"FileNameOfTheLongestPath", "[Sinks.F]\nFileName=\"/" + std::string(4000, 'a') + "\"\n",
     true},
    {"ValueLongerThanAnySetting", "[Sinks.F]\nFormat=\"" + std::string(5000, 'a') + "\"\n",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniBounds, ::testing::ValuesIn(kIni),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::detail
