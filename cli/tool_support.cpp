#include "tool_support.hpp"

#include <cerrno>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace rom::cli {
namespace {

constexpr const char* decoder_credits[] = {
    "Image format worked out by the Varnix firmware community\n",
    "romtools - free software, no warranty of any kind\n",
    "Report faults with the image and the exact message\n",
};

constexpr const char* encoder_credit = "Encoder: scrambles and checksums 4096-byte blocks\n";

// Standard error holds what is printed until a run ends, a perror, or
// progress_before_read writes it out. Static: the exit writes it out after
// main has returned.
char error_buffer[8192];

// Progress dots waiting in standard error's buffer, and when it was last
// written out.
bool dots_waiting = false;
std::uint64_t last_written_ms = 0;
// Whether a read of the input may wait for long: a pipe, a terminal.
bool input_may_wait = false;
constexpr std::uint64_t progress_interval_ms = 100;

std::uint64_t milliseconds_now();

void write_out_messages()
{
    std::fflush(stderr);
    dots_waiting = false;
    last_written_ms = milliseconds_now();
}

void buffer_stderr()
{
    std::setvbuf(stderr, error_buffer, _IOFBF, sizeof error_buffer);
}

void print_decoder_credits()
{
    for (const char* line : decoder_credits)
        std::fputs(line, stderr);
    std::fputs("\n\n", stderr);
}

#ifdef _WIN32

bool is_character_device(const char* path)
{
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool device = GetFileType(h) == FILE_TYPE_CHAR;
    CloseHandle(h);
    return device;
}

// A monotonic clock.
std::uint64_t milliseconds_now()
{
    return GetTickCount64();
}

// A file on disk does not wait; a pipe or console may.
bool may_wait(std::FILE* in)
{
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(in)));
    return h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK;
}

// The "c" in the output's mode "wbc" already commits the file on every flush;
// the directory entry has no separate commit.
bool commit_to_disk(std::FILE*, const char*)
{
    return true;
}

// The volume and file index name a file whatever the path's case, separators
// or links.
bool same_file_identity(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

bool is_same_file(std::FILE* in, const char* out_path)
{
    HANDLE in_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(in)));
    if (in_handle == INVALID_HANDLE_VALUE || GetFileType(in_handle) != FILE_TYPE_DISK)
        return false;  // a console, pipe or NUL may well be both
    HANDLE out_handle = CreateFileA(out_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (out_handle == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file_identity(in_handle, out_handle);
    CloseHandle(out_handle);
    return same;
}

#else

// A monotonic clock (in the C library, unlike std::chrono's).
std::uint64_t milliseconds_now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U + static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

bool may_wait(std::FILE* in)
{
    struct stat st {};
    return fstat(fileno(in), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// Syncs the directory that holds `path`, so that a file just created there
// is found after a crash.
bool commit_directory_entry(const char* path)
{
    static char directory[PATH_MAX];
    const char* name = ".";
    if (const char* slash = std::strrchr(path, '/'); slash == path) {
        name = "/";
    } else if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash - path);
        if (length >= sizeof directory) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(directory, path, length);
        directory[length] = '\0';
        name = directory;
    }
    const int fd = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES;  // a directory that may not be read cannot be synced
    // Some file systems do not sync a directory (EINVAL); that is no failure.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    close(fd);
    errno = error;
    return ok;
}

bool commit_to_disk(std::FILE* out, const char* path)
{
    struct stat st {};
    int fd = fileno(out);
    if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return true;  // a pipe, terminal or null device has nothing to commit
    if (fsync(fd) != 0)
        return false;
    return !S_ISREG(st.st_mode) || commit_directory_entry(path);
}

bool is_same_file(std::FILE* in, const char* out_path)
{
    struct stat a {}, b {};
    if (fstat(fileno(in), &a) != 0 || stat(out_path, &b) != 0)
        return false;
    // A character device such as /dev/null or a terminal may well be both.
    return !S_ISCHR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif

// The standard descriptors the caller closed, once looked at.
bool closed_at_start[3];
bool looked_at_start = false;

void look_at_standard_streams()
{
    if (looked_at_start)
        return;
    looked_at_start = true;
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd)
        closed_at_start[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
#endif
}

// The output's buffer: a block's size, enough to hold the encoder's header
// until its first records go out with it, and too small to copy the
// batches, which are written past it.
char output_buffer[block_size];

}  // namespace

bool keep_standard_streams_open()
{
#ifdef _WIN32
    // The runtime marks descriptors 0, 1 and 2 as open at start-up, even
    // when the process was given no handle for them, so a file never gets one.
    return true;
#else
    look_at_standard_streams();
    for (int fd = 0; fd <= 2; ++fd) {
        if (!closed_at_start[fd] || fcntl(fd, F_GETFD) != -1)
            continue;
        // The lowest free descriptor, so `fd` itself.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            return false;
        }
    }
    return true;
#endif
}

bool standard_stream_closed(int fd)
{
    look_at_standard_streams();
    return fd >= 0 && fd <= 2 && closed_at_start[fd];
}

void print_decoder_banner()
{
    buffer_stderr();
    std::fputs("\n\nVarnix ROM image decoder\n\n", stderr);
    print_decoder_credits();
    write_out_messages();
}

void print_encoder_banner()
{
    buffer_stderr();
    std::fputs("\n\nVarnix ROM image encoder v2.0 \n\n", stderr);
    std::fputs(decoder_credits[1], stderr);
    std::fputs(encoder_credit, stderr);
    std::fputs("\nOriginal decoder by:\n", stderr);
    print_decoder_credits();
    write_out_messages();
}

void report(const char* prefix, int error)
{
    write_out_messages();
    errno = error;
    std::perror(prefix);
    write_out_messages();
}

void print_dots(std::uint32_t first, std::uint32_t end)
{
    for (std::uint32_t block = first; block < end; ++block) {
        if (block % dot_interval == 0) {
            std::fputc('.', stderr);
            dots_waiting = true;
        }
    }
}

void progress_before_read()
{
    if (dots_waiting && (input_may_wait || milliseconds_now() - last_written_ms >= progress_interval_ms))
        write_out_messages();
}

bool refuse_same_file(std::FILE* in, const char* out_path)
{
    if (!is_same_file(in, out_path))
        return false;
    std::fprintf(stderr, "Source and destination are the same file: %s\n", out_path);
    return true;
}

batch_read read_batch(std::FILE* in, std::span<std::uint8_t> batch)
{
    errno = 0;  // a short read that is no error reports "Success", not a stale error
    const std::size_t got = std::fread(batch.data(), 1, batch.size(), in);
    return {got, std::ferror(in) != 0, errno};
}

void report_short_block(std::size_t got, int error)
{
    std::fprintf(stderr, "data read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(block_size));
    report("Can't read data: ", error);
}

const char* output_mode([[maybe_unused]] const char* path)
{
#ifdef _WIN32
    if (is_character_device(path))
        return "wb";
#endif
    return "wbc";  // where the runtime ignores the "c", commit_and_close commits
}

void set_stream_buffers(std::FILE* in, std::FILE* out)
{
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, output_buffer, _IOFBF, sizeof output_buffer);
    input_may_wait = may_wait(in);
}

bool commit_and_close(std::FILE* out, const char* path)
{
    write_out_messages();  // the last dots, before a sync that may take a while
    bool ok = std::fflush(out) == 0 && commit_to_disk(out, path);
    int first_error = errno;
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        first_error = errno;
    }
    errno = first_error;
    return ok;
}

}  // namespace rom::cli
