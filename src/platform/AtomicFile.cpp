#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "messages/privateutil.h"

namespace Nyx {
namespace detail {

namespace {

// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

// The folder part of a path, with its trailing slash; empty for a bare name.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file a write to path is meant for: path itself, or the end of the chain of symbolic links
// it names, so that the link stays a link and its target gets the new contents. A name that
// does not exist yet (or a link to one) is the file to create. 0, or the error that stops the
// chain: ELOOP for a loop, or why a link or a folder on the way could not be read.
int ResolveTarget(const std::string& path, std::string& target) {
    target = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode)) return 0;
        std::string link(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX,
                         '\0');
        const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
        if (n < 0) return errno;
        // Changed between the two looks, or empty: not a link that leads anywhere.
        if (n == 0 || static_cast<std::size_t>(n) >= link.size()) return EINVAL;
        link.resize(static_cast<std::size_t>(n));
        target = link.front() == '/' ? link : FolderOf(target) + link;
    }
    return ELOOP;
}

// The longest name the folder's file system takes.
std::size_t NameLimit(const std::string& folder) {
    const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// The target's own name with a unique suffix, cut short where the two would pass the file
// system's name limit (never inside a UTF-8 character).
std::string TemporaryName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream suffix;
    suffix << ".tmp-" << ::getpid() << '-' << counter.fetch_add(1) << '-' << std::hex << rd();
    const std::string folder = FolderOf(target);
    std::string name = target.substr(folder.size());
    const std::size_t limit = NameLimit(folder);
    const std::size_t room = limit > suffix.str().size() ? limit - suffix.str().size() : 0;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return folder + name + suffix.str();
}

// A name no other writer can hold (O_EXCL), in the target's own folder so that the rename
// stays on one file system and is atomic. Mode 0666 lets the umask decide, as for any file.
int CreateTemporary(const std::string& target, std::string& temp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = TemporaryName(target);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The new file takes over the old one's owner where this process may give it away, then its
// mode (after the owner: a change of owner clears the set-id bits). A file system that keeps no
// owners or modes leaves the new file as it made it.
void KeepIdentity(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    (void)::fchmod(fd, old.st_mode & 07777);
}

// The rename is a change of the folder: it is on disk only once the folder is. A file system
// that cannot sync a folder has nothing more to give; a folder that cannot be read is left to
// the file system's own schedule.
bool SyncFolder(const std::string& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& path) {
    if (const int error = ResolveTarget(path, target_); error != 0) {
        NYX_LOG(error) << "File not saved: " << path << " leads to no file that could be written ("
                       << std::strerror(error) << ")";
        return;
    }
    struct stat old {};
    const bool exists = ::stat(target_.c_str(), &old) == 0;
    // A rename would put a regular file in the place of a FIFO or a device, and would replace a
    // file whatever its mode says: only a regular file this process may write is replaced.
    if (exists && !S_ISREG(old.st_mode)) {
        NYX_LOG(error) << "File not saved: " << target_ << " is not a regular file";
        return;
    }
    if (exists && ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        NYX_LOG(error) << "File not saved: " << target_ << " may not be written ("
                       << std::strerror(error) << ")";
        return;
    }
    fd_ = CreateTemporary(target_, temp_);
    if (fd_ < 0) {
        const int error = errno;
        temp_.clear();
        Report("no new file could be made beside it", error);
        return;
    }
    if (exists) KeepIdentity(fd_, old);
}

// One line for the first step that failed: what follows it fails for the same reason.
void ReplacementFile::Report(const char* what, int error) {
    if (failed_) return;
    failed_ = true;
    NYX_LOG(error) << "File not saved: " << target_ << " is left as it was, " << what << " ("
                   << std::strerror(error) << ")";
}

void ReplacementFile::WriteFailed(int error) {
    Report("the new file could not be written", error);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool ReplacementFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd_, bytes + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            WriteFailed(n < 0 ? errno : ENOSPC);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReplacementFile::Commit() {
    if (fd_ < 0 || committed_ || failed_) return false;
    // A full disk may show only now, when the file system writes out what it held back.
    int error = ::fsync(fd_) == 0 ? 0 : errno;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error != 0) {
        WriteFailed(error);
        return false;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        Report("the new file could not take its place", errno);
        return false;
    }
    committed_ = true;
    return SyncFolder(FolderOf(target_));
}

bool ReplaceFileContents(const std::string& path, const std::uint8_t* data, std::size_t size) {
    ReplacementFile file(path);
    return file.IsOpen() && file.Write(data, size) && file.Commit();
}

}  // namespace detail
}  // namespace Nyx
