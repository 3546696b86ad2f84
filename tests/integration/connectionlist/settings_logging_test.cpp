// The settings folder, the files prepared in it at start-up, and the log that results.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "FakeModules.h"
#include "Sandbox.h"
#include "common/EmptyBackends.h"
#include "connection/LoggingSetup.h"
#include "connection/SettingsBounds.h"
#include "messages/privateutil.h"
#include "nyx/connection/ConnectionList.h"
#include "nyx/connection/SettingsFolder.h"
#include "nyx/messages/HostReport.h"

namespace Nyx::Testing {
namespace {

const std::string kDefaultIni(reinterpret_cast<const char*>(detail::kDefaultLoggingIni),
                              detail::kDefaultLoggingIniSize);

// The defaults with the core filter opened to `level` and above.
std::string IniWithFilter(const std::string& level) {
    std::string text = kDefaultIni;
    const std::string from = "Filter=\"%Severity% >= error\"";
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("default filter line missing");
    return text.replace(at, from.size(), "Filter=\"%Severity% >= " + level + "\"");
}

// "[2024-01-02 12:34:56.123456]: (info) " followed by the message.
std::regex LogRecord(const std::string& severity, const std::string& message) {
    return std::regex(R"(^\[\d{4}-(\d{2}|[A-Za-z]{3})-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\]: \()" +
                      severity + R"(\) )" +
                      std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      "$");
}

// A core filter passing `level` and above, and `count` synchronous text-file sinks, the
// defaults' own among them, each writing log files of its own into `folder`.
std::string SinkSections(std::size_t count, const std::string& level, const fs::path& folder) {
    std::string ini = "[Core]\r\nFilter=\"%Severity% >= " + level + "\"\r\n";
    for (std::size_t i = 0; i < count; ++i) {
        ini += i == 0 ? std::string("[Sinks.LogFile]") : "[Sinks.S" + std::to_string(i) + "]";
        ini += "\r\nDestination=TextFile\r\nAsynchronous=false\r\nFileName=\"" +
               (folder / ("nyxlog_" + std::to_string(i) + "_%N.log")).string() + "\"\r\n";
    }
    return ini;
}

using SettingsLogging = Sandbox;

TEST_F(SettingsLogging, FirstStartCreatesTheFolderTheDefaultsAndTheSettingsFile) {
    fs::remove(data);  // not even the data folder exists yet
    InChild([] {
        ConnectionList list(FakeKitModules());
        std::vector<std::string> idents(list.Modules().begin(), list.Modules().end());
        EXPECT_EQ(idents,
                  (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}));
        for (const auto& m : kKitModules)
            EXPECT_EQ(Record().timeouts[m.ident], (std::array<int, 4>{500, 5000, 30000, 2500}));
    });

    EXPECT_TRUE(fs::is_directory(data / "Orvane"));
    EXPECT_TRUE(fs::is_directory(settings));

    // What the library carries is the checked-in file, line ends included, and both reach the
    // user unchanged.
    const std::string resource = ReadFile(fs::path(NYX_RESOURCES_DIR) / "logging.ini");
    EXPECT_EQ(kDefaultIni, resource);
    EXPECT_EQ(ReadFile(settings / "logging.ini"), resource);
    ASSERT_NE(resource.find("\r\n"), std::string::npos);
    for (std::size_t i = resource.find('\n'); i != std::string::npos;
         i = resource.find('\n', i + 1))
        ASSERT_TRUE(i > 0 && resource[i - 1] == '\r') << "bare line feed at byte " << i;

    auto entry = [](const char* name) {
        return std::string("<module Name=\"") + name +
               "\"><send_timeout>500</send_timeout><recv_timeout>5000</recv_timeout>"
               "<free_timeout>30000</free_timeout><discover_timeout>2500</discover_timeout>"
               "<scan>true</scan></module>";
    };
    EXPECT_EQ(ReadFile(settings / "connection.xml"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<connection><modules>" +
                  entry("CM_ETH") + entry("CM_SERIAL") + entry("CM_USBLITE") + entry("CM_USBSS") +
                  "</modules></connection>");

    // The start lines are info records: the default filter keeps them out.
    EXPECT_EQ(LogText().find("Start Logging"), std::string::npos);
    EXPECT_EQ(OutputText(), "");
}

TEST_F(SettingsLogging, InfoFilterShowsStartAndVersionFirstAndStopLast) {
    WriteFile(settings / "logging.ini", IniWithFilter("info"));
    WriteFile(settings / "connection.xml",
              "<connection><modules><module Name=\"CM_SERIAL\"><scan>false</scan></module>"
              "</modules></connection>");
    InChild([] {
        ConnectionList list(FakeKitModules());
        EXPECT_TRUE(list.Scan().empty());
        NYX_LOG(debug) << "below the filter";
    });

    const auto lines = NonEmptyLines(LogText());
    ASSERT_GE(lines.size(), 3u) << LogText();
    EXPECT_TRUE(std::regex_match(lines[0], LogRecord("info", " << Start Logging >>"))) << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], LogRecord("info", " << Using Nyx Library Version 1.8.10 >>")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines.back(), LogRecord("info", " << Stop Logging >>")))
        << lines.back();

    const std::string log = LogText();
    for (const char* line :
         {"(info) scan(CM_USBLITE) start", "(info) scan(CM_USBLITE) finish: found 0",
          "(info) scan(CM_SERIAL) disabled", "(info) scan(CM_ETH) finish: found 0"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("scan(CM_SERIAL) start"), std::string::npos);
    EXPECT_EQ(log.find("below the filter"), std::string::npos);
    EXPECT_EQ(log.find("ConnectionList::ConnectionList()"), std::string::npos);
}

TEST_F(SettingsLogging, TraceFilterShowsConstructionAndDestruction) {
    WriteFile(settings / "logging.ini", IniWithFilter("trace"));
    InChild([] { ConnectionList list(FakeKitModules()); });
    const std::string log = LogText();
    const auto built = log.find("(trace) ConnectionList::ConnectionList()");
    const auto gone = log.find("(trace) ConnectionList::~ConnectionList()");
    ASSERT_NE(built, std::string::npos);
    ASSERT_NE(gone, std::string::npos);
    EXPECT_LT(log.find("Start Logging"), built);
    EXPECT_LT(gone, log.find("Stop Logging"));
}

TEST_F(SettingsLogging, ASecondListLogsAgain) {
    // Without a DisableLogging line, so that only the start itself can switch logging back on.
    std::string ini = IniWithFilter("info");
    ini.erase(ini.find("DisableLogging=false\r\n"), sizeof("DisableLogging=false\r\n") - 1);
    WriteFile(settings / "logging.ini", ini);
    InChild([] {
        { ConnectionList first(FakeKitModules()); }
        { ConnectionList second(FakeKitModules()); }
    });
    const std::string log = LogText();
    auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(" << Start Logging >>"), 2u) << log;
    EXPECT_EQ(count(" << Stop Logging >>"), 2u) << log;
}

TEST_F(SettingsLogging, LogFileNamesWithoutAFolderGoToTheTemporaryFolder) {
    InChild([this] {
        struct Case {
            const char* given;
            std::string expected;
        } cases[] = {
            {"plain.log", (tmp / "plain.log").string()},
            {"nyxlog_%5N.log", (tmp / "nyxlog_%5N.log").string()},
            {"logs/run.log", "logs/run.log"},
            {"/var/log/run.log", "/var/log/run.log"},
            {"logs\\run.log", "logs\\run.log"},
        };
        for (const auto& c : cases)
            EXPECT_EQ(detail::LogFileLocation(c.given), c.expected) << c.given;
    });
}

TEST_F(SettingsLogging, AFileNameWithAFolderIsUsedAsItStands) {
    std::string ini = IniWithFilter("info");
    const std::string from = "FileName=\"nyxlog_%5N.log\"";
    ini.replace(ini.find(from), from.size(), "FileName=\"own/run_%N.log\"");
    WriteFile(settings / "logging.ini", ini);
    fs::create_directories(root / "own");
    InChild([] { ConnectionList list(FakeKitModules()); });  // runs in root
    EXPECT_NE(ReadFile(root / "own" / "run_0.log").find(" << Stop Logging >>"), std::string::npos);
    EXPECT_EQ(LogText(), "");
}

TEST_F(SettingsLogging, BrokenLoggingSettingsLeaveTheProgramRunningWithoutLogs) {
    struct Case {
        const char* name;
        const char* ini;
    } cases[] = {
        {"does not parse", "[Core\r\nFilter=\"%Severity% >= trace\"\r\n"},
        {"rejected by the core",
         "[Core]\r\nFilter=\"%Severity% >= trace\"\r\n"
         "[Sinks.LogFile]\r\nDestination=Nowhere\r\n"},
        {"unknown severity",
         "[Core]\r\nFilter=\"%Severity% >= loud\"\r\n"
         "[Sinks.LogFile]\r\nDestination=TextFile\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        WriteFile(settings / "logging.ini", c.ini);
        InChild([] {
            ConnectionList list(FakeKitModules(1));
            EXPECT_EQ(list.Scan().size(), 4u);
            NYX_LOG(error) << "an error nobody sees";
        });
        EXPECT_EQ(LogText(), "");
        // Not even through the core's fallback sink.
        EXPECT_EQ(OutputText(), "");
        EXPECT_EQ(ReadFile(settings / "logging.ini"), c.ini) << "the user's file is never replaced";
    }
}

// A set-up without a sink named "LogFile" logs through the sinks it has: a text file of another
// name (its plain file name left as it stands, beside the program) or the console only.
TEST_F(SettingsLogging, SinksOfAnyNameLog) {
    const std::string core = "[Core]\r\nFilter=\"%Severity% >= error\"\r\n";
    const std::string format = "Format=\"(%Severity%) %Message%\"\r\n";
    const struct {
        const char* name;
        std::string ini;
        fs::path file;  // empty: the console, that is standard error
    } cases[] = {
        {"file sink of another name",
         core + "[Sinks.Mine]\r\nDestination=TextFile\r\nFileName=\"mine_%N.log\"\r\n" + format,
         root / "mine_0.log"},
        {"console only", core + "[Sinks.Console]\r\nDestination=Console\r\n" + format, {}},
        {"both", core + "[Sinks.Console]\r\nDestination=Console\r\n" + format +
                     "[Sinks.Mine]\r\nDestination=TextFile\r\nAsynchronous=true\r\n"
                     "FileName=\"" + (tmp / "mine_%N.log").string() + "\"\r\n" + format,
         tmp / "mine_0.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        fs::remove(root / "mine_0.log");
        WriteFile(settings / "logging.ini", c.ini);
        InChild([] {
            ConnectionList list(FakeKitModules(1));
            NYX_LOG(error) << "seen";
        });
        if (!c.file.empty()) {
            EXPECT_EQ(ReadFile(c.file), "(error) seen\n");
        }
        if (c.ini.find("Console") != std::string::npos) {
            EXPECT_EQ(NonEmptyLines(OutputText()), std::vector<std::string>{"(error) seen"});
        } else {
            EXPECT_EQ(OutputText(), "");
        }
        EXPECT_EQ(LogText(), "") << "no sink of the defaults' name was made up";
    }
}

// A settings file that is not a regular file is never read: a FIFO would hold the start until
// someone wrote to it, a device might never end. It is refused with one line on standard error
// and the built-in logging settings log instead. A log file that would be a FIFO is refused
// before any sink opens it, with logging off. Each child is bounded: a hang fails the test.
TEST_F(SettingsLogging, SettingsAndLogFilesThatAreNotRegularFilesAreRefused) {
    const fs::path ini = settings / "logging.ini";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string line;  // on standard error
        bool logs;         // the built-in sink took the error record
    } cases[] = {
        {"logging.ini a FIFO", [&] { ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0); },
         "Nyx: " + ini.string() +
             " not used, not a regular file; the built-in logging settings are used",
         true},
        {"logging.ini a link to a device",
         [&] { fs::create_symlink("/dev/null", ini); },
         "Nyx: " + ini.string() +
             " not used, not a regular file; the built-in logging settings are used",
         true},
        {"the default log file a FIFO",
         [&] {
             WriteFile(ini, kDefaultIni);
             ASSERT_EQ(::mkfifo((tmp / "nyxlog_00000.log").c_str(), 0600), 0);
         },
         "Nyx: " + ini.string() + " not used, its log file " + (tmp / "nyxlog_00000.log").string() +
             " is not a regular file; logging is off",
         false},
        {"connection.xml a FIFO",
         [&] {
             WriteFile(ini, kDefaultIni);
             ASSERT_EQ(::mkfifo((settings / "connection.xml").c_str(), 0600), 0);
         },
         "Nyx: " + (settings / "connection.xml").string() +
             " not used, not a regular file; the connection defaults are used",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        fs::create_directories(settings);
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        c.make();
        InChild([] {
            ::alarm(60);
            ConnectionList list(FakeKitModules(1));
            for (const auto& m : kKitModules)
                EXPECT_EQ(Record().timeouts[m.ident], (std::array<int, 4>{500, 5000, 30000, 2500}));
            NYX_LOG(error) << "after the start";
        });
        EXPECT_EQ(NonEmptyLines(OutputText()), std::vector<std::string>{c.line});
        if (c.logs) {
            EXPECT_NE(LogText().find("(error) after the start"), std::string::npos);
        } else {
            // Left as it was (reading it here would wait for a writer).
            EXPECT_TRUE(fs::is_fifo(tmp / "nyxlog_00000.log"));
        }
    }
}

// Settings that would take Boost.Log's parser past the stack, or keep it busy for minutes:
// refused before it sees them, with one line on standard error to say why there are no logs.
TEST_F(SettingsLogging, LoggingSettingsPastTheBoundsAreRefusedWithOneMessage) {
    const std::string deepFilter =
        "[Core]\r\nFilter=\"" + std::string(100000, '(') + "%Severity% >= trace" +
        std::string(100000, ')') + "\"\r\n[Sinks.LogFile]\r\nDestination=TextFile\r\n";
    std::string deepSection = "[Core]\r\nFilter=\"%Severity% >= trace\"\r\n[";
    for (int i = 0; i < 100000; ++i) deepSection += "S.";
    deepSection += "LogFile]\r\nDestination=TextFile\r\n";
    // Not deep, but Boost.Log's filter parser would take minutes over it.
    std::string longFilter = "[Core]\r\nFilter=\"%Severity% >= error";
    for (int i = 1; i < 20000; ++i) longFilter += " and %Severity% >= error";
    longFilter += "\"\r\n[Sinks.LogFile]\r\nDestination=TextFile\r\n";
    // Nothing deep or long, but the core would take seconds to make the sinks (a thread each
    // when asynchronous) and every record would go through all of them.
    const std::string manySinks = SinkSections(1000, "error", tmp);
    for (const std::string& ini : {deepFilter, deepSection, longFilter, manySinks}) {
        for (const auto& f : fs::directory_iterator(tmp)) fs::remove_all(f.path());
        WriteFile(settings / "logging.ini", ini);
        InChild([] {
            ConnectionList list(FakeKitModules(1));
            EXPECT_EQ(list.Scan().size(), 4u);
            NYX_LOG(error) << "an error nobody sees";
        });
        EXPECT_EQ(LogText(), "");
        const auto lines = NonEmptyLines(OutputText());
        ASSERT_EQ(lines.size(), 1u) << OutputText();
        EXPECT_NE(lines[0].find("logging is off"), std::string::npos) << lines[0];
        EXPECT_EQ(ReadFile(settings / "logging.ini"), ini);
    }
}

// A stand-in module whose link throws on its first read: its receiver thread ends in the catch
// block that logs why, and the link is marked failed.
class ThrowingLinkModule : public FakeModule {
  public:
    ThrowingLinkModule() : FakeModule("CM_THROWING", 0) {}
    // As every transport does: its workers call into it until they are joined.
    ~ThrowingLinkModule() override { Disconnect(); }

  protected:
    bool OpenLink(const std::string&) override { return true; }
    int ReadLink(uint8_t*, std::size_t, std::chrono::milliseconds) override {
        throw std::runtime_error("link gone");
    }
};

// A log file that cannot be opened (its folder is a regular file) costs the records, never the
// program: not even the record a worker thread logs inside its catch block, where a second
// exception would end the process.
TEST_F(SettingsLogging, ALogFileThatCannotBeOpenedLosesTheRecordsNotTheProgram) {
    WriteFile(root / "plain", "a file, not a folder");
    for (const char* asynchronous : {"false", "true"}) {
        SCOPED_TRACE(asynchronous);
        WriteFile(settings / "logging.ini",
                  "[Core]\r\nFilter=\"%Severity% >= error\"\r\n[Sinks.LogFile]\r\n"
                  "Destination=TextFile\r\nFileName=\"" +
                      (root / "plain" / "nyx_%N.log").string() +
                      "\"\r\nAutoFlush=true\r\nAsynchronous=" + asynchronous + "\r\n");
        InChild([] {
            ConnectionList list(FakeKitModules(1));
            ThrowingLinkModule module;
            module.Connect("port");
            // The receiver has died once the link refuses requests.
            const HostReport request(17, 0x80, 1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (module.SendMsg(request) != -1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(module.SendMsg(request), -1);
            NYX_LOG(error) << "and on the main thread";
            EXPECT_EQ(list.Scan().size(), 4u);
        });
        EXPECT_EQ(OutputText(), "");
        EXPECT_TRUE(fs::is_regular_file(root / "plain"));
    }
}

TEST_F(SettingsLogging, AsManySinksAsTheBoundAllowsAllLog) {
    WriteFile(settings / "logging.ini", SinkSections(detail::kMaxLogSinks, "info", tmp));
    InChild([] { ConnectionList list(FakeKitModules()); });
    const std::string log = LogText();
    std::size_t starts = 0;
    for (auto at = log.find(" << Start Logging >>"); at != std::string::npos;
         at = log.find(" << Start Logging >>", at + 1))
        ++starts;
    EXPECT_EQ(starts, detail::kMaxLogSinks);
    EXPECT_EQ(OutputText(), "");
}

TEST_F(SettingsLogging, StaleSettingsIniIsRemovedAndTheUsersLoggingIniKept) {
    const std::string mine = "# mine\r\n[Core]\r\nDisableLogging=true\r\n";
    WriteFile(settings / "settings.ini", "old");
    WriteFile(settings / "logging.ini", mine);
    // The kit's own modules, over a host without ports or devices; nothing scans here, since a
    // real scan would reach real networks.
    InChild([] {
        EmptyBackends backends;
        ConnectionList list;
        EXPECT_EQ(std::vector<std::string>(list.Modules().begin(), list.Modules().end()),
                  (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}));
    });
    EXPECT_FALSE(fs::exists(settings / "settings.ini"));
    EXPECT_EQ(ReadFile(settings / "logging.ini"), mine);
    EXPECT_TRUE(fs::exists(settings / "connection.xml"));
}

TEST_F(SettingsLogging, SettingsFolderFollowsTheEnvironment) {
    struct Case {
        const char* name;
        std::function<void()> env;
        fs::path expected;
        bool fallback;
    } cases[] = {
        {"data folder", [] {}, data / "Orvane" / "Nyx_SDK", false},
        {"home", [] { ::unsetenv("XDG_DATA_HOME"); }, home / ".local/share/Orvane/Nyx_SDK", false},
        {"relative data folder is ignored", [] { ::setenv("XDG_DATA_HOME", "rel", 1); },
         home / ".local/share/Orvane/Nyx_SDK", false},
        {"empty data folder is ignored", [] { ::setenv("XDG_DATA_HOME", "", 1); },
         home / ".local/share/Orvane/Nyx_SDK", false},
        {"no home",
         [] {
             ::unsetenv("XDG_DATA_HOME");
             ::unsetenv("HOME");
         },
         tmp / "Orvane" / "Nyx_SDK", true},
        {"home that does not exist",
         [] {
             ::unsetenv("XDG_DATA_HOME");
             ::setenv("HOME", "/nonexistent/nyx-test", 1);
         },
         tmp / "Orvane" / "Nyx_SDK", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InChild(
            [&] {
                EXPECT_EQ(GetSettingsPath(), c.expected);
                EXPECT_TRUE(fs::is_directory(c.expected));
            },
            c.env);
        EXPECT_EQ(OutputText().find("No usable home") != std::string::npos, c.fallback)
            << OutputText();
        if (c.fallback) {
            for (const auto& level : {tmp / "Orvane", tmp / "Orvane" / "Nyx_SDK"})
                EXPECT_EQ(fs::status(level).permissions() & fs::perms::all, fs::perms::owner_all);
        }
        fs::remove_all(tmp / "Orvane");
    }
    EXPECT_FALSE(fs::exists(root / "rel")) << "a relative data folder was used";
}

// A settings folder the user may not write takes no defaults: the program runs on without
// logs and says nothing, not even through the core's fallback sink. Root may write any folder,
// so as root the child becomes the user nobody first.
TEST_F(SettingsLogging, AFolderThatCannotTakeTheDefaultsStaysQuiet) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    fs::create_directories(settings);
    if (root) {
        ASSERT_EQ(::chown(this->root.c_str(), kNobody, kNobody), 0);
        for (const auto& e : fs::recursive_directory_iterator(this->root))
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_exec);
    InChild(
        [] {
            ConnectionList list(FakeKitModules(1));
            EXPECT_EQ(list.Scan().size(), 4u);
        },
        [&] {
            if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                         ::setuid(kNobody) != 0))
                ::_exit(0);
        });
    EXPECT_FALSE(fs::exists(settings / "logging.ini"));
    EXPECT_EQ(OutputText(), "");
}

TEST_F(SettingsLogging, AFolderThatCannotBeMadeOrTrustedFailsTheConstruction) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> env;
    } cases[] = {
        {"a file in the way", [this] { WriteFile(data / "Orvane", "x"); }, [] {}},
        {"a fallback folder others may write",
         [this] {
             fs::create_directories(tmp / "Orvane");
             fs::permissions(tmp / "Orvane", fs::perms::all);
         },
         [] {
             ::unsetenv("XDG_DATA_HOME");
             ::unsetenv("HOME");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        InChild(
            [] {
                EXPECT_THROW(ConnectionList list(FakeKitModules()), fs::filesystem_error);
                EXPECT_TRUE(Record().created.empty());
            },
            c.env);
        EXPECT_EQ(LogText(), "");
    }
}

}  // namespace
}  // namespace Nyx::Testing
