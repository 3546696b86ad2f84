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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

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

// A "logging.ini" past the bounds that keep Boost.Log on the stack and its start quick.
class IniPastBounds : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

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
        bool tooLarge = false;
        if (!detail::ReadSettingsFile(ini.string(), text, tooLarge)) {
            if (tooLarge) throw IniPastBounds("larger than any settings file");
            throw std::runtime_error("cannot open " + ini.string());
        }
        // Boost.Log's parser recurses per level of a section or a filter: a crafted file
        // would overflow the stack inside it.
        if (std::string problem = detail::IniBoundsProblem(text); !problem.empty())
            throw IniPastBounds(problem);
        std::istringstream in(text);
        logging::settings settings = logging::parse_settings(in);

        auto& tree = settings.property_tree();
        std::string fileName = (detail::TempFolder() / "nyxlog_%5N.log").string();
        if (auto given = tree.get_optional<std::string>("Sinks.LogFile.FileName"))
            fileName = detail::LogFileLocation(*given);
        tree.put("Sinks.LogFile.FileName", fileName);
        // Counted as the core will take them, before it makes each one (and a thread for each
        // asynchronous one).
        if (SinkCount(tree) > detail::kMaxLogSinks)
            throw IniPastBounds("more sinks than any logging set-up");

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
    } catch (const IniPastBounds& e) {
        // Not a file anyone edited by hand: say why there will be no logs.
        core->set_logging_enabled(false);
        std::fprintf(stderr, "Nyx: %s not used, %s; logging is off\n", ini.string().c_str(),
                     e.what());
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
