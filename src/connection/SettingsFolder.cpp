#include "nyx/connection/SettingsFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/core/core.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_settings.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "connection/LoggingSetup.h"
#include "connection/SettingsBounds.h"
#include "messages/privateutil.h"
#include "nyx/types/LibraryInfo.h"
#include "platform/AtomicFile.h"

namespace fs = std::filesystem;
namespace logging = boost::log;

namespace Nyx {
namespace detail {

namespace {

// An absolute folder named by an environment variable. The XDG rules say a relative value is
// to be ignored, and an empty one is the same as none.
std::optional<fs::path> FolderFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path folder(value);
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

std::optional<fs::path> DataHome() {
    if (auto xdg = FolderFromEnvironment("XDG_DATA_HOME")) return xdg;
    // A home that does not exist (service accounts often name /nonexistent) is no home: the
    // settings would fail to be created there and take the whole kit down with them.
    if (auto home = FolderFromEnvironment("HOME")) {
        std::error_code ec;
        if (fs::is_directory(*home, ec)) return *home / ".local" / "share";
    }
    return std::nullopt;
}

// create_directory reports a file in the way as an error, which is what we want: the folder
// cannot be made, and going on would only fail later and more quietly.
void CreateLevel(const fs::path& folder) {
    if (!fs::exists(folder))
        fs::create_directory(folder);
    else if (!fs::is_directory(folder))
        throw fs::filesystem_error("settings folder level is not a directory", folder,
                                   std::make_error_code(std::errc::not_a_directory));
}

// Below a shared temporary folder anyone may have made the levels first. Settings read from
// there steer where logs are written, so only folders of our own, private to us, will do.
void CreatePrivateLevel(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("cannot create settings folder", folder,
                                   std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot inspect settings folder", folder,
                                   std::error_code(errno, std::generic_category()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
        throw fs::filesystem_error("settings folder is not private to this user", folder,
                                   std::make_error_code(std::errc::permission_denied));
}

}  // namespace

fs::path TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return fs::path(tmp);
    return fs::path("/tmp");
}

fs::path PrepareSettingsFolder(bool& fallback) {
    if (auto base = DataHome()) {
        fallback = false;
        fs::create_directories(*base);
        fs::path folder = *base / "Orvane";
        CreateLevel(folder);
        folder /= "Nyx_SDK";
        CreateLevel(folder);
        return folder;
    }
    fallback = true;
    fs::path folder = TempFolder() / "Orvane";
    CreatePrivateLevel(folder);
    folder /= "Nyx_SDK";
    CreatePrivateLevel(folder);
    return folder;
}

std::string LogFileLocation(const std::string& fileName) {
    if (fileName.find_first_of("/\\") != std::string::npos) return fileName;
    return (TempFolder() / fileName).string();
}

}  // namespace detail

namespace {

// A "logging.ini" past the bounds that keep Boost.Log on the stack and its start quick, or one
// whose log files would hold the start.
class IniRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One element of a text-file sink's file name pattern: a character, a date or time field (any
// run of characters) or the counter ("%N", "%5N": a run of digits).
struct NameToken {
    enum Kind { kChar, kAny, kDigits } kind;
    char c;
};

std::vector<NameToken> NameTokens(const std::string& pattern) {
    std::vector<NameToken> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            tokens.push_back({NameToken::kChar, pattern[i]});
            continue;
        }
        std::size_t end = i + 1;
        while (end < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[end])))
            ++end;
        if (end < pattern.size() && pattern[end] == 'N') {
            tokens.push_back({NameToken::kDigits, 0});
            i = end;
        } else {
            tokens.push_back(pattern[i + 1] == '%' ? NameToken{NameToken::kChar, '%'}
                                                   : NameToken{NameToken::kAny, 0});
            ++i;
        }
    }
    return tokens;
}

// Whether the pattern can make the name; in time proportional to their two lengths, whatever
// the pattern.
bool PatternMakes(const std::vector<NameToken>& tokens, const std::string& name) {
    // made[j]: the tokens so far can make the first j characters.
    std::vector<char> made(name.size() + 1, 0);
    made[0] = 1;
    for (const NameToken& t : tokens) {
        std::vector<char> next(name.size() + 1, 0);
        for (std::size_t j = 0; j <= name.size(); ++j) {
            switch (t.kind) {
                case NameToken::kChar:
                    if (j > 0) next[j] = made[j - 1] && name[j - 1] == t.c;
                    break;
                case NameToken::kAny:
                    next[j] = made[j] || (j > 0 && next[j - 1]);
                    break;
                case NameToken::kDigits:
                    next[j] = j > 0 && std::isdigit(static_cast<unsigned char>(name[j - 1])) &&
                              (made[j - 1] || next[j - 1]);
                    break;
            }
        }
        made.swap(next);
    }
    return made[name.size()] != 0;
}

// A log file that is not a regular file, among the names a text-file sink may open: the sink
// would wait for a reader of a FIFO, or write into a device, with the program waiting on it.
std::optional<fs::path> LogFileNotRegular(const logging::settings::property_tree_type& tree) {
    const auto sinks = tree.get_child_optional("Sinks");
    if (!sinks) return std::nullopt;
    for (const auto& section : *sinks) {
        if (section.second.get<std::string>("Destination", "") != "TextFile") continue;
        const auto pattern = section.second.get_optional<std::string>("FileName");
        if (!pattern) continue;
        const fs::path path(*pattern);
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const std::vector<NameToken> names = NameTokens(path.filename().string());
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!PatternMakes(names, it->path().filename().string())) continue;
            std::error_code statusError;
            const fs::file_status status = fs::status(it->path(), statusError);
            if (fs::exists(status) && !fs::is_regular_file(status)) return it->path();
        }
    }
    return std::nullopt;
}

// Each section below "Sinks" with settings of its own becomes a sink.
std::size_t SinkCount(const logging::settings::property_tree_type& tree) {
    const auto sinks = tree.get_child_optional("Sinks");
    if (!sinks) return 0;
    std::size_t count = 0;
    for (const auto& section : *sinks)
        if (!section.second.empty()) ++count;
    return count;
}

}  // namespace

fs::path GetSettingsPath() {
    bool fallback = false;
    fs::path folder = detail::PrepareSettingsFolder(fallback);
    if (fallback)
        NYX_LOG(warning)
            << "No usable home or data folder (XDG_DATA_HOME, HOME): settings are kept in "
            << folder.string();
    return folder;
}

void StartLogging() {
    // Quietly: the core has no sinks yet, and a record now would land on standard error.
    bool fallback = false;
    const fs::path folder = detail::PrepareSettingsFolder(fallback);

    fs::remove(folder / "settings.ini");

    // Written whole or not at all: a half-written file would never be replaced, since an
    // existing "logging.ini" belongs to the user.
    const fs::path ini = folder / "logging.ini";
    const auto core = logging::core::get();
    std::error_code ec;
    if (!fs::exists(ini, ec) && detail::kDefaultLoggingIniSize != 0) {
        // A folder that cannot take it is logged by the writer: not yet, with no sink to show it
        // but standard error. Reading it below then fails, which leaves logging off as ever.
        const bool enabled = core->get_logging_enabled();
        core->set_logging_enabled(false);
        detail::ReplaceFileContents(ini.string(), detail::kDefaultLoggingIni,
                                    detail::kDefaultLoggingIniSize);
        core->set_logging_enabled(enabled);
    }

    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    logging::register_simple_filter_factory<logging::trivial::severity_level, char>("Severity");
    logging::add_common_attributes();

    try {
        std::string text;
        switch (detail::ReadSettingsFile(ini.string(), text)) {
            case detail::SettingsRead::Read:
                break;
            case detail::SettingsRead::TooLarge:
                throw IniRefused("larger than any settings file");
            case detail::SettingsRead::NotRegular:
                detail::ReportSettingsFileNotUsed(ini.string(), "not a regular file",
                                                  "the built-in logging settings are used");
                text.assign(reinterpret_cast<const char*>(detail::kDefaultLoggingIni),
                            detail::kDefaultLoggingIniSize);
                break;
            default:
                throw std::runtime_error("cannot open " + ini.string());
        }
        // Boost.Log's parser recurses per level of a section or a filter: a crafted file
        // would overflow the stack inside it.
        if (std::string problem = detail::IniBoundsProblem(text); !problem.empty())
            throw IniRefused(problem);
        std::istringstream in(text);
        logging::settings settings = logging::parse_settings(in);

        auto& tree = settings.property_tree();
        // Only a sink of that name that the file has: a file name put into a section the file
        // lacks would make a sink with no destination, which the core refuses, and every other
        // sink with it.
        const auto logFile = tree.get_child_optional("Sinks.LogFile");
        if (logFile && !logFile->empty()) {
            std::string fileName = (detail::TempFolder() / "nyxlog_%5N.log").string();
            if (auto given = logFile->get_optional<std::string>("FileName"))
                fileName = detail::LogFileLocation(*given);
            logFile->put("FileName", fileName);
        }
        // Counted as the core will take them, before it makes each one (and a thread for each
        // asynchronous one).
        const std::size_t sinks = SinkCount(tree);
        if (sinks > detail::kMaxLogSinks) throw IniRefused("more sinks than any logging set-up");
        // With no sink at all the core would hand every record to its fallback, standard error:
        // settings that name no sink log nowhere.
        if (sinks == 0) throw std::runtime_error("no sink");
        if (const auto file = LogFileNotRegular(tree))
            throw IniRefused("its log file " + file->string() + " is not a regular file");

        // A start after an earlier stop begins from the state of a fresh process; the settings
        // only switch logging off when they say so.
        core->reset_filter();
        core->set_logging_enabled(true);
        // A sink that fails (a log file that cannot be opened, a full disk) costs its records,
        // never the program: without a handler the core hands the failure to whichever thread
        // logged, a worker inside its own catch block included.
        core->set_exception_handler(logging::make_exception_suppressor());
        logging::init_from_settings(settings);

        NYX_LOG(info) << " << Start Logging >>";
        NYX_LOG(info) << " << Using Nyx Library Version " << GetLibraryVersionString() << " >>";
    } catch (const IniRefused& e) {
        // Not a file anyone edited by hand, or one whose log would hold the program: say why
        // there will be no logs.
        core->set_logging_enabled(false);
        detail::ReportSettingsFileNotUsed(ini.string(), e.what(), "logging is off");
    } catch (const std::exception&) {
        // The kit works on without logs; nothing is shown to the user.
        core->set_logging_enabled(false);
    }
}

void StopLogging() {
    NYX_LOG(info) << " << Stop Logging >>";
    const auto core = logging::core::get();
    core->set_logging_enabled(false);
    core->flush();
    core->remove_all_sinks();
}

}  // namespace Nyx
