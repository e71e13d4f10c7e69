// What the programs need of the operating system, behind one short
// interface: platform_posix.cpp and platform_windows.cpp each implement it.
// Paths are UTF-8 everywhere.
#pragma once

#include <cstdint>
#include <cstdio>

namespace rom::cli::platform {

// Called first thing in main: a reader of standard error or of the output
// that leaves makes writes fail (EPIPE) instead of ending the process, and
// on Windows the arguments become UTF-8 from the UTF-16 command line.
void start(int& argc, char**& argv);

// Opens `path` as fopen would with "rb" (read) or "wb"/"wbc" (write). On
// POSIX systems the file never takes descriptor 0, 1 or 2, so that a file
// opened while the caller has one of them closed is not taken for a standard
// stream, and naming a closed one (/dev/stdout) fails as it does for any
// program. On Windows any path the system accepts, of any length.
std::FILE* open_file(const char* path, const char* mode);

// Whether the process was given no descriptor `fd` (0, 1, 2).
bool descriptor_closed(int fd);

// Whether a read of `in` may wait for long: a pipe, a terminal, a socket.
// Not a file on disk, nor a stream with no descriptor (one in memory).
bool may_wait(std::FILE* in);

// A monotonic clock.
std::uint64_t milliseconds_now();

// Whether `path` names the file open as descriptor `fd`, whatever the links,
// case or separators. Character devices (a terminal, the null device) never
// count, since they may well be both; with `regular_only`, only a regular
// file counts.
bool same_file(int fd, const char* path, bool regular_only);

// Cuts the file open as `file`, flushed first, to `length` bytes. False,
// with errno, where it cannot be (no file on disk).
bool truncate_file(std::FILE* file, std::uint64_t length);

// The mode to create the output with.
const char* output_mode(const char* path);

// Where a regular file just created as `path` is to be committed with its
// directory entry: opens the directory that holds the file's real entry
// (links resolved), so that the commit needs no resource it might not get.
// `directory` is -1 where there is none to sync (no regular file, or its
// entry cannot be found: the file alone is synced). False, with errno, when
// a resource is short.
bool open_directory_of(std::FILE* file, const char* path, int& directory);

// Commits `out`, already flushed, to disk where it is a regular file or a
// block device, then `directory` (-1: none), which it closes. False, with
// errno, at the first failure.
bool commit(std::FILE* out, int directory);

#ifdef _WIN32
// Creates `path` as a new file, open for writing and reading, unless
// something is there already (nullptr, errno EEXIST).
std::FILE* create_new(const char* path);

// Whether anything is at `path`, a link that leads nowhere too.
bool exists(const char* path);

// Whether `path` is a regular file: no device, console or directory.
bool is_regular(const char* path);

// Commits the data of the regular file `file`, already flushed, to disk.
bool sync_file(std::FILE* file);

// Renames `from` to `to` in one step, committed to disk, replacing any file
// there where `replace` (else failing, errno EEXIST). False, with errno,
// when the rename failed.
bool rename_replacing(const char* from, const char* to, bool replace);

// Removes the file at `path`.
bool remove_file(const char* path);
#else
// `fd` moved above the standard descriptors where it took one of them;
// -1, with errno, where it could not be. Negative `fd` is returned as it is.
int above_standard(int fd);
#endif

}  // namespace rom::cli::platform
