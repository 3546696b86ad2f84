// The bounds of the settings files: the XML of "connection.xml" counted by the reader that
// builds it, the "logging.ini" checks made before Boost.Log's parser sees the text.
#include "connection/SettingsBounds.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <string>

#include "connection/ConnectionListSettingsStore.h"
#include "connection/SettingsXml.h"

namespace Nyx::detail {
namespace {

// Runs during static initialisation, ahead of the tests, and switches off the process-wide
// Boost.Log core. The comma expression yields true merely to give the constant a value.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Joins n copies of s; n = 0 gives an empty string.
std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Refusals come in two kinds: input beyond a limit or using a construct that is not accepted, and
// input that is not well-formed. The reader returns false for both, so the problem text tells them
// apart.
enum class Outcome { Read, PastBounds, Broken };

struct XmlCase {
    const char* name;
    std::string text;
    Outcome outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name. The text itself
// can run to hundreds of thousands of characters.
void PrintTo(const XmlCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsXml : public ::testing::TestWithParam<XmlCase> {};

TEST_P(SettingsXml, CountsTheNestingItBuilds) {
    boost::property_tree::ptree tree;
    std::string problem;
    const bool read = ReadSettingsXml(GetParam().text, tree, problem);
    EXPECT_EQ(read, GetParam().outcome == Outcome::Read) << problem;
    // A bound is named; anything else is a broken file.
    const bool broken = problem.rfind("not well-formed XML", 0) == 0;
    // Success leaves the problem empty, broken XML starts it with a fixed prefix, and a bound
    // gives some other non-empty text. Changing that prefix in the reader breaks this distinction.
    EXPECT_EQ(broken, GetParam().outcome == Outcome::Broken) << problem;
    EXPECT_EQ(problem.empty(), read) << problem;
}

// Well-formed, 50,000 levels deep. It must stay above the case table, which copies it during
// initialisation in order of definition.
const std::string kDeep = Repeat("<x>", 50000) + Repeat("</x>", 50000);

// Sixteen open elements are accepted and seventeen are not. MarkupInValuesDoesNotNest sits exactly
// on that limit, with a, b and fourteen c, so a tag ended early by a quoted "/>" or ">" would
// upset the count. In TextCannotHideNesting the "/>" is plain text after an open tag, so the
// hundred elements do nest. Document types, CDATA sections and processing instructions are refused
// as such, even when shallow; the XML declaration is accepted. The last case exceeds the size
// limit by the seven characters of its tags.
const XmlCase kXml[] = {
    {"SettingsFile",
     "<?xml version=\"1.0\"?><connection><modules><module Name=\"a\"><scan>1</scan>"
     "</module><module/></modules></connection>",
     Outcome::Read},
    {"SixteenLevels", Repeat("<a>", 16) + Repeat("</a>", 16), Outcome::Read},
    {"SeventeenLevels", Repeat("<a>", 17) + Repeat("</a>", 17), Outcome::PastBounds},
    {"SiblingsDoNotNest", "<r>" + Repeat("<a></a>", 1000) + "</r>", Outcome::Read},
    {"SelfClosingDoesNotNest", "<a>" + Repeat("<b x='1'/>", 100) + "</a>", Outcome::Read},
    {"CommentsDoNotNest", "<c><!-- " + Repeat("<x>", 50000) + " --></c>", Outcome::Read},
    {"MarkupInValuesDoesNotNest",
     "<a x=\"/>\"><b x='>' y=\"'\" z='\"'>" + Repeat("<c>", 14) + Repeat("</c>", 14) +
         "</b></a>",
     Outcome::Read},
    {"TextCannotHideNesting", "<r><a>/></a>" + Repeat("<a>/>", 100) + Repeat("</a>", 100) + "</r>",
     Outcome::PastBounds},
    {"DeepNesting", kDeep, Outcome::PastBounds},
    {"QuotedValuesBeforeDeepNesting", "<r a='\"' b=\"'\">" + kDeep + "</r>", Outcome::PastBounds},
    // A quote, an apostrophe or an equals sign in a name is no quoted value: the name is
    // broken, and so is the file, however deep what follows it.
    {"QuoteInAStartTag", "<r><scan\">" + kDeep + "</scan></r>", Outcome::Broken},
    {"QuoteInAnEndTag", "<r><scan>1</scan\">" + kDeep + "</r>", Outcome::Broken},
    {"ApostropheInAName", "<r><scan'>" + kDeep + "</scan'></r>", Outcome::Broken},
    {"EqualsInAName", "<r><scan=1>" + kDeep + "</scan=1></r>", Outcome::Broken},
    {"DeclarationBeforeDeepNesting", "<!x[>" + kDeep, Outcome::Broken},
    {"Doctype", "<!DOCTYPE c [<!ELEMENT c ANY>]><c/>", Outcome::PastBounds},
    {"DoctypeWithEntities",
     "<!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]><c>&b;</c>",
     Outcome::PastBounds},
    {"Cdata", "<c><![CDATA[<a>]]></c>", Outcome::PastBounds},
    {"ProcessingInstruction", "<c><?pi <a>?></c>", Outcome::PastBounds},
    {"XmlLookalikeInstruction", "<?xml-stylesheet href='a'?><c/>", Outcome::PastBounds},
    {"TwoRoots", "<c/><c/>", Outcome::Broken},
    {"LargerThanAnySettingsFile", "<c>" + std::string(kMaxSettingsFileBytes, ' ') + "</c>",
     Outcome::PastBounds},
};

// GoogleTest builds test names from these, so they must be unique and hold just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsXml, ::testing::ValuesIn(kXml),
                         [](const auto& info) { return std::string(info.param.name); });

// What the store writes, it reads back, names holding characters that XML turns into blanks
// in an attribute and values with blanks around them included.
TEST(ConnectionSettingsText, WrittenTextReadsBack) {
    // Character references keep the tab, line feed and carriage return in the name, where raw ones
    // would be normalised to blanks. The values test trimming, a comment beside the number, and
    // text split by a child element: 6 and 000 join to 6000. Both module and port elements become
    // entries.
    ConnectionListSettingsStore store;
    store.LoadText("<connection><modules><module Name=\"CM&#9;ETH&#10;&#13; &amp;&quot;\">"
                   "<send_timeout>\n 42 <!-- c --></send_timeout><scan> 0 </scan></module>"
                   "<port Name=\"CM_SERIAL\"><free_timeout>6<b/>000</free_timeout></port>"
                   "</modules></connection>",
                   "test");
    const std::string name = "CM\tETH\n\r &\"";
    ASSERT_EQ(store.entries.size(), 2u);
    EXPECT_EQ(store.entries[name].send_timeout, 42);
    EXPECT_FALSE(store.entries[name].scan);
    EXPECT_EQ(store.entries["CM_SERIAL"].free_timeout, 6000);
    const auto text = store.Text();
    // Text() can come back without a value, so this has to hold before it is dereferenced below.
    ASSERT_TRUE(text);
    ConnectionListSettingsStore again;
    again.LoadText(*text, "test");
    ASSERT_EQ(again.entries.size(), 2u);
    EXPECT_EQ(again.entries[name].send_timeout, 42);
    EXPECT_FALSE(again.entries[name].scan);
    EXPECT_EQ(again.entries["CM_SERIAL"].free_timeout, 6000);
    // Writing what was read back gives identical text, so repeated load and save cycles do not
    // drift.
    EXPECT_EQ(again.Text(), text);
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

// An empty problem means accepted. The text is shown on failure, which tells which bound a wrongly
// refused case has hit.
TEST_P(IniBounds, RejectsWhatWouldRecursePastTheBounds) {
    EXPECT_EQ(IniBoundsProblem(GetParam().text).empty(), GetParam().accepted)
        << IniBoundsProblem(GetParam().text);
}

// Section and key depth add up: a.b.c.d.e has five parts and f.g.h.i four, and the nine together
// are refused. Filter terms are counted across operators, so 1 + 31 joined by "and" pass while 32
// + 1 joined by "&" fail, also under a lower-case key in a sink section. Brackets inside a format
// are accepted. A quoted path of 4001 characters fits the value limit and 5000 characters do not.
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
