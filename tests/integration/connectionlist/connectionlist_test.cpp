// "connection.xml", module creation and the scan, with stand-in modules.

#include "nyx/connection/ConnectionList.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdio>
#include <optional>

#include "FakeModules.h"
#include "Sandbox.h"
#include "connection/SettingsBounds.h"

namespace Nyx::Testing {
namespace {

// Checks how the connection list reads, applies and rewrites "connection.xml", and how it creates
// and scans its modules. A test puts a settings file in the sandbox, builds a list over fake
// modules in a child process, and afterwards reads the rewritten file back in the parent as a
// vector of these entries. What the fakes record stays in the child's memory, so checks on
// time-outs and scans sit inside the child's body, while checks on files and logs follow it.
// Entries compare field by field and vectors of them in order, so the order of the written file is
// checked as well.
struct Entry {
    std::string name;
    int send, recv, free, discover;
    std::string scan;
    bool operator==(const Entry& o) const {
        return name == o.name && send == o.send && recv == o.recv && free == o.free &&
               discover == o.discover && scan == o.scan;
    }
};

// Lets a failed comparison of entries print their values, in the order name, send, receive, free,
// discover, scan.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.name << " " << e.send << " " << e.recv << " " << e.free << " "
              << e.discover << " " << e.scan << "}";
}

// The values a module runs with when the file says nothing usable about it. Scan is kept as text,
// so a rewritten file has to spell it "true" or "false"; a 0 read from a file must come back as
// "false".
Entry Defaults(const std::string& name) {
    return {name, 500, 5000, 30000, 2500, "true"};
}

// The entries of a written file, in file order.
std::vector<Entry> ReadEntries(const fs::path& file) {
    namespace pt = boost::property_tree;
    pt::ptree tree;
    // Throws when the file is missing or not well-formed, which fails the calling test in the
    // parent, outside any child process.
    pt::read_xml(file.string(), tree);
    std::vector<Entry> entries;
    // Throws too when the modules element is absent, so even a list without modules must have
    // written an empty one.
    for (const auto& [tag, m] : tree.get_child("connection.modules")) {
        // Other element names are accepted on reading, such as the "port" case, but must be
        // written back as "module". A comment carried over into the rewrite would fail here as
        // well, since the reader keeps comments as child nodes.
        EXPECT_EQ(tag, "module");
        // None of these reads has a fallback, so a written entry must carry its name, all four
        // time-outs and the scan flag.
        entries.push_back({m.get<std::string>("<xmlattr>.Name"), m.get<int>("send_timeout"),
                           m.get<int>("recv_timeout"), m.get<int>("free_timeout"),
                           m.get<int>("discover_timeout"), m.get<std::string>("scan")});
    }
    return entries;
}

std::string Modules(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\n<connection>\n  <modules>\n" + inner +
           "  </modules>\n</connection>\n";
}

std::string Repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// One settings file and what must come of it. Time-outs in the entries are in the order send,
// receive, free, discover.
struct FileCase {
    const char* name;
    std::optional<std::string> file;  // none: no "connection.xml"
    // What the four modules run with; modules not listed run with the defaults.
    std::vector<Entry> modules;
    // What is written back, in file order; empty: the four modules with what they run with.
    std::vector<Entry> written;
};

// The free time-out case shows the order of the rules: receive 8000 with free 1000 gives free
// 8000, and 100 with 200 stays as it is. Receive -3 first becomes the default 5000, which then
// lifts free from 300 to 5000. In the two oversized cases the 42 is valid by itself, so a default
// of 500 shows that the whole file was dropped and not just the offending part.
const FileCase kFileCases[] = {
    {"no file", std::nullopt, {}, {}},
    {"not well-formed", std::string("<connection><modules><module Name=\"CM_ETH\">"), {}, {}},
    {"no modules element", std::string("<connection><other/></connection>"), {}, {}},
    {"scan switched off as false and as 0",
     Modules("<module Name=\"CM_ETH\"><scan>false</scan></module>"
             "<module Name=\"CM_SERIAL\"><scan> 0 </scan></module>"
             "<module Name=\"CM_USBSS\"><scan>1</scan></module>"),
     {{"CM_ETH", 500, 5000, 30000, 2500, "false"}, {"CM_SERIAL", 500, 5000, 30000, 2500, "false"}},
     {}},
    {"values that do not convert keep their defaults",
     Modules("<module Name=\"CM_ETH\"><send_timeout> 42 </send_timeout>"
             "<recv_timeout>abc</recv_timeout><free_timeout>31000x</free_timeout>"
             "<discover_timeout>99999999999</discover_timeout><scan>yes</scan></module>"
             "<module Name=\"CM_SERIAL\"><recv_timeout>6000.5</recv_timeout><scan>2</scan>"
             "</module>"),
     {{"CM_ETH", 42, 5000, 30000, 2500, "true"}, {"CM_SERIAL", 500, 5000, 30000, 2500, "true"}},
     {}},
    {"the first of two entries of a name wins",
     Modules("<module Name=\"CM_USBLITE\"><send_timeout>100</send_timeout></module>"
             "<module Name=\"CM_USBLITE\"><send_timeout>200</send_timeout></module>"),
     {{"CM_USBLITE", 100, 5000, 30000, 2500, "true"}},
     {}},
    {"unknown names are kept, nameless entries dropped",
     Modules("<module Name=\"CM_OTHER\"><send_timeout>7</send_timeout><recv_timeout>8"
             "</recv_timeout><free_timeout>9</free_timeout><discover_timeout>10"
             "</discover_timeout><scan>false</scan></module>"
             "<module><send_timeout>1</send_timeout></module>"
             "<module Name=\"\"><send_timeout>2</send_timeout></module>"
             "<!-- a comment --><module Other=\"CM_ETH\"><send_timeout>3</send_timeout></module>"),
     {},
     {Defaults("CM_ETH"),
      {"CM_OTHER", 7, 8, 9, 10, "false"},
      Defaults("CM_SERIAL"),
      Defaults("CM_USBLITE"),
      Defaults("CM_USBSS")}},
    {"any element below modules is an entry",
     Modules("<port Name=\"CM_SERIAL\"><send_timeout>300</send_timeout></port>"),
     {{"CM_SERIAL", 300, 5000, 30000, 2500, "true"}},
     {}},
    {"time-outs of zero or less are the defaults",
     Modules("<module Name=\"CM_ETH\"><send_timeout>0</send_timeout><recv_timeout>-5"
             "</recv_timeout><free_timeout>-1</free_timeout><discover_timeout>0"
             "</discover_timeout></module>"),
     {},
     {}},
    {"the free time-out is never below the receive time-out",
     Modules("<module Name=\"CM_USBLITE\"><recv_timeout>8000</recv_timeout>"
             "<free_timeout>1000</free_timeout></module>"
             "<module Name=\"CM_USBSS\"><recv_timeout>100</recv_timeout>"
             "<free_timeout>200</free_timeout></module>"
             "<module Name=\"CM_SERIAL\"><recv_timeout>-3</recv_timeout>"
             "<free_timeout>300</free_timeout></module>"),
     {{"CM_USBLITE", 500, 8000, 8000, 2500, "true"},
      {"CM_USBSS", 500, 100, 200, 2500, "true"},
      {"CM_SERIAL", 500, 5000, 5000, 2500, "true"}},
     {}},
    // Past the bounds a settings file keeps, the file is taken as unreadable, before the XML
    // reader (which recurses per level) could overflow the stack.
    {"nested 50,000 deep",
     Modules("<module Name=\"CM_ETH\"><send_timeout>42</send_timeout>" + Repeat("<x>", 50000) +
             Repeat("</x>", 50000) + "</module>"),
     {},
     {}},
    {"larger than any settings file",
     Modules("<module Name=\"CM_ETH\"><send_timeout>42</send_timeout></module><!--" +
             std::string(1100 * 1024, ' ') + "-->"),
     {},
     {}},
    {"markup in comments is no nesting",
     Modules("<!--" + Repeat("<x>", 1000) + "--><module Name=\"CM_ETH\"><send_timeout>42"
             "</send_timeout></module>"),
     {{"CM_ETH", 42, 5000, 30000, 2500, "true"}},
     {}},
};

// Makes a failing case show its description instead of a dump of its bytes.
void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionSettingsFile : public Sandbox, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ConnectionSettingsFile, ModulesRunWithTheFileAndItIsWrittenBack) {
    const FileCase& c = GetParam();
    // Without a file the settings folder does not exist either, as the sandbox creates only the
    // data folder above it; the list has to create both.
    if (c.file) WriteFile(settings / "connection.xml", *c.file);

    // Keyed by ident, so walking the map gives name order, CM_ETH, CM_SERIAL, CM_USBLITE,
    // CM_USBSS, which is the order expected in the written file.
    std::map<std::string, Entry> expected;
    for (const auto& m : kKitModules) expected.emplace(m.ident, Defaults(m.ident));
    // Replaces the default entry of a listed module as a whole, so a case spells out all its
    // values, not just the changed ones.
    for (const auto& e : c.modules) expected[e.name] = e;

    InChild([&] {
        // The fakes find no units here; the scan below matters only for which modules it asks.
        ConnectionList list(FakeKitModules());
        for (const auto& [ident, e] : expected) {
            // Compares what the list handed to the module's SetTimeouts, not what the list holds
            // in its own config.
            EXPECT_EQ(Record().timeouts[ident],
                      (std::array<int, 4>{e.send, e.recv, e.free, e.discover}))
                << ident;
            EXPECT_EQ(list.Config(ident).IncludeInScan, e.scan == "true") << ident;
            EXPECT_TRUE(list.Config(ident).PortMask.empty());
        }
        list.Scan();
        std::vector<std::string> scanned;
        // Walks the kit's array and not the map, because modules are scanned in creation order.
        // With CM_ETH and CM_SERIAL switched off, CM_USBLITE and then CM_USBSS remain.
        for (const auto& m : kKitModules)
            if (expected.at(m.ident).scan == "true") scanned.push_back(m.ident);
        EXPECT_EQ(Record().discovered, scanned);
    });

    std::vector<Entry> written = c.written;
    // Only the case with an unknown module name lists its written entries; the others expect the
    // four modules with the values they ran with.
    if (written.empty())
        for (const auto& [ident, e] : expected) written.push_back(e);
    EXPECT_EQ(ReadEntries(settings / "connection.xml"), written);
    // The file is replaced whole; nothing of the replacement is left lying about.
    for (const auto& f : fs::directory_iterator(settings))
        EXPECT_TRUE(f.path().filename() == "connection.xml" || f.path().filename() == "logging.ini")
            << f.path();
}

// Cases are named by index because their descriptions contain spaces and punctuation, which the
// test framework does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectionSettingsFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// A file within the read bound that would grow past it when written out whole (40,000 short
// entries of modules this program does not have, sorted before its own): the rewrite keeps the
// program's modules and as many others as stay within the bound, so that the next start reads
// it and the user's settings of the program's modules survive both starts.
using GrowingSettingsFile = Sandbox;

TEST_F(GrowingSettingsFile, IsWrittenWithinTheBoundAndKeepsTheProgramsModules) {
    std::string inner;
    char name[32];
    for (int i = 0; i < 40000; ++i) {
        // Five digits with leading zeros make name order equal number order, and "AUX_" sorts
        // before "CM_".
        std::snprintf(name, sizeof name, "AUX_%05d", i);
        // Each entry is 21 bytes, so 40,000 of them take 840,000 bytes. Written out with four
        // time-outs and a scan flag, each grows several times over.
        inner += std::string("<m Name=\"") + name + "\"/>";
    }
    // The program's own entries come last, in the input as in name order, so a rewrite that simply
    // stopped at the bound would lose them.
    inner += "<m Name=\"CM_ETH\"><scan>false</scan></m>"
             "<m Name=\"CM_SERIAL\"><send_timeout>42</send_timeout></m>";
    const std::string file = Modules(inner);
    // Guards the premise: a file already over the bound would be refused on reading, and the
    // rewrite would not be tested.
    ASSERT_LE(file.size(), detail::kMaxSettingsFileBytes);
    WriteFile(settings / "connection.xml", file);
    WriteFile(settings / "logging.ini",
              "[Core]\r\nFilter=\"%Severity% >= warning\"\r\n"
              "[Sinks.LogFile]\r\nDestination=TextFile\r\nFormat=\"(%Severity%) %Message%\"\r\n");

    std::vector<Entry> firstRewrite;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        // Clears the log of the previous start, so that the text checked below comes from this one
        // alone.
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        InChild([] {
            ConnectionList list(FakeKitModules());
            EXPECT_FALSE(list.Config("CM_ETH").IncludeInScan);
            EXPECT_EQ(Record().timeouts["CM_SERIAL"], (std::array<int, 4>{42, 5000, 30000, 2500}));
            EXPECT_EQ(Record().timeouts["CM_USBSS"], (std::array<int, 4>{500, 5000, 30000, 2500}));
        });
        EXPECT_LE(fs::file_size(settings / "connection.xml"), detail::kMaxSettingsFileBytes);
        const std::vector<Entry> written = ReadEntries(settings / "connection.xml");
        // The others in name order, as many as fit, then the program's four.
        ASSERT_GT(written.size(), 1000u);
        // 40,000 others and the program's four make 40,004; staying below that proves that some
        // were left out.
        ASSERT_LT(written.size(), 40004u);
        const std::size_t others = written.size() - 4;
        for (std::size_t i = 0; i < others; ++i) {
            // The entry at position i must be number i, so the kept ones run from AUX_00000
            // without a gap. They had no values in the file and are written with the defaults.
            std::snprintf(name, sizeof name, "AUX_%05zu", i);
            ASSERT_EQ(written[i], Defaults(name));
        }
        // The two settings given in the file must still be there, and still be there after the
        // second start, which reads the first one's rewrite.
        EXPECT_EQ(std::vector<Entry>(written.begin() + static_cast<std::ptrdiff_t>(others),
                                     written.end()),
                  (std::vector<Entry>{{"CM_ETH", 500, 5000, 30000, 2500, "false"},
                                      {"CM_SERIAL", 42, 5000, 30000, 2500, "true"},
                                      Defaults("CM_USBLITE"),
                                      Defaults("CM_USBSS")}));
        if (start == 1) {
            firstRewrite = written;
            // The count in the warning is derived from what was written: if 5,000 others were
            // kept, it must say 35000. Comparing the whole list of lines also rules out a second
            // warning.
            EXPECT_EQ(NonEmptyLines(LogText()),
                      std::vector<std::string>{"(warning) Connection settings " +
                                               (settings / "connection.xml").string() + ": " +
                                               std::to_string(40000 - others) +
                                               " entries of modules this program does not have "
                                               "left out, to stay within the size that is read "
                                               "back"});
        } else {
            // What was written is read and written again as it was, with nothing to leave out.
            EXPECT_EQ(written, firstRewrite);
            EXPECT_EQ(LogText(), "");
        }
    }
}

// Files made to take a reader down: read as none, the modules running with the defaults, and
// one warning naming the file and why. A quote, an apostrophe or an equals sign in an element
// name breaks the file before its nesting; a quote inside an attribute value does not.
using HostileSettingsFile = Sandbox;

TEST_F(HostileSettingsFile, GivesTheDefaultsAndOneWarning) {
    const std::string deep = Repeat("<x>", 50000) + Repeat("</x>", 50000);
    // A valid beginning with a value of its own: a reader that kept what it had seen before the
    // break would run CM_ETH with 42 instead of 500.
    const std::string module = "<module Name=\"CM_ETH\"><send_timeout>42</send_timeout>";
    // In the first four cases the broken tag stands before the deep nesting, so the syntax error
    // has to be the one reported. In the last the quotes are legal and the depth is the reason.
    const struct {
        const char* name;
        std::string inner;
        const char* problem;
    } cases[] = {
        {"quote in a start tag", module + "<scan\">" + deep + "</scan></module>",
         "not well-formed XML (line 4)"},
        {"quote in an end tag", module + "<scan>true</scan\">" + deep + "</module>",
         "not well-formed XML (line 4)"},
        {"apostrophe in a name", module + "<scan'>" + deep + "</scan'></module>",
         "not well-formed XML (line 4)"},
        {"equals sign in a name", module + "<scan=true>" + deep + "</scan=true></module>",
         "not well-formed XML (line 4)"},
        {"quotes in values", module + "<scan a='\"' b=\"'\">" + deep + "</scan></module>",
         "nested deeper than any settings file"},
    };
    WriteFile(settings / "logging.ini",
              "[Core]\r\nFilter=\"%Severity% >= warning\"\r\n"
              "[Sinks.LogFile]\r\nDestination=TextFile\r\nFormat=\"(%Severity%) %Message%\"\r\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        WriteFile(settings / "connection.xml", Modules(c.inner));
        InChild([] {
            ConnectionList list(FakeKitModules());
            for (const auto& m : kKitModules)
                EXPECT_EQ(Record().timeouts[m.ident], (std::array<int, 4>{500, 5000, 30000, 2500}));
        });
        // An exact match on all lines of the log: one warning per start, with the path and the
        // reason.
        EXPECT_EQ(NonEmptyLines(LogText()),
                  std::vector<std::string>{"(warning) Connection settings " +
                                           (settings / "connection.xml").string() + " " +
                                           c.problem + "; defaults used"});
        std::vector<Entry> defaults;
        for (const char* name : {"CM_ETH", "CM_SERIAL", "CM_USBLITE", "CM_USBSS"})
            defaults.push_back(Defaults(name));
        // The hostile file is replaced by a plain one with the four defaults, in name order.
        EXPECT_EQ(ReadEntries(settings / "connection.xml"), defaults);
    }
}

class FailingConnectionModule : public Sandbox, public ::testing::WithParamInterface<ModuleName> {};

TEST_P(FailingConnectionModule, IsLoggedAndLeftOutWhileTheOthersWork) {
    const ModuleName failing = GetParam();
    WriteFile(settings / "logging.ini",
              "[Core]\r\nFilter=\"%Severity% >= warning\"\r\n"
              "[Sinks.LogFile]\r\nDestination=TextFile\r\nFormat=\"(%Severity%) %Message%\"\r\n");
    // An entry the file has for the failing module survives the rewrite.
    WriteFile(settings / "connection.xml", Modules(std::string("<module Name=\"") + failing.ident +
                                                   "\"><send_timeout>700</send_timeout></module>"));

    InChild([&] {
        // Each working module finds one unit, so the scan count below equals the number of modules
        // left.
        ConnectionList list(FakeKitModules(1, failing.className));
        std::vector<std::string> others;
        for (const auto& m : kKitModules)
            if (m.ident != std::string(failing.ident)) others.push_back(m.ident);
        // Expects creation order with the failing module simply missing, wherever in the kit it
        // stood.
        EXPECT_EQ(std::vector<std::string>(list.Modules().begin(), list.Modules().end()), others);
        EXPECT_EQ(list.Scan().size(), 3u);
        EXPECT_EQ(Record().discovered, others);
        // Uses count because indexing the map would insert an entry. The maker throws before a
        // fake exists, so no time-outs can have been set for it.
        EXPECT_EQ(Record().timeouts.count(failing.ident), 0u);
    });

    EXPECT_NE(LogText().find(std::string("(warning) Failed to initilise ") + failing.className +
                             " Module"),
              std::string::npos)
        << LogText();
    const auto entries = ReadEntries(settings / "connection.xml");
    // The failing module keeps its place in the file: four entries are written although three
    // modules run.
    EXPECT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        if (e.name == failing.ident) {
            EXPECT_EQ(e.send, 700);
        }
    }
}

// Class names hold just letters, digits and underscores, so they can serve as test names directly.
INSTANTIATE_TEST_SUITE_P(Kit, FailingConnectionModule, ::testing::ValuesIn(kKitModules),
                         [](const auto& info) { return std::string(info.param.className); });

using ConnectionListScan = Sandbox;

TEST_F(ConnectionListScan, ReturnsEveryModulesSystemsInCreationOrderAndFollowsConfig) {
    InChild([] {
        {
            // The inner scope ends the list's life before the check on destroyed modules that
            // follows it.
            ConnectionList list(FakeKitModules(2));
            list.Config("CM_SERIAL").PortMask.push_back("ttyUSB7");

            std::vector<std::string> ports;
            for (const auto& s : list.Scan()) {
                ports.push_back(s.GetPort());
                EXPECT_NE(s.GetConnection(), nullptr);
            }
            // Creation order, with each module's units together; in name order CM_ETH would come
            // first.
            EXPECT_EQ(ports, (std::vector<std::string>{"CM_USBLITE:0", "CM_USBLITE:1", "CM_USBSS:0",
                                                       "CM_USBSS:1", "CM_SERIAL:0", "CM_SERIAL:1",
                                                       "CM_ETH:0", "CM_ETH:1"}));
            EXPECT_EQ(Record().masks["CM_SERIAL"], std::vector<std::string>{"ttyUSB7"});
            EXPECT_TRUE(Record().masks["CM_ETH"].empty());

            // A later scan follows a changed config; an unknown ident gets the defaults and
            // scans nothing.
            list.Config("CM_USBSS").IncludeInScan = false;
            EXPECT_TRUE(list.Config("CM_NONE").IncludeInScan);
            // The first scan left four idents in the record, which would otherwise stand before
            // those of the second.
            Record().discovered.clear();
            // Three modules with two units each.
            EXPECT_EQ(list.Scan().size(), 6u);
            EXPECT_EQ(Record().discovered,
                      (std::vector<std::string>{"CM_USBLITE", "CM_SERIAL", "CM_ETH"}));
            EXPECT_TRUE(Record().destroyed.empty());
        }
        // Equal vectors mean that each module was destroyed exactly once, and in the order of
        // creation, not in reverse.
        EXPECT_EQ(Record().destroyed, Record().created);
    });
    // Changes made through Config are not saved.
    for (const auto& e : ReadEntries(settings / "connection.xml")) EXPECT_EQ(e.scan, "true");
}

TEST_F(ConnectionListScan, WithoutModulesFindsNothing) {
    InChild([] {
        // The empty vector is typed out so that the list gets no makers at all.
        ConnectionList list(std::vector<ConnectionList::ModuleMaker>{});
        EXPECT_TRUE(list.Modules().empty());
        EXPECT_TRUE(list.Scan().empty());
    });
    // A file is written even then, with a modules element that has no entries; without that
    // element the read would throw.
    EXPECT_TRUE(ReadEntries(settings / "connection.xml").empty());
}

}  // namespace
}  // namespace Nyx::Testing
