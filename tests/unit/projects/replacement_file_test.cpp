// Replacing a saved file keeps it the user's: its mode, its owner where the process may, a
// symbolic link at its name, and names up to the file system's limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nyx/data/ImageProject.h"
#include "platform/AtomicFile.h"
#include "project_test_util.h"

namespace {

using namespace Nyx;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

struct Writer {
    const char* what;
    std::function<bool(const std::string&)> save;
};

// The project writer and the one every other file of the kit (look-up tables, settings) goes
// through.
const Writer kWriters[] = {
    {"project", [](const std::string& path) { return ImageProject().Save(path); }},
    {"bytes",
     [](const std::string& path) {
         const std::uint8_t bytes[] = {'n', 'e', 'w'};
         return detail::ReplaceFileContents(path, bytes, sizeof bytes);
     }},
};

class ReplacementFile : public projtest::ProjectFolder,
                        public ::testing::WithParamInterface<Writer> {
  protected:
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }
};

void PrintTo(const Writer& w, std::ostream* os) {
    *os << w.what;
}

TEST_P(ReplacementFile, KeepsModeAndOwner) {
    const std::string path = Write("f.xml", "old");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Only a privileged process may give a file away; others keep their own files.
    const bool privileged = ::geteuid() == 0;
    if (privileged) {
        ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }
    ASSERT_TRUE(GetParam().save(path));
    EXPECT_NE(Raw(path), "old");
    const struct stat st = Stat(path);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (privileged) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(GetParam().save(path));
    EXPECT_EQ(Stat(path).st_mode & 07777, 0640u);
    EXPECT_EQ(Files(), std::vector<std::string>{"f.xml"});
}

TEST_P(ReplacementFile, WritesThroughASymbolicLink) {
    ASSERT_TRUE(std::filesystem::create_directory(Path("real")));
    const std::string target = Write("real/f.xml", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    // A relative link, read from the link's own folder, and a link to that link.
    ASSERT_EQ(::symlink("real/f.xml", Path("link.xml").c_str()), 0);
    ASSERT_EQ(::symlink(Path("link.xml").c_str(), Path("second.xml").c_str()), 0);
    for (const char* name : {"link.xml", "second.xml"}) {
        ASSERT_TRUE(std::filesystem::remove(target));
        Write("real/f.xml", "old");
        ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
        ASSERT_TRUE(GetParam().save(Path(name))) << name;
        EXPECT_TRUE(std::filesystem::is_symlink(Path("link.xml"))) << name;
        EXPECT_TRUE(std::filesystem::is_symlink(Path("second.xml"))) << name;
        EXPECT_NE(Raw(target), "old") << name;
        EXPECT_EQ(Stat(target).st_mode & 07777, 0604u) << name;
        EXPECT_EQ(std::filesystem::read_symlink(Path("link.xml")), "real/f.xml");
        // The new file was made beside the target: nothing is left in either folder.
        std::vector<std::string> real;
        for (const auto& e : std::filesystem::directory_iterator(Path("real"))) {
            real.push_back(e.path().filename().string());
        }
        EXPECT_EQ(real, std::vector<std::string>{"f.xml"}) << name;
        EXPECT_EQ(Files().size(), 3u) << name;
    }

    // A link to a name that does not exist yet creates the file it names.
    ASSERT_EQ(::symlink("real/new.xml", Path("dangling.xml").c_str()), 0);
    ASSERT_TRUE(GetParam().save(Path("dangling.xml")));
    EXPECT_TRUE(std::filesystem::is_symlink(Path("dangling.xml")));
    EXPECT_TRUE(std::filesystem::is_regular_file(Path("real/new.xml")));

    // A loop of links is refused.
    ASSERT_EQ(::symlink("loop-b.xml", Path("loop-a.xml").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.xml", Path("loop-b.xml").c_str()), 0);
    EXPECT_FALSE(GetParam().save(Path("loop-a.xml")));
}

TEST_P(ReplacementFile, NamesUpToTheFileSystemsLimit) {
    const long limit = ::pathconf(dir_.c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 244);
    // Two-byte characters up to the limit: the new file's shortened name falls among them.
    std::string accented(120, 'r');
    while (accented.size() + 2 + 4 <= static_cast<std::size_t>(limit)) accented += "\xC3\xA9";
    const std::string names[] = {std::string(240, 'p') + ".xml",
                                 std::string(static_cast<std::size_t>(limit) - 4, 'q') + ".xml",
                                 accented + ".xml"};
    for (const std::string& name : names) {
        ASSERT_TRUE(GetParam().save(Path(name))) << name.size();
        ASSERT_TRUE(GetParam().save(Path(name))) << name.size();  // over the file it made
        EXPECT_EQ(Files(), std::vector<std::string>{name});
        std::filesystem::remove(Path(name));
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplacementFile, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
