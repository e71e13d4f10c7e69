#include "tool_support.hpp"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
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

// Standard error unbuffered, as it is by default on POSIX systems, so that
// every message appears at once and in order, perror's lines among them.
void unbuffer_stderr()
{
    std::setvbuf(stderr, nullptr, _IONBF, 0);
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

// The "c" in the output's mode "wbc" already commits the file on every flush.
bool commit_to_disk(std::FILE*)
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

bool commit_to_disk(std::FILE* out)
{
    struct stat st {};
    int fd = fileno(out);
    if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return true;  // a pipe, terminal or null device has nothing to commit
    return fsync(fd) == 0;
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

// Static, not on the stack: on failure paths the streams are flushed at exit,
// after main has returned.
constexpr std::size_t stream_buffer_size = 128 * 1024;
char input_buffer[stream_buffer_size];
char output_buffer[stream_buffer_size];

}  // namespace

void print_decoder_banner()
{
    unbuffer_stderr();
    std::fputs("\n\nVarnix ROM image decoder\n\n", stderr);
    print_decoder_credits();
}

void print_encoder_banner()
{
    unbuffer_stderr();
    std::fputs("\n\nVarnix ROM image encoder v2.0 \n\n", stderr);
    std::fputs(decoder_credits[1], stderr);
    std::fputs(encoder_credit, stderr);
    std::fputs("\nOriginal decoder by:\n", stderr);
    print_decoder_credits();
}

bool refuse_same_file(std::FILE* in, const char* out_path)
{
    if (!is_same_file(in, out_path))
        return false;
    std::fprintf(stderr, "Source and destination are the same file: %s\n", out_path);
    return true;
}

block_read read_block(std::FILE* in, block_span block)
{
    errno = 0;  // a short read that is no error reports "Success", not a stale error
    const std::size_t got = std::fread(block.data(), 1, block.size(), in);
    if (got == block.size())
        return block_read::whole;
    if (got == 0 && !std::ferror(in))
        return block_read::end;
    if (got > 0)
        std::fprintf(stderr, "data read %d of %d bytes\n", static_cast<int>(got), static_cast<int>(block.size()));
    std::perror("Can't read data: ");
    return block_read::failed;
}

const char* output_mode([[maybe_unused]] const char* path)
{
#ifdef _WIN32
    if (is_character_device(path))
        return "wb";
#endif
    return "wbc";  // where the runtime ignores the "c", commit_and_close commits
}

void use_large_buffers(std::FILE* in, std::FILE* out)
{
    std::setvbuf(in, input_buffer, _IOFBF, stream_buffer_size);
    std::setvbuf(out, output_buffer, _IOFBF, stream_buffer_size);
}

bool commit_and_close(std::FILE* out)
{
    bool ok = std::fflush(out) == 0 && commit_to_disk(out);
    int first_error = errno;
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        first_error = errno;
    }
    errno = first_error;
    return ok;
}

}  // namespace rom::cli
