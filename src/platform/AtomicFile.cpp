#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>

namespace Nyx {
namespace detail {

namespace {

// Owns a file descriptor; closing it twice is never attempted.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::string TemporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream os;
    os << path << ".tmp-" << ::getpid() << '-' << counter.fetch_add(1) << '-' << std::hex << rd();
    return os.str();
}

// A name no other writer can hold (O_EXCL), in the target's own folder so that the rename
// stays on one file system and is atomic. Mode 0666 lets the umask decide, as for any file.
int CreateTemporary(const std::string& path, std::string& temp) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = TemporaryName(path);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& path) : path_(path) {
    fd_ = CreateTemporary(path, temp_);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool ReplacementFile::Commit() {
    if (fd_ < 0 || committed_) return false;
    bool ok = ::fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    ok = ok && std::rename(temp_.c_str(), path_.c_str()) == 0;
    committed_ = ok;
    return ok;
}

bool ReplaceFileContents(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::string temp;
    const int raw = CreateTemporary(path, temp);
    if (raw < 0) return false;
    Fd fd(raw);

    bool ok = true;
    std::size_t written = 0;
    while (ok && written < size) {
        const ssize_t n = ::write(fd.get(), data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace detail
}  // namespace Nyx
