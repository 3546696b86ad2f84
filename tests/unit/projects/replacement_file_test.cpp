// Replacing a saved file keeps it the user's: its mode, its owner where the process may, a
// symbolic link at its name, and names up to the file system's limit.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <boost/log/core.hpp>
#include <filesystem>
#include <iostream>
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

    // A loop of links is refused, and says so.
    ASSERT_EQ(::symlink("loop-b.xml", Path("loop-a.xml").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a.xml", Path("loop-b.xml").c_str()), 0);
    projtest::LogLines log;
    EXPECT_FALSE(GetParam().save(Path("loop-a.xml")));
    EXPECT_TRUE(log.Has("File not saved: " + Path("loop-a.xml") +
                        " leads to no file that could be written (" + std::strerror(ELOOP) + ")"));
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

// A FIFO or a device at the name, or at the end of a link, is left as it is: a rename would put
// a regular file in its place (and opening a FIFO to write would wait for a reader).
TEST_P(ReplacementFile, LeavesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo(Path("fifo.xml").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("fifo.xml", Path("to-fifo.xml").c_str()), 0);
    std::vector<std::string> names = {"fifo.xml", "to-fifo.xml"};
    // Only a privileged process may make a device node: the null device's numbers.
    if (::mknod(Path("device.xml").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        names.push_back("device.xml");
    } else {
        std::cout << "[ SKIPPED  ] a device node: this process may not make one\n";
    }
    const std::vector<std::string> before = [&] {
        auto f = Files();
        std::sort(f.begin(), f.end());
        return f;
    }();
    for (const std::string& name : names) {
        projtest::LogLines log;
        EXPECT_FALSE(GetParam().save(Path(name))) << name;
        const std::string target = name == "to-fifo.xml" ? "fifo.xml" : name;
        EXPECT_TRUE(log.Has("File not saved: " + Path(target) + " is not a regular file")) << name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(Path("fifo.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (names.size() == 3) {
        ASSERT_EQ(::lstat(Path("device.xml").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(Path("to-fifo.xml")));
    auto after = Files();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
}

// A file that the user may not write (mode 0444), directly or through a link, is left as it is,
// while the folder lets the user replace a file that may be written. Root may write any file, so
// as root the saves run in a child that has become the unprivileged user "nobody".
TEST_P(ReplacementFile, LeavesAFileTheUserMayNotWrite) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    const std::string readOnly = Write("read-only.xml", "old");
    const std::string writable = Write("writable.xml", "old");
    ASSERT_EQ(::symlink("read-only.xml", Path("to-read-only.xml").c_str()), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    if (root) {
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
        ASSERT_EQ(::chown(readOnly.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(writable.c_str(), kNobody, kNobody), 0);
    }
    projtest::LogLines log;
    const int code = projtest::InChild([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                     ::setuid(kNobody) != 0)) {
            return 10;
        }
        if (GetParam().save(readOnly)) return 1;
        if (GetParam().save(Path("to-read-only.xml"))) return 2;
        if (!log.Has("File not saved: " + readOnly + " may not be written")) return 3;
        if (!GetParam().save(writable)) return 4;
        return 0;
    });
    if (code == 10) GTEST_SKIP() << "this process cannot become the user nobody";
    EXPECT_EQ(code, 0) << "1, 2: a file the user may not write was replaced; 3: no reason "
                          "logged; 4: the folder did not let the user save";
    EXPECT_EQ(Raw(readOnly), "old");
    struct stat st {};
    ASSERT_EQ(::stat(readOnly.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_NE(Raw(writable), "old");
    EXPECT_TRUE(std::filesystem::is_symlink(Path("to-read-only.xml")));
    EXPECT_EQ(Files().size(), 3u);
}

// A folder the user may not write takes no new file: a save there, over a file the user may
// write or under a new name, is refused with the reason logged and leaves the folder as it was.
TEST_P(ReplacementFile, LeavesAFolderTheUserMayNotWrite) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    const std::string writable = Write("writable.xml", "old");
    ASSERT_EQ(::chmod(writable.c_str(), 0666), 0);
    if (root) {
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    projtest::LogLines log;
    const int code = projtest::InChild([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                     ::setuid(kNobody) != 0)) {
            return 10;
        }
        for (const std::string& path : {writable, Path("new.xml")}) {
            if (GetParam().save(path)) return 1;
            if (!log.Has("File not saved: " + path + " is left as it was, no new file could "
                         "be made beside it")) {
                return 2;
            }
        }
        return 0;
    });
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    if (code == 10) GTEST_SKIP() << "this process cannot become the user nobody";
    EXPECT_EQ(code, 0) << "1: saved; 2: no reason logged";
    EXPECT_EQ(Raw(writable), "old");
    EXPECT_EQ(Files(), std::vector<std::string>{"writable.xml"});
}

INSTANTIATE_TEST_SUITE_P(Writers, ReplacementFile, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

namespace {

// A save that fills the disk fails and leaves the old file whole, with nothing else left
// beside it and the reason logged once. The disk is a 64 KiB tmpfs in a mount namespace of the
// child's own (with a user namespace of its own when it is not root).
class FullDisk : public projtest::ProjectFolder {
  protected:
    static bool MountSmallDisk(const std::string& at) {
        if (::geteuid() != 0) {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        } else if (::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
        return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
};

TEST_F(FullDisk, AFailedWriteLeavesTheOldFile) {
    // Points that gzip cannot fold into a few bytes: the file takes well over 64 KiB either way.
    ImageProject project;
    Image image("img");
    for (int i = 0; i < 20000; ++i) {
        image.AddPoint(ImagePoint(FAP(10.0 + i * 0.37, 20.0 + (i * 7919 % 100), 30.0 + i * 1.3)));
    }
    project.FreeImages().AddImage(image);
    const std::vector<std::uint8_t> bytes(200000, 'x');
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> save;
    };
    const Case cases[] = {
        {"p.xml", [&](const std::string& path) { return project.Save(path); }},
        {"p.gz", [&](const std::string& path) { return project.Save(path); }},
        {"bytes.bin",
         [&](const std::string& path) {
             return detail::ReplaceFileContents(path, bytes.data(), bytes.size());
         }},
    };
    const std::string disk = Path("disk");
    ASSERT_TRUE(std::filesystem::create_directory(disk));
    projtest::LogLines log;
    for (const Case& c : cases) {
        const std::string path = disk + "/" + c.name;
        const int code = projtest::InChild([&] {
            if (!MountSmallDisk(disk)) return 10;
            std::ofstream(path) << "old";
            if (c.save(path)) return 1;
            if (Raw(path) != "old") return 2;
            std::size_t files = 0;
            for (const auto& e : std::filesystem::directory_iterator(disk)) {
                (void)e;
                ++files;
            }
            if (files != 1) return 3;
            if (!log.Has("File not saved: " + path + " is left as it was, the new file could "
                         "not be written (No space left on device)")) {
                return 4;
            }
            return 0;
        });
        if (code == 10) GTEST_SKIP() << "this process cannot mount a small disk of its own";
        EXPECT_EQ(code, 0) << c.name << " (1: saved; 2: old file changed; 3: files left; 4: no "
                                        "reason logged)";
    }
}

}  // namespace
