// A test seam, preloaded into romdecode or romencode: makes one chosen
// operation on the program's own streams fail, as a failing disk would.
//
//   ROM_FAULT_AT=N     the Nth counted operation (from 1) fails; 0 or unset: none
//   ROM_FAULT_STREAM=S only the operations on stream S are counted: a
//                      program that reads its streams on two threads does
//                      each stream's operations in one order, not all
//   ROM_FAULT_KEEP=K   a failing fread or fwrite still moves its first K bytes
//   ROM_FAULT_ERRNO=E  the failure's error number; unset: EIO
//   ROM_FAULT_LOG=F    appends "<op> <stream> <bytes>" for each counted operation
//   ROM_FD_LOG=F       appends "stream <descriptor>" for each stream opened and
//                      "dirsync <descriptor> <device> <inode>" for each
//                      directory synced
//   ROM_NO_TMPFILE=1   a file system without unnamed files: open with
//                      O_TMPFILE fails (EOPNOTSUPP)
//   ROM_NO_RENAMEAT2=1 nor a rename that keeps a file there: renameat2 fails (EINVAL)
//   ROM_NO_LINK=1      nor links: linkat fails (EPERM)
//
// Counted are fread, fwrite, fflush, fclose and fsync on the streams the
// program opened (with fopen or fdopen), numbered 0, 1, ... in the order of
// opening, and fsync of a directory ("dirsync", counted as the last stream's:
// the output is opened last, and this is its directory). glibc only: a
// failing read or write also sets the stream's error indicator, as a real
// failure does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

constexpr int max_streams = 4;
FILE* streams[max_streams];
int opened = 0;
long counted = 0;

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long env_number(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::atol(v) : 0;
}

int stream_number(FILE* f)
{
    for (int i = 0; i < opened; ++i)
        if (streams[i] == f)
            return i;
    return -1;
}

// Counts an operation on stream `n`; true when it is the one to fail.
bool fails(const char* op, int n, std::size_t bytes)
{
    if (n < 0)
        return false;
    static std::mutex one_at_a_time;  // streams read on two threads
    const std::lock_guard<std::mutex> hold(one_at_a_time);
    const char* only = std::getenv("ROM_FAULT_STREAM");
    const bool counts = only == nullptr || std::atol(only) == n;
    if (counts)
        ++counted;
    if (const char* log = std::getenv("ROM_FAULT_LOG")) {
        static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen");
        static auto real_fclose = real<int (*)(FILE*)>("fclose");
        if (FILE* f = real_fopen(log, "a")) {
            std::fprintf(f, "%s %d %zu\n", op, n, bytes);
            real_fclose(f);
        }
    }
    return counts && counted == env_number("ROM_FAULT_AT");
}

// Appends a line to the log ROM_FD_LOG names, if any.
template <class... T>
void log_descriptor(const char* format, T... values)
{
    if (const char* log = std::getenv("ROM_FD_LOG")) {
        static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen");
        static auto real_fclose = real<int (*)(FILE*)>("fclose");
        if (FILE* f = real_fopen(log, "a")) {
            std::fprintf(f, format, values...);
            real_fclose(f);
        }
    }
}

int fault_errno()
{
    const long e = env_number("ROM_FAULT_ERRNO");
    return e != 0 ? static_cast<int>(e) : EIO;
}

void mark_error(FILE* f)
{
    f->_flags |= _IO_ERR_SEEN;
    errno = fault_errno();
}

}  // namespace

extern "C" {

FILE* fopen(const char* path, const char* mode)
{
    static auto real_fopen = real<FILE* (*)(const char*, const char*)>("fopen");
    FILE* f = real_fopen(path, mode);
    if (f != nullptr && opened < max_streams)
        streams[opened++] = f;
    return f;
}

FILE* fopen64(const char* path, const char* mode)
{
    return fopen(path, mode);
}

FILE* fdopen(int fd, const char* mode)
{
    static auto real_fdopen = real<FILE* (*)(int, const char*)>("fdopen");
    FILE* f = real_fdopen(fd, mode);
    if (f != nullptr && opened < max_streams) {
        streams[opened++] = f;
        log_descriptor("stream %d\n", fd);
    }
    return f;
}

std::size_t fread(void* p, std::size_t size, std::size_t n, FILE* f)
{
    static auto real_fread = real<std::size_t (*)(void*, std::size_t, std::size_t, FILE*)>("fread");
    if (!fails("fread", stream_number(f), size * n))
        return real_fread(p, size, n, f);
    const std::size_t keep = static_cast<std::size_t>(env_number("ROM_FAULT_KEEP"));
    const std::size_t got = keep == 0 ? 0 : real_fread(p, 1, keep < size * n ? keep : size * n, f);
    mark_error(f);
    return got / size;
}

std::size_t fwrite(const void* p, std::size_t size, std::size_t n, FILE* f)
{
    static auto real_fwrite = real<std::size_t (*)(const void*, std::size_t, std::size_t, FILE*)>("fwrite");
    if (!fails("fwrite", stream_number(f), size * n))
        return real_fwrite(p, size, n, f);
    const std::size_t keep = static_cast<std::size_t>(env_number("ROM_FAULT_KEEP"));
    const std::size_t put = keep == 0 ? 0 : real_fwrite(p, 1, keep < size * n ? keep : size * n, f);
    mark_error(f);
    return put / size;
}

int fflush(FILE* f)
{
    static auto real_fflush = real<int (*)(FILE*)>("fflush");
    if (f == nullptr || !fails("fflush", stream_number(f), 0))
        return real_fflush(f);
    mark_error(f);
    return EOF;
}

int fclose(FILE* f)
{
    static auto real_fclose = real<int (*)(FILE*)>("fclose");
    const bool fail = fails("fclose", stream_number(f), 0);
    const int n = stream_number(f);
    if (n >= 0)
        streams[n] = nullptr;  // the number is not reused
    const int r = real_fclose(f);
    if (!fail)
        return r;
    errno = fault_errno();
    return EOF;
}

int fsync(int fd)
{
    static auto real_fsync = real<int (*)(int)>("fsync");
    int n = -1;
    for (int i = 0; i < opened; ++i)
        if (streams[i] != nullptr && fileno(streams[i]) == fd)
            n = i;
    struct stat st {};
    const bool directory = n < 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (directory)
        log_descriptor("dirsync %d %llu %llu\n", fd, static_cast<unsigned long long>(st.st_dev),
                       static_cast<unsigned long long>(st.st_ino));
    if (!(directory ? fails("dirsync", opened - 1, 0) : fails("fsync", n, 0)))
        return real_fsync(fd);
    errno = fault_errno();
    return -1;
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE && env_number("ROM_NO_TMPFILE") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return openat(dirfd, path, flags, mode);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags)
{
    static auto real_renameat2 = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (env_number("ROM_NO_RENAMEAT2") != 0) {
        errno = EINVAL;
        return -1;
    }
    return real_renameat2(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags)
{
    static auto real_linkat = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (env_number("ROM_NO_LINK") != 0) {
        errno = EPERM;
        return -1;
    }
    return real_linkat(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
