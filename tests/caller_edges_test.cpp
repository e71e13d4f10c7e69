// What the caller's environment can do to both programs: standard streams
// closed or named as files, a standard error that is the output, an output
// reached through links, too few descriptors, a full disk, a pipe that
// delivers a record at a time, and readers that leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "codec/image_codec.hpp"
#include "support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#endif

namespace {

#ifdef FAULT_SHIM_PATH  // a Linux build: the fault seam logs descriptors

using test::bytes;

const std::size_t blocks = 12;
const bytes binary = test::random_bytes(blocks * test::block_bytes, 43);
const bytes image = test::make_image(test::make_header(0x5A5A1234), binary);
const bytes encoder_image = test::make_image(bytes(rom::encoder_header().begin(), rom::encoder_header().end()), binary);

std::string dots(std::size_t count) { return std::string((count + 9) / 10, '.'); }

struct program {
    std::string path;
    const std::string& banner;
    const bytes& input;
    const bytes& output;
    int refused;  // the code of a refused or failed opening of the output
};
const program decoder{test::romdecode(), test::decoder_banner, image, binary, -2};
const program encoder{test::romencode(), test::encoder_banner, binary, encoder_image, -4};

// A descriptor the caller closed stays closed to a name: /dev/stdout and its
// kin fail to open as they would for any program, instead of reaching the
// null device or a file of the program's own.
TEST(CallerEdges, ClosedStandardStreamNamedAsFile)
{
    struct closed_case {
        const char* name;
        std::string program;
        std::vector<std::string> args;  // "$DIR" stands for the case's directory
        std::vector<int> closed;
        int status;
        std::string message;  // after the banner; empty where standard error is closed
    };
    const std::string enoent = ": : No such file or directory\n";
    const std::vector<closed_case> cases = {
        {"decoder output /dev/stdout, 1 closed", test::romdecode(), {"$DIR/in", "/dev/stdout"}, {1}, -2,
         "Can't open destination file" + enoent},
        {"decoder input /dev/stdin, 0 closed", test::romdecode(), {"/dev/stdin", "$DIR/out"}, {0}, -2,
         "Can't open source file" + enoent},
        {"decoder output /proc/self/fd/1, 0 1 closed", test::romdecode(), {"$DIR/in", "/proc/self/fd/1"}, {0, 1},
         -2, "Can't open destination file" + enoent},
        {"decoder output /dev/fd/2, all closed", test::romdecode(), {"$DIR/in", "/dev/fd/2"}, {0, 1, 2}, -2, ""},
        {"encoder input /dev/stdin, 0 closed", test::romencode(), {"/dev/stdin", "$DIR/out"}, {0}, -3,
         "Can't open binary file" + enoent},
        {"encoder input /dev/fd/0, 0 2 closed", test::romencode(), {"/dev/fd/0", "$DIR/out"}, {0, 2}, -3, ""},
        {"encoder output /dev/stdout, 1 closed", test::romencode(), {"$DIR/in", "/dev/stdout"}, {1}, -4,
         "Can't open new image file" + enoent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        test::write_file(dir / "in", image);
        std::vector<std::string> args;
        for (std::string a : c.args)
            args.push_back(a.starts_with("$DIR") ? dir.path().string() + a.substr(4) : a);

        const auto r = test::run_with_closed(c.program, args, c.closed);

        EXPECT_EQ(r.status, c.status);
        const bool stderr_closed = std::find(c.closed.begin(), c.closed.end(), 2) != c.closed.end();
        const std::string banner = c.program == test::romdecode() ? test::decoder_banner : test::encoder_banner;
        EXPECT_EQ(r.err, stderr_closed ? "" : banner + c.message);
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
        EXPECT_EQ(test::read_file(dir / "in"), image);
    }
}

// The lines the fault seam logs of descriptors: "stream FD" for each stream
// the program opens, "dirsync FD DEVICE INODE" for each directory it syncs.
struct descriptor_log {
    std::vector<int> streams;
    struct sync {
        int fd;
        unsigned long long device, inode;
    };
    std::vector<sync> syncs;
};

descriptor_log read_descriptor_log(const std::string& path)
{
    descriptor_log log;
    std::ifstream in(path);
    for (std::string kind; in >> kind;) {
        if (kind == "stream") {
            int fd = -1;
            in >> fd;
            log.streams.push_back(fd);
        } else {
            descriptor_log::sync s{};
            in >> s.fd >> s.device >> s.inode;
            log.syncs.push_back(s);
        }
    }
    return log;
}

std::vector<std::string> descriptor_env(const std::string& log)
{
    return {"LD_PRELOAD=" FAULT_SHIM_PATH, "ASAN_OPTIONS=verify_asan_link_order=0", "ROM_FD_LOG=" + log};
}

// Whatever the caller closed, the input, the output and the directory synced
// all get descriptors above the standard ones.
TEST(CallerEdges, FilesNeverTakeAStandardDescriptor)
{
    for (const program& p : {decoder, encoder}) {
        for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
            SCOPED_TRACE(p.path + ", closed: " + std::to_string(closed.size()) + " from " + std::to_string(closed[0]));
            test::temp_dir dir;
            test::write_file(dir / "in", p.input);

            const auto r = test::run_with_closed(p.path, {dir / "in", dir / "out"}, closed, descriptor_env(dir / "log"));

            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(test::read_file(dir / "out"), p.output);
            const descriptor_log log = read_descriptor_log(dir / "log");
            ASSERT_EQ(log.streams.size(), 2U);
            ASSERT_EQ(log.syncs.size(), 1U);
            for (int fd : log.streams)
                EXPECT_GE(fd, 3);
            EXPECT_GE(log.syncs[0].fd, 3);
        }
    }
}

// The output is refused when it is the regular file standard error writes
// to: the dots and messages would land in the data.
TEST(CallerEdges, OutputThatIsStandardErrorIsRefused)
{
    for (const program& p : {decoder, encoder}) {
        for (const std::string out : {"err", "link"}) {
            SCOPED_TRACE(p.path + " writing to " + out);
            test::temp_dir dir;
            test::write_file(dir / "in", p.input);
            std::filesystem::create_symlink(dir / "err", dir / "link");

            const auto r = test::run_shell("exec \"$1\" \"$2\" \"$3\" 2>\"$4\"", {p.path, dir / "in", dir / out, dir / "err"});

            EXPECT_EQ(r.status, p.refused);
            const std::string err = p.banner + "Standard error and destination are the same file: " + (dir / out) + "\n";
            EXPECT_EQ(test::read_file(dir / "err"), bytes(err.begin(), err.end()));
        }
    }
    // Standard error that is a pipe is no file: writing into it is allowed.
    test::temp_dir dir;
    test::write_file(dir / "in", image);
    const auto r = test::run_shell("{ \"$1\" \"$2\" /dev/stderr; echo $? > \"$3\"; } 2>&1 | cat >/dev/null",
                                   {test::romdecode(), dir / "in", dir / "status"});
    EXPECT_EQ(test::read_file(dir / "status"), (bytes{'0', '\n'}));
}

struct file_identity {
    unsigned long long device, inode;
};

file_identity identity_of(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The directory synced after the output is the one that holds the file's
// real entry: links resolved, whatever the working directory.
TEST(CallerEdges, TheDirectorySyncedHoldsTheRealEntry)
{
    struct sync_case {
        const char* name;
        std::string script;  // $1 program, $2 input, $3 the case's directory
        std::string directory;  // relative to the case's directory; empty: no directory synced
        std::string written;    // where the output lands; empty: nowhere to be found
    };
    const std::vector<sync_case> cases = {
        {"a bare name in another working directory", "cd \"$3/b\" && exec \"$1\" \"$2\" out", "b", "b/out"},
        {"a subdirectory", "exec \"$1\" \"$2\" \"$3/a/sub/out\"", "a/sub", "a/sub/out"},
        {"a symbolic link into another directory", "cd \"$3/a\" && exec \"$1\" \"$2\" link", "b", "b/target"},
        {"a link to a link", "exec \"$1\" \"$2\" \"$3/a/link2\"", "b", "b/target"},
        {"/dev/stdout redirected into a file", "exec \"$1\" \"$2\" /dev/stdout > \"$3/b/f\"", "b", "b/f"},
        {"a pipe", "\"$1\" \"$2\" /dev/stdout | cat > \"$3/b/piped\"", "", "b/piped"},
        {"a file whose entry was removed: the file alone",
         "exec 3>\"$3/b/gone\" && rm \"$3/b/gone\" && exec \"$1\" \"$2\" /dev/fd/3", "", ""},
    };
    for (const program& p : {decoder, encoder}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(p.path + ": " + c.name);
            test::temp_dir dir;
            test::write_file(dir / "in", p.input);
            std::filesystem::create_directories(dir.path() / "a" / "sub");
            std::filesystem::create_directories(dir.path() / "b");
            std::filesystem::create_symlink("../b/target", dir.path() / "a" / "link");
            std::filesystem::create_symlink("link", dir.path() / "a" / "link2");

            const auto r = test::run_shell(c.script, {p.path, dir / "in", dir.path().string()}, descriptor_env(dir / "log"));

            EXPECT_EQ(r.status, 0);
            if (!c.written.empty()) {
                EXPECT_EQ(test::read_file(dir / c.written), p.output);
            }
            const descriptor_log log = read_descriptor_log(dir / "log");
            if (c.directory.empty()) {
                EXPECT_TRUE(log.syncs.empty());
                continue;
            }
            ASSERT_EQ(log.syncs.size(), 1U);
            const file_identity want = identity_of(dir / c.directory);
            EXPECT_EQ(log.syncs[0].device, want.device);
            EXPECT_EQ(log.syncs[0].inode, want.inode);
        }
    }
}

// Every resource the commit needs is taken before the first byte is
// written: with too few descriptors for the output's directory, the run
// fails at the start, not after writing everything.
TEST(CallerEdges, TooFewDescriptorsFailAtTheStart)
{
    for (const program& p : {decoder, encoder}) {
        SCOPED_TRACE(p.path);
        test::temp_dir dir;
        test::write_file(dir / "in", p.input);

        // Room for the standard descriptors, the input and the output alone
        // (the leak checker, which needs one more at exit, is off).
        const auto r = test::run_shell("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n 5 && exec \"$1\" \"$2\" \"$3\"",
                                       {p.path, dir / "in", dir / "out"}, {"ASAN_OPTIONS=detect_leaks=0"});

        EXPECT_EQ(r.status, p.refused);
        const std::string prefix = p.path == test::romdecode() ? "Can't open destination file" : "Can't open new image file";
        EXPECT_EQ(r.err, p.banner + prefix + ": : Too many open files\n");
        EXPECT_EQ(test::read_file(dir / "out"), bytes{}) << "nothing is written";
    }
}

// A small tmpfs, mounted for one case and unmounted after it; not mounted
// where the process may not mount.
class small_file_system {
public:
    // Room for exactly `free_pages` pages of file data.
    explicit small_file_system(std::size_t free_pages)
    {
        const std::string command = "mount -t tmpfs -o size=" + std::to_string((free_pages + 1) * page) +
                                    " romtest " + dir_.path().string() + " 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
        if (mounted_)  // one page taken, so that the size is never 0, which would mean no limit
            test::write_file(dir_ / "filler", bytes(page, 0));
    }
    ~small_file_system()
    {
        if (mounted_)
            std::system(("umount " + dir_.path().string()).c_str());
    }
    bool mounted() const { return mounted_; }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    static constexpr std::size_t page = 4096;

private:
    test::temp_dir dir_;
    bool mounted_ = false;
};

// On a full disk, the result code and message name the first part that did
// not reach the file (the header, a record's data or its checksum), the dots
// are those of the blocks that did, and the file holds exactly what fit.
TEST(CallerEdges, FullDisk)
{
    // An image whose records cross a batch, and whose end of data in record
    // 1921 falls on a page boundary (256 + 1921 * 4098 + 4096 = 1922 pages).
    const std::size_t many = 1925;
    const bytes big_binary = test::random_bytes(many * test::block_bytes, 5);
    const bytes big_image = test::make_image(bytes(rom::encoder_header().begin(), rom::encoder_header().end()), big_binary);
    const std::string eno_space = ": : No space left on device\n";

    // The encoder's outcome when the file system takes `room` bytes: judged
    // from where that cut falls in the image.
    const auto encoder_outcome = [&](std::size_t room, int& code, std::string& message) {
        if (room >= big_image.size()) {
            code = 0;
            message = dots(many);
        } else if (room < test::header_bytes) {
            code = -7;
            message = "Can't write header data" + eno_space;
        } else {
            const std::size_t records = (room - test::header_bytes) / test::record_bytes;
            const bool in_checksum = (room - test::header_bytes) % test::record_bytes >= test::block_bytes;
            code = in_checksum ? -6 : -5;
            message = dots(records) + (in_checksum ? "Can't write checksum" : "Can't write data") + eno_space;
        }
    };
    const auto decoder_outcome = [&](std::size_t room, int& code, std::string& message) {
        if (room >= big_binary.size()) {
            code = 0;
            message = dots(many);
        } else {
            code = -5;
            message = dots(room / test::block_bytes) + "Can't write data" + eno_space;
        }
    };

    struct level {
        const char* name;
        std::size_t free_pages;
    };
    const std::vector<level> levels = {
        {"no room: the header", 0},
        {"inside the first record", 1},
        {"the first record of the second batch", 65},
        {"the end of a record's data, before its checksum", 1922},
        {"room for exactly the whole output", (big_image.size() + small_file_system::page - 1) / small_file_system::page},
    };
    for (const bool decoding : {false, true}) {
        for (const auto& l : levels) {
            SCOPED_TRACE(std::string(decoding ? "romdecode, " : "romencode, ") + l.name);
            small_file_system fs(l.free_pages);
            if (!fs.mounted())
                GTEST_SKIP() << "this process may not mount a tmpfs";
            test::temp_dir dir;
            test::write_file(dir / "in", decoding ? big_image : big_binary);
            const bytes& whole = decoding ? big_binary : big_image;

            const auto r = test::run(decoding ? test::romdecode() : test::romencode(), {dir / "in", fs / "out"});

            const std::size_t room = l.free_pages * small_file_system::page;
            int code = 0;
            std::string message;
            if (decoding)
                decoder_outcome(room, code, message);
            else
                encoder_outcome(room, code, message);
            EXPECT_EQ(r.status, code);
            EXPECT_EQ(r.err, (decoding ? test::decoder_banner : test::encoder_banner) + message);
            EXPECT_EQ(test::read_file(fs / "out"), test::first(whole, std::min(room, whole.size())));
        }
    }
}

// A child process reading standard input from a pipe the test writes to and
// writing standard error into a pipe the test reads.
class piped_run {
public:
    piped_run(const std::string& program, const std::string& in_name, const std::string& out)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (dup2(to[0], 0) < 0 || dup2(from[1], 2) < 0)
                _exit(120);
            close(to[1]);
            close(from[0]);
            execl(program.c_str(), program.c_str(), in_name.c_str(), out.c_str(), static_cast<char*>(nullptr));
            _exit(121);
        }
        close(to[0]);
        close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    ~piped_run()
    {
        if (to_ >= 0)
            close(to_);
        close(from_);
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const bytes& b)
    {
        for (std::size_t at = 0; at < b.size();) {
            const ssize_t n = ::write(to_, b.data() + at, b.size() - at);
            if (n <= 0)
                throw std::runtime_error("write to the program failed");
            at += static_cast<std::size_t>(n);
        }
    }

    // Reads standard error until it ends with `tail` or 20 seconds pass.
    const std::string& read_until(const std::string& tail)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!seen_.ends_with(tail) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[512];
                const ssize_t n = read(from_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return seen_;
    }

    // The exit status, waiting at most 20 seconds; -1000 if it did not exit.
    int wait_for_exit()
    {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -1000;
            }
            poll(nullptr, 0, 100);
        }
        return -1000;
    }

    void close_input()
    {
        close(to_);
        to_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool exited_ = false;
    std::string seen_;
};

// From a pipe, each record is handled as soon as it has arrived: its dot
// shows and its fault is reported while the writer still holds the pipe open.
TEST(CallerEdges, APipeIsReadARecordAtATime)
{
    {
        SCOPED_TRACE("romdecode");
        bytes damaged = image;
        damaged[test::header_bytes + test::record_bytes + 7] ^= 0x10;
        piped_run run(test::romdecode(), "/dev/stdin", "/dev/null");
        run.write(test::first(damaged, test::header_bytes + test::record_bytes));
        EXPECT_EQ(run.read_until("."), test::decoder_banner + ".") << "record 0 waited for more input";
        run.write(bytes(damaged.begin() + test::header_bytes + test::record_bytes,
                        damaged.begin() + test::header_bytes + 2 * test::record_bytes));
        const std::string& seen = run.read_until("block 1\n");
        EXPECT_TRUE(seen.starts_with(test::decoder_banner + ".error checksum! checksum ")) << seen;
        EXPECT_TRUE(seen.ends_with(". block 1\n")) << seen;
        EXPECT_EQ(run.wait_for_exit(), -7) << "the fault waited for more input";
    }
    {
        SCOPED_TRACE("romencode");
        piped_run run(test::romencode(), "/dev/stdin", "/dev/null");
        run.write(test::first(binary, test::block_bytes));
        EXPECT_EQ(run.read_until("."), test::encoder_banner + ".") << "block 0 waited for more input";
        run.write(bytes(100, 1));
        run.close_input();
        EXPECT_EQ(run.read_until("Success\n"), test::encoder_banner + ".data read 100 of 4096 bytes\nCan't read data: : Success\n");
        EXPECT_EQ(run.wait_for_exit(), -5);
    }
}

// Runs `argv` with descriptor `gone` (1 or 2) a pipe whose reader has left;
// the other of the two is captured.
test::run_result run_with_reader_gone(const std::vector<std::string>& argv, int gone)
{
    test::temp_dir capture;
    const std::string kept = capture / "kept";
    int p[2];
    if (pipe(p) != 0)
        throw std::runtime_error("pipe failed");
    close(p[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        const int file = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || dup2(p[1], gone) < 0 || dup2(file, gone == 1 ? 2 : 1) < 0)
            _exit(120);
        std::vector<char*> cargv;
        for (const auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        std::signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        execv(cargv[0], cargv.data());
        _exit(121);
    }
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status))
        return {-1000 - (WIFSIGNALED(status) ? WTERMSIG(status) : 0), "", ""};
    const bytes k = test::read_file(kept);
    return {static_cast<signed char>(WEXITSTATUS(status)), std::string(k.begin(), k.end()), ""};
}

// A reader of standard error that leaves costs only the messages; a reader
// of the output that leaves is a failed write like any other.
TEST(CallerEdges, ReadersThatLeave)
{
    for (const program& p : {decoder, encoder}) {
        SCOPED_TRACE(p.path);
        test::temp_dir dir;
        test::write_file(dir / "in", p.input);

        const auto messages_lost = run_with_reader_gone({p.path, dir / "in", dir / "out"}, 2);
        EXPECT_EQ(messages_lost.status, 0) << "killed by a signal: " << -(messages_lost.status + 1000);
        EXPECT_EQ(test::read_file(dir / "out"), p.output);

        const auto output_lost = run_with_reader_gone({p.path, dir / "in", "/dev/stdout"}, 1);
        const bool decoding = p.path == test::romdecode();
        EXPECT_EQ(output_lost.status, decoding ? -5 : -7);
        EXPECT_EQ(output_lost.err,
                  p.banner + (decoding ? "Can't write data" : "Can't write header data") + ": : Broken pipe\n");
    }
}

#endif  // FAULT_SHIM_PATH

#ifdef _WIN32

std::string utf8(const std::filesystem::path& p)
{
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

std::string utf8(const char8_t* s)
{
    return std::string(reinterpret_cast<const char*>(s));
}

// Any name the system allows, of any length, opens: the arguments arrive as
// UTF-16 and every file is opened through the wide API; the same-file guard
// works for every such name, and rominfo reports it as UTF-8.
TEST(CallerEdges, AnyFileNameOnWindows)
{
    const test::bytes plain = test::random_bytes(3 * test::block_bytes, 99);
    const test::bytes image = test::make_image(
        test::bytes(rom::encoder_header().begin(), rom::encoder_header().end()), plain);
    const test::bytes vendor_image = test::make_image(test::random_header(0xA1B2C3D5, 98), plain);
    test::temp_dir dir;
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 6; ++i)
        deep /= std::string(48, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    ASSERT_GT(utf8(deep).size(), 300U);

    struct named {
        const char* what;
        std::filesystem::path folder;
        std::string stem;
    };
    for (const named& n : {named{"Cyrillic", dir.path(), utf8(u8"прошивка")}, named{"CJK", dir.path(), utf8(u8"日本")},
                           named{"emoji", dir.path(), utf8(u8"fw-\U0001F600")}, named{"a path over 300 characters", deep, "fw"}}) {
        SCOPED_TRACE(n.what);
        const std::string binary = utf8(n.folder) + "\\" + n.stem + ".bin";
        const std::string rom = utf8(n.folder) + "\\" + n.stem + ".rom";
        const std::string back = utf8(n.folder) + "\\" + n.stem + "-back.bin";
        test::write_file(test::utf8_path(binary), plain);

        const auto encoded = test::run(test::romencode(), {binary, rom});
        EXPECT_EQ(encoded.status, 0) << encoded.err;
        EXPECT_EQ(test::read_file(test::utf8_path(rom)), image);

        const auto decoded = test::run(test::romdecode(), {rom, back});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
        EXPECT_EQ(test::read_file(test::utf8_path(back)), plain);

        const auto same = test::run(test::romdecode(), {rom, rom});
        EXPECT_EQ(same.status, -2);
        EXPECT_EQ(test::comparable_message(same.err),
                  test::decoder_banner + "Source and destination are the same file: " + rom + "\n");
        const auto same_encoder = test::run(test::romencode(), {binary, binary});
        EXPECT_EQ(same_encoder.status, -4);
        EXPECT_EQ(test::read_file(test::utf8_path(rom)), image) << "the input is never emptied";
        EXPECT_EQ(test::read_file(test::utf8_path(binary)), plain) << "the input is never emptied";

        // --header takes any name too, in both forms, and never names the output.
        const std::string vendor = utf8(n.folder) + "\\" + n.stem + "-vendor.rom";
        const std::string again = utf8(n.folder) + "\\" + n.stem + "-again.rom";
        test::write_file(test::utf8_path(vendor), vendor_image);
        for (const std::string& option : {std::string("--header"), "--header=" + vendor}) {
            std::vector<std::string> args = {option, binary, again};
            if (option == "--header")
                args.insert(args.begin() + 1, vendor);
            const auto repacked = test::run(test::romencode(), args);
            EXPECT_EQ(repacked.status, 0) << repacked.err;
            EXPECT_EQ(test::read_file(test::utf8_path(again)), vendor_image);
        }
        const auto onto_header = test::run(test::romencode(), {"--header", vendor, binary, vendor});
        EXPECT_EQ(onto_header.status, -4);
        EXPECT_EQ(test::comparable_message(onto_header.err),
                  test::encoder_banner + "Header file and destination are the same file: " + vendor + "\n");
        EXPECT_EQ(test::read_file(test::utf8_path(vendor)), vendor_image) << "the header's source is never emptied";

        const auto info = test::run(test::rominfo(), {"--json", rom});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(info.out.starts_with("{\"format_version\":2,\"file\":" + nlohmann::json(rom).dump() + ",")) << info.out;
    }
}

#endif  // _WIN32

}  // namespace
