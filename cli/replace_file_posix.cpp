// The replacement of a file on POSIX systems: an unnamed temporary file
// (O_TMPFILE) linked in at the commit where the system has them, a named one
// removed by a signal handler where it has not.
#include "replace_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/platform.hpp"

namespace rom::cli {
namespace {

// Signals whose default ends the process and that a handler can catch:
// the temporary file's name is removed before the signal is raised again.
constexpr int caught_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

// The temporary file's name while it has one, for the handler.
volatile sig_atomic_t named = 0;
int named_directory = -1;
char named_entry[64];

extern "C" void remove_and_raise(int signal)
{
    const int error = errno;
    if (named != 0)
        unlinkat(named_directory, named_entry, 0);
    errno = error;
    // The default action, restored on entry (SA_RESETHAND), now ends the process.
    raise(signal);
}

void install_handlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int s : caught_signals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;  // ignored by the caller (nohup): no end to clean up after
        struct sigaction act {};
        act.sa_handler = remove_and_raise;
        sigfillset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(s, &act, nullptr);
    }
}

// The caught signals held back while a name is made and registered, so that
// a signal never leaves a name the handler does not know of.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : caught_signals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held()
    {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &old_, nullptr);
        errno = error;
    }

private:
    sigset_t old_;
};

// Registers the temporary name `entry` in `r.directory`; signals held.
void register_name(replacement& r, const char* entry)
{
    r.temporary = entry;
    std::snprintf(named_entry, sizeof named_entry, "%s", entry);
    named_directory = r.directory;
    named = 1;
}

// Forgets the temporary name, removing it where `remove`; signals held.
void forget_name(replacement& r, bool remove)
{
    if (r.temporary.empty())
        return;
    if (remove)
        unlinkat(r.directory, r.temporary.c_str(), 0);
    named = 0;
    r.temporary.clear();
}

// Temporary names tried before giving up.
constexpr int temporary_names = 100;

// A short temporary name, whatever the target's length: ".romrepair-PID-N".
void temporary_name(char (&entry)[64], int n)
{
    std::snprintf(entry, sizeof entry, ".romrepair-%ld-%d", static_cast<long>(getpid()), n);
}

const char* kind_of(const struct stat& st)
{
    if (S_ISCHR(st.st_mode))
        return "a character device";
    if (S_ISBLK(st.st_mode))
        return "a block device";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    return "no regular file";
}

const char* standard_stream_of(const struct stat& st)
{
    static const char* const names[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd < 3; ++fd) {
        struct stat s {};
        if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino)
            return names[fd];
    }
    return nullptr;
}

// What is at `name` in `directory`, as check_target says.
target_check check_entry(int directory, const char* name, bool replace, std::string& what)
{
    struct stat link {};
    if (fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) != 0)
        return target_check::allowed;  // nothing there, or the opening fails with the reason
    struct stat st = link;
    if (S_ISLNK(link.st_mode) && fstatat(directory, name, &st, 0) != 0)
        return replace ? target_check::allowed : target_check::exists;  // a link that leads nowhere
    if (!S_ISREG(st.st_mode)) {
        what = kind_of(st);
        return target_check::not_regular;
    }
    if (const char* stream = standard_stream_of(st)) {
        what = stream;
        return target_check::standard_stream;
    }
    return replace ? target_check::allowed : target_check::exists;
}

void close_keeping_errno(int fd)
{
    const int error = errno;
    close(fd);
    errno = error;
}

// Creates the temporary file in `r.directory`: unnamed where the file
// system allows, else under a new name. The descriptor, or -1 with errno.
int create_temporary(replacement& r)
{
#ifdef O_TMPFILE
    // Linking it in later goes through /proc/self/fd, which must be there.
    if (access("/proc/self/fd", X_OK) == 0) {
        const int fd = platform::above_standard(openat(r.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (fd >= 0) {
            r.unnamed = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (r.unnamed >= 0)
                return fd;
            close_keeping_errno(fd);
            return -1;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return -1;
    }
#endif
    const signals_held held;
    for (int n = 0; n < temporary_names; ++n) {
        char entry[64];
        temporary_name(entry, n);
        const int fd = platform::above_standard(
            openat(r.directory, entry, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd >= 0) {
            register_name(r, entry);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Links the unnamed temporary file in as `name`; EEXIST where something is there.
bool link_unnamed(const replacement& r, const char* name)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.unnamed);
    if (linkat(AT_FDCWD, proc, r.directory, name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    return errno == ENOENT && linkat(r.unnamed, "", r.directory, name, AT_EMPTY_PATH) == 0;
}

// Gives the unnamed temporary file a name of its own; signals held.
bool name_unnamed(replacement& r)
{
    for (int n = 0; n < temporary_names; ++n) {
        char entry[64];
        temporary_name(entry, n);
        if (link_unnamed(r, entry)) {
            register_name(r, entry);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Renames the named temporary file to the target unless something is there
// (EEXIST): in one step where the file system can, else by a second link.
bool rename_if_free(replacement& r)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(r.directory, r.temporary.c_str(), r.directory, r.name.c_str(), RENAME_NOREPLACE) == 0) {
        named = 0;
        r.temporary.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    if (linkat(r.directory, r.temporary.c_str(), r.directory, r.name.c_str(), 0) == 0) {
        forget_name(r, true);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    // Neither: a file system without links. Only the window between this
    // look and the rename is left open.
    struct stat st {};
    if (fstatat(r.directory, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (renameat(r.directory, r.temporary.c_str(), r.directory, r.name.c_str()) != 0)
        return false;
    named = 0;
    r.temporary.clear();
    return true;
}

void close_all(replacement& r)
{
    const int error = errno;
    if (r.stream != nullptr)
        std::fclose(r.stream);
    r.stream = nullptr;
    if (r.unnamed >= 0)
        close(r.unnamed);
    r.unnamed = -1;
    if (r.directory >= 0)
        close(r.directory);
    r.directory = -1;
    errno = error;
}

}  // namespace

path_parts split_path(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    const auto end = path.find_last_not_of('/', slash);
    return {end == std::string::npos ? "/" : path.substr(0, end + 1), path.substr(slash + 1)};
}

target_check check_target(const char* target, bool replace, std::string& what)
{
    return check_entry(AT_FDCWD, target, replace, what);
}

bool begin_replacement(const char* target, bool replace, replacement& r)
{
    install_handlers();
    r.target = target;
    r.replace = replace;
    const path_parts parts = split_path(r.target);
    if (parts.name.empty() || parts.name == "." || parts.name == "..") {
        errno = EISDIR;
        return false;
    }
    r.name = parts.name;
    r.directory = platform::above_standard(open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (r.directory < 0)
        return false;
    const int fd = create_temporary(r);
    if (fd >= 0) {
        r.stream = fdopen(fd, "wb");
        if (r.stream == nullptr)
            close_keeping_errno(fd);
    }
    if (r.stream == nullptr) {
        abandon_replacement(r);
        return false;
    }
    std::setvbuf(r.stream, nullptr, _IONBF, 0);
    return true;
}

commit_result finish_replacement(replacement& r, std::string& what)
{
    bool ok = std::fflush(r.stream) == 0 && fsync(fileno(r.stream)) == 0;
    int error = errno;
    if (std::fclose(r.stream) != 0 && ok) {
        ok = false;
        error = errno;
    }
    r.stream = nullptr;
    if (!ok) {
        errno = error;
        abandon_replacement(r);
        return commit_result::failed;
    }

    if (r.replace) {
        // Looked at again: a device or FIFO put there meanwhile is never replaced.
        const target_check now = check_entry(r.directory, r.name.c_str(), true, what);
        if (now != target_check::allowed) {
            abandon_replacement(r);
            return commit_result::not_regular;
        }
    }
    {
        const signals_held held;
        if (r.replace) {
            ok = (!r.temporary.empty() || name_unnamed(r)) &&
                 renameat(r.directory, r.temporary.c_str(), r.directory, r.name.c_str()) == 0;
            if (ok) {
                named = 0;
                r.temporary.clear();
            }
        } else {
            ok = r.temporary.empty() ? link_unnamed(r, r.name.c_str()) : rename_if_free(r);
        }
        error = errno;
    }
    if (!ok) {
        errno = error;
        abandon_replacement(r);
        return error == EEXIST && !r.replace ? commit_result::exists : commit_result::failed;
    }

    // The new entry made to last. Some file systems do not sync a directory
    // (EINVAL, EBADF); that is no failure.
    ok = fsync(r.directory) == 0 || errno == EINVAL || errno == EBADF;
    close_all(r);
    return ok ? commit_result::committed : commit_result::directory_failed;
}

void abandon_replacement(replacement& r)
{
    const int error = errno;
    {
        const signals_held held;
        forget_name(r, true);
    }
    close_all(r);
    errno = error;
}

}  // namespace rom::cli
