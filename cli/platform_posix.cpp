// The programs' operating-system needs on POSIX systems.
#include "platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace rom::cli::platform {
namespace {

// The lowest descriptor a file of the program's may take.
constexpr int first_free_descriptor = 3;

void close_keeping_errno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

bool is_regular_or_block(const struct stat& st)
{
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

int above_standard(int fd)
{
    if (fd < 0 || fd >= first_free_descriptor)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_descriptor);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

void start(int&, char**&)
{
    std::signal(SIGPIPE, SIG_IGN);
}

std::FILE* open_file(const char* path, const char* mode)
{
    const bool write = mode[0] == 'w';
    const int flags = write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    const int fd = above_standard(open(path, flags | O_CLOEXEC, 0666));
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, write ? "wb" : "rb");
    if (f == nullptr)
        close_keeping_errno(fd);
    return f;
}

bool truncate_file(std::FILE* file, std::uint64_t length)
{
    if (std::fflush(file) != 0)
        return false;
    const int fd = fileno(file);
    if (fd < 0 || length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EINVAL;
        return false;
    }
    return ftruncate(fd, static_cast<off_t>(length)) == 0;
}

bool descriptor_closed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

bool may_wait(std::FILE* in)
{
    const int fd = fileno(in);
    if (fd < 0)
        return false;  // a stream in memory
    struct stat st {};
    return fstat(fd, &st) != 0 || !is_regular_or_block(st);
}

std::uint64_t milliseconds_now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

bool same_file(int fd, const char* path, bool regular_only)
{
    struct stat a {}, b {};
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0)
        return false;
    if (regular_only ? !S_ISREG(a.st_mode) : S_ISCHR(a.st_mode))
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* output_mode(const char*)
{
    return "wbc";  // the "c" means nothing here: commit() syncs
}

bool open_directory_of(std::FILE* file, const char* path, int& directory)
{
    directory = -1;
    struct stat st {};
    if (fstat(fileno(file), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;

    // The file's real entry: every link resolved, also /dev/stdout's.
    static char real[PATH_MAX];
    if (realpath(path, real) == nullptr)
        return errno != ENOMEM;  // its entry cannot be found: the file alone is synced
    char* slash = std::strrchr(real, '/');
    if (slash == nullptr)
        return true;
    const char* name = slash + 1;
    *slash = '\0';
    const char* parent = slash == real ? "/" : real;

    const int fd = above_standard(open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return errno == EACCES;  // a directory that may not be read cannot be synced
    struct stat entry {};
    if (fstatat(fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != st.st_dev ||
        entry.st_ino != st.st_ino) {
        close(fd);  // renamed or removed meanwhile: the file alone is synced
        return true;
    }
    directory = fd;
    return true;
}

bool commit(std::FILE* out, int directory)
{
    struct stat st {};
    const int fd = fileno(out);
    bool ok = fd < 0 || fstat(fd, &st) != 0 || !is_regular_or_block(st) || fsync(fd) == 0;
    if (directory >= 0) {
        // Some file systems do not sync a directory (EINVAL); that is no failure.
        if (ok && fsync(directory) != 0 && errno != EINVAL)
            ok = false;
        close_keeping_errno(directory);
    }
    return ok;
}

}  // namespace rom::cli::platform
