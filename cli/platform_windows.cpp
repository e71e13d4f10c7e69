// The programs' operating-system needs on Windows: arguments and paths in
// UTF-16 through the wide API, so that any name of any length opens.
#include "platform.hpp"

// windows.h first: shellapi.h needs what it defines.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <string>
#include <vector>

namespace rom::cli::platform {
namespace {

std::string narrow(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? static_cast<std::size_t>(size) : 1U, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

std::wstring widen(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(size > 0 ? static_cast<std::size_t>(size) : 1U, L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.pop_back();
    return out;
}

// `path` as the wide API takes it: a full path of MAX_PATH or more characters
// gets the prefix that lifts that limit (which also turns off the system's
// clean-up of the path, so the full path is made first).
std::wstring system_path(const char* path)
{
    std::wstring wide = widen(path);
    if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\"))
        return wide;
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return wide;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size)
        return wide;
    full.resize(length);
    if (full.starts_with(L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE open_existing(const char* path)
{
    return CreateFileW(system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool is_character_device(const char* path)
{
    HANDLE h = open_existing(path);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool device = GetFileType(h) == FILE_TYPE_CHAR;
    CloseHandle(h);
    return device;
}

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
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

}  // namespace

void start(int& argc, char**& argv)
{
    // The runtime's narrow arguments are in the ANSI code page, which cannot
    // hold every name: take them from the UTF-16 command line instead.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        arguments.push_back(narrow(wide[i]));
    LocalFree(wide);
    for (auto& a : arguments)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

std::FILE* open_file(const char* path, const char* mode)
{
    return _wfopen(system_path(path).c_str(), widen(mode).c_str());
}

bool truncate_file(std::FILE* file, std::uint64_t length)
{
    if (std::fflush(file) != 0)
        return false;
    const int fd = _fileno(file);
    if (fd < 0 || length > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    const errno_t failed = _chsize_s(fd, static_cast<__int64>(length));
    if (failed != 0)
        errno = failed;
    return failed == 0;
}

bool descriptor_closed(int fd)
{
    // The runtime marks descriptors 0, 1 and 2 open even when the process was
    // given no handle for them.
    HANDLE h = handle_of(fd);
    return h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(-2) || h == nullptr;
}

bool may_wait(std::FILE* in)
{
    HANDLE h = handle_of(_fileno(in));
    return h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK;
}

std::uint64_t milliseconds_now()
{
    return GetTickCount64();
}

bool same_file(int fd, const char* path, bool)
{
    HANDLE open_handle = handle_of(fd);
    if (open_handle == INVALID_HANDLE_VALUE || GetFileType(open_handle) != FILE_TYPE_DISK)
        return false;  // a console, pipe or NUL may well be both
    HANDLE path_handle = open_existing(path);
    if (path_handle == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file_identity(open_handle, path_handle);
    CloseHandle(path_handle);
    return same;
}

const char* output_mode(const char* path)
{
    // "c" commits the file to disk on every flush; the runtime fails to
    // commit a character device such as NUL or CON, which holds nothing.
    return is_character_device(path) ? "wb" : "wbc";
}

bool open_directory_of(std::FILE*, const char*, int& directory)
{
    directory = -1;  // a directory entry has no commit of its own here
    return true;
}

bool commit(std::FILE*, int)
{
    return true;  // the "c" of the output's mode committed it on the flush
}

std::FILE* create_new(const char* path)
{
    HANDLE h = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "w+b");
    if (f == nullptr)
        _close(fd);
    return f;
}

bool exists(const char* path)
{
    return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool sync_file(std::FILE* file)
{
    if (FlushFileBuffers(handle_of(_fileno(file))))
        return true;
    errno = EIO;
    return false;
}

bool is_regular(const char* path)
{
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           !is_character_device(path);
}

bool rename_replacing(const char* from, const char* to, bool replace)
{
    // Write-through: the call returns once the rename is on disk.
    if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                    (replace ? MOVEFILE_REPLACE_EXISTING : 0) | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST
            : error == ERROR_ACCESS_DENIED                              ? EACCES
                                                                        : EIO;
    return false;
}

bool remove_file(const char* path)
{
    return DeleteFileW(system_path(path).c_str()) != 0;
}

}  // namespace rom::cli::platform
