// romrepair's output and report as a hostile caller meets them: what may be
// replaced, a file that appears meanwhile, signals part way, long names,
// planted names, a report that cannot be written, odd arguments and names
// that would garble a terminal or a JSON reader.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/names.hpp"
#include "cli/replace_file.hpp"
#include "rominfo/image_report.hpp"
#include "support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using test::bytes;

const bytes image = test::make_image(test::text_header(), test::random_bytes(3 * test::block_bytes, 2024));

std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

// The names the JSON report and messages show: distinct names never alike.
TEST(RomrepairNames, JsonNamesAreUtf8AndNeverAlike)
{
    struct name_case {
        std::string name, shown;
    };
    const std::vector<name_case> cases = {
        {"plain.rom", "plain.rom"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80.rom", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80.rom"},
        {"C:\\dir\\file.rom", "C:\\dir\\file.rom"},
        {"line\nbreak", "line\nbreak"},  // the JSON writer escapes it
        {"n\xFF.rom", "n\\xFF.rom"},
        {"n\xEF\xBF\xBD.rom", "n\xEF\xBF\xBD.rom"},
        {"n\\xFF.rom", "n\\\\xFF.rom"},
        {"a\\b\xFE", "a\\\\b\\xFE"},
        {"over\xC0\xAF", "over\\xC0\\xAF"},            // an overlong '/'
        {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
        {"past\xF4\x90\x80\x80", "past\\xF4\\x90\\x80\\x80"},
        {"cut\xE6\x97", "cut\\xE6\\x97"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rom::cli::json_name(c.name), c.shown);
        EXPECT_TRUE(seen.insert(rom::cli::json_name(c.name)).second) << "shown like another name";
    }
}

// Every byte value: the printable ones as they are, the others as \xNN.
TEST(RomrepairNames, EveryByteShownOrEscaped)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        const std::string escaped = std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
        const bool control = b < 0x20 || b == 0x7F;
        EXPECT_EQ(rom::cli::shown_name(std::string(1, c)), control ? escaped : std::string(1, c));
        const auto u = static_cast<std::uint8_t>(b);
        const bool printable = b >= 0x20 && b <= 0x7E && b != '\\' && b != '"';
        EXPECT_EQ(rom::info::printable(&u, 1), printable ? std::string(1, c) : escaped);
    }
}

#ifndef _WIN32

TEST(RomrepairNames, SplitPath)
{
    struct split_case {
        std::string path, directory, name;
    };
    for (const auto& c : std::vector<split_case>{{"out.rom", ".", "out.rom"},
                                                 {"/out.rom", "/", "out.rom"},
                                                 {"//out.rom", "/", "out.rom"},
                                                 {"a/out.rom", "a", "out.rom"},
                                                 {"/a/b/out.rom", "/a/b", "out.rom"},
                                                 {"a//out.rom", "a", "out.rom"},
                                                 {"a/", "a", ""}}) {
        SCOPED_TRACE(c.path);
        const auto parts = rom::cli::split_path(c.path);
        EXPECT_EQ(parts.directory, c.directory);
        EXPECT_EQ(parts.name, c.name);
    }
}

struct exit_state {
    int code = -1000;  // the exit status, or -1000 when ended by a signal
    int signal = 0;
};

// romrepair started with its standard input a pipe the test writes to,
// standard output and error into files, and `env` added.
class background_repair {
public:
    background_repair(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                      const std::function<void()>& before_start = {})
    {
        std::vector<std::string> argv{test::romrepair()};
        argv.insert(argv.end(), args.begin(), args.end());
        int to[2];
        if (pipe(to) != 0)
            throw std::runtime_error("pipe failed");
        const std::string out = capture_ / "out", err = capture_ / "err";
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (o < 0 || e < 0 || dup2(to[0], 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(120);
            close(to[1]);
            for (const auto& v : env)
                putenv(const_cast<char*>(v.c_str()));
            if (before_start)
                before_start();
            std::vector<char*> cargv;
            for (const auto& a : argv)
                cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(121);
        }
        close(to[0]);
        to_ = to[1];
    }
    ~background_repair()
    {
        if (to_ >= 0)
            close(to_);
        if (!exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void write(const bytes& b)
    {
        for (std::size_t at = 0; at < b.size();) {
            const ssize_t n = ::write(to_, b.data() + at, b.size() - at);
            if (n <= 0)
                throw std::runtime_error("write to romrepair failed");
            at += static_cast<std::size_t>(n);
        }
    }
    void close_input()
    {
        close(to_);
        to_ = -1;
    }

    // Waits (at most 20 seconds) until romrepair holds a file in `dir` open:
    // its temporary file, named or not.
    bool wait_for_file_in(const std::string& dir)
    {
        const std::string prefix = dir + "/";
        for (int i = 0; i < 2000; ++i) {
            std::error_code no_process;
            for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", no_process)) {
                std::error_code gone;
                const auto target = std::filesystem::read_symlink(fd.path(), gone).string();
                if (!gone && target.starts_with(prefix))
                    return true;
            }
            poll(nullptr, 0, 10);
        }
        return false;
    }

    exit_state wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        if (WIFSIGNALED(status))
            return {-1000, WTERMSIG(status)};
        return {static_cast<signed char>(WEXITSTATUS(status)), 0};
    }
    void send(int signal) { kill(pid_, signal); }
    pid_t pid() const { return pid_; }
    std::string out() const { return text(test::read_file(capture_ / "out")); }
    std::string err() const { return text(test::read_file(capture_ / "err")); }

private:
    test::temp_dir capture_;
    pid_t pid_ = -1;
    int to_ = -1;
    bool exited_ = false;
};

// Only a regular file, or a link, is ever replaced: a device node (the null
// device's numbers, made here), a FIFO whose reader would wait for ever, a
// socket, a directory, a link to any of them, and a link to standard output
// as /dev/stdout is, are refused with or without --force.
TEST(RomrepairOutput, OnlyARegularFileIsReplaced)
{
    struct kind_case {
        const char* name;
        std::function<bool(const std::string&)> make;  // false: cannot be made here
        std::string what;
    };
    const std::vector<kind_case> cases = {
        {"a character device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         "a character device"},
        {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }, "a FIFO"},
        {"a socket",
         [](const std::string& p) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             if (s < 0 || p.size() >= sizeof a.sun_path)
                 return false;
             std::copy(p.begin(), p.end(), a.sun_path);
             const bool bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             close(s);
             return bound;
         },
         "a socket"},
        {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0777) == 0; }, "a directory"},
        {"a link to a device",
         [](const std::string& p) {
             return mknod((p + ".node").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                    symlink((p + ".node").c_str(), p.c_str()) == 0;
         },
         "a character device"},
        {"a link to standard output (a file)",
         [](const std::string& p) { return symlink("/proc/self/fd/1", p.c_str()) == 0; }, "standard output"},
    };
    for (const auto& c : cases) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force ? ", --force" : ""));
            test::temp_dir dir, dumps;
            test::write_file(dumps / "d.rom", image);
            const std::string out = dir / "out";
            if (!c.make(out)) {
                std::printf("%s: cannot be made here, not checked\n", c.name);
                continue;
            }
            struct stat before {};
            lstat(out.c_str(), &before);
            const std::set<std::string> names = names_in(dir.path());

            std::vector<std::string> args{"-o", out, dumps / "d.rom"};
            if (force)
                args.insert(args.begin(), "--force");
            const auto r = test::run(test::romrepair(), args);

            EXPECT_EQ(r.status, 2);
            const std::string end =
                c.what == "standard output" ? ": an image written there cannot be committed\n" : ": only a regular file is replaced\n";
            EXPECT_EQ(r.err, "romrepair: " + out + " is " + c.what + end);
            EXPECT_EQ(r.out, "");
            struct stat after {};
            lstat(out.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(names_in(dir.path()), names);
        }
    }
    // A link to standard output as /dev/stdout is, standard output a pipe:
    // a FIFO. (Never /dev/stdout itself: a program that replaced the link
    // would replace the system's.)
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    std::filesystem::create_symlink("/proc/self/fd/1", dir / "stdout");
    const auto piped = test::run_shell("\"$1\" --force -o \"$2\" \"$3\" | cat", {test::romrepair(), dir / "stdout", dir / "d.rom"});
    EXPECT_EQ(piped.err, "romrepair: " + dir / "stdout" + " is a FIFO: only a regular file is replaced\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "stdout"));
}

// Every descriptor the commit needs, the directory's among them, is taken
// before anything is written: with too few, the run fails at the start.
TEST(RomrepairOutput, TooFewDescriptorsFailAtTheStart)
{
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    // Room for the standard descriptors, the dump and the temporary file
    // alone (the leak checker, which needs one more at exit, is off).
    const auto r = test::run_shell("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n 5 && exec \"$1\" -o \"$2\" \"$3\"",
                                   {test::romrepair(), dir / "out.rom", dir / "d.rom"}, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "romrepair: " + dir / "out.rom" + ": cannot create a file beside it: Too many open files\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"d.rom"});
}

// A symbolic link to a regular file is itself replaced by the new file; the
// file it led to keeps its content.
TEST(RomrepairOutput, ALinkIsReplacedItself)
{
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    const bytes old = {'o', 'l', 'd'};
    test::write_file(dir / "target", old);
    std::filesystem::create_symlink(dir / "target", dir / "link");

    const auto kept = test::run(test::romrepair(), {"-o", dir / "link", dir / "d.rom"});
    EXPECT_EQ(kept.status, 2);
    EXPECT_EQ(kept.err, "romrepair: " + dir / "link" + " exists: --force replaces it\n");

    const auto r = test::run(test::romrepair(), {"--force", "-o", dir / "link", dir / "d.rom"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(test::read_file(dir / "link"), image);
    EXPECT_EQ(test::read_file(dir / "target"), old);
}

#ifdef FAULT_SHIM_PATH

std::vector<std::string> seam(std::initializer_list<const char*> lacking)
{
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (const char* l : lacking)
        env.push_back(std::string(l) + "=1");
    return env;
}

// How the temporary file becomes the output, as the file system allows.
struct file_system {
    const char* name;
    std::vector<std::string> env;
};
const std::vector<file_system> file_systems = {
    {"an unnamed file linked in", seam({})},
    {"no unnamed files: a rename that keeps what is there", seam({"ROM_NO_TMPFILE"})},
    {"nor such a rename: a second link", seam({"ROM_NO_TMPFILE", "ROM_NO_RENAMEAT2"})},
    {"nor links: a look just before the rename", seam({"ROM_NO_TMPFILE", "ROM_NO_RENAMEAT2", "ROM_NO_LINK"})},
};

// Whether the output exists is decided by the commit itself: a file that
// appears while romrepair runs is never replaced without --force.
TEST(RomrepairOutput, AFileThatAppearsMeanwhileIsKept)
{
    const bytes other = {'o', 't', 'h', 'e', 'r'};
    for (const auto& fs : file_systems) {
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(fs.name) + (force ? ", --force" : ""));
            test::temp_dir dir;
            const std::string out = dir / "out.rom";
            std::vector<std::string> args{"-o", out, "-"};
            if (force)
                args.insert(args.begin(), "--force");
            background_repair run(args, fs.env);
            run.write(test::first(image, test::header_bytes + test::record_bytes));
            ASSERT_TRUE(run.wait_for_file_in(dir.path().string()));
            test::write_file(out, other);
            run.write(bytes(image.begin() + test::header_bytes + test::record_bytes, image.end()));
            run.close_input();
            const exit_state e = run.wait();

            EXPECT_EQ(e.code, force ? 0 : 2);
            EXPECT_EQ(run.err(), force ? "" : "romrepair: " + out + " exists: --force replaces it\n");
            EXPECT_EQ(test::read_file(out), force ? image : other);
            EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{"out.rom"});
        }
    }
}

// A signal that ends the run part way leaves no temporary file: an unnamed
// one goes with the process, even on SIGKILL; a named one is removed before
// the signal is raised again, and the process ends by that signal.
TEST(RomrepairOutput, NothingLeftBehindOnASignal)
{
    struct signal_case {
        int signal;
        const file_system& fs;
    };
    std::vector<signal_case> cases;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        for (std::size_t f : {0U, 1U})
            cases.push_back({s, file_systems[f]});
    cases.push_back({SIGKILL, file_systems[0]});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + c.fs.name);
        test::temp_dir dir;
        background_repair run({"-o", dir / "out.rom", "-"}, c.fs.env);
        run.write(test::first(image, test::header_bytes + test::record_bytes));
        ASSERT_TRUE(run.wait_for_file_in(dir.path().string()));
        run.send(c.signal);
        const exit_state e = run.wait();
        EXPECT_EQ(e.signal, c.signal);
        EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{});
    }
}

// The temporary file's name never depends on the output's: names of 246 to
// 255 bytes, the most a directory entry holds, are written.
TEST(RomrepairOutput, NamesAtTheLimit)
{
    for (const std::size_t length : {246U, 250U, 255U}) {
        for (const auto& fs : {file_systems[0], file_systems[1]}) {
            for (const bool force : {false, true}) {
                SCOPED_TRACE(std::to_string(length) + " bytes, " + fs.name + (force ? ", --force over a file" : ""));
                test::temp_dir dir, dumps;
                test::write_file(dumps / "d.rom", image);
                const std::string name(length, 'n');
                if (force)
                    test::write_file(dir / name, bytes{1});
                std::vector<std::string> args{"-o", dir / name, dumps / "d.rom"};
                if (force)
                    args.insert(args.begin(), "--force");
                const auto r = test::run(test::romrepair(), args, "", fs.env);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(test::read_file(dir / name), image);
                EXPECT_EQ(names_in(dir.path().string()), std::set<std::string>{name});
            }
        }
    }
}

// Names planted where the temporary file may go, a file and a link to
// another file, are never written through nor removed.
TEST(RomrepairOutput, PlantedTemporaryNamesAreLeftAlone)
{
    for (const auto& fs : {file_systems[0], file_systems[1]}) {
        SCOPED_TRACE(fs.name);
        test::temp_dir dir, elsewhere;
        const bytes planted = {'p', 'l', 'a', 'n', 't'};
        test::write_file(elsewhere / "victim", planted);
        const std::string d = dir.path().string(), victim = elsewhere / "victim";
        // In the child, before romrepair starts: the names of its process.
        const auto plant = [&] {
            const std::string stem = d + "/.romrepair-" + std::to_string(getpid()) + "-";
            const int f = open((stem + "0").c_str(), O_WRONLY | O_CREAT, 0644);
            if (f < 0 || ::write(f, planted.data(), planted.size()) != static_cast<ssize_t>(planted.size()))
                _exit(122);
            close(f);
            for (const char* n : {"1", "2"})
                if (symlink(victim.c_str(), (stem + n).c_str()) != 0)
                    _exit(123);
            if (symlink(victim.c_str(), (d + "/out.rom.partial-0").c_str()) != 0)
                _exit(124);
        };
        background_repair run({"-o", dir / "out.rom", "-"}, fs.env, plant);
        run.write(image);
        run.close_input();
        const exit_state e = run.wait();
        EXPECT_EQ(e.code, 0) << run.err();
        EXPECT_EQ(test::read_file(dir / "out.rom"), image);
        EXPECT_EQ(test::read_file(victim), planted);
        const std::string stem = ".romrepair-" + std::to_string(run.pid()) + "-";
        EXPECT_EQ(test::read_file(dir / (stem + "0")), planted);
        EXPECT_EQ(names_in(d), (std::set<std::string>{stem + "0", stem + "1", stem + "2", "out.rom", "out.rom.partial-0"}));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / (stem + "1")));
    }
}

#endif  // FAULT_SHIM_PATH

// The report's stream is checked before anything is written or committed:
// closed, it is refused at the start; a reader that left is found before
// the commit. A write that fails (a full disk) is exit 2, saying whether
// the image was written.
TEST(RomrepairReport, AStreamThatCannotTakeTheReport)
{
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    const std::string out = dir / "out.rom";

    const auto closed = test::run_with_closed(test::romrepair(), {"-o", out, dir / "d.rom"}, {1});
    EXPECT_EQ(closed.status, 2);
    EXPECT_EQ(closed.err, "romrepair: standard output is closed: the report has nowhere to go\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    for (const std::string option : {"--json", "--partial"}) {
        SCOPED_TRACE(option);
        const auto full = test::run_shell("exec \"$1\" \"$2\" \"$3\" > /dev/full", {test::romrepair(), option, dir / "d.rom"});
        EXPECT_EQ(full.status, 2);
        EXPECT_EQ(full.err, "romrepair: standard output: No space left on device\n");
    }
    const auto written = test::run_shell("exec \"$1\" -o \"$2\" \"$3\" > /dev/full", {test::romrepair(), out, dir / "d.rom"});
    EXPECT_EQ(written.status, 2);
    EXPECT_EQ(written.err, "romrepair: standard output (" + out + " is written): No space left on device\n");
    EXPECT_EQ(test::read_file(out), image);
    std::filesystem::remove(out);

    // Standard output a pipe whose reader has left.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(p[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it
        execl(test::romrepair().c_str(), test::romrepair().c_str(), "-o", out.c_str(), (dir / "d.rom").c_str(),
              static_cast<char*>(nullptr));
        _exit(121);
    }
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(text(test::read_file(dir / "err")), "romrepair: standard output: Broken pipe\n");
    EXPECT_FALSE(std::filesystem::exists(out)) << "committed with no report to tell of it";
    EXPECT_EQ(names_in(dir.path().string()), (std::set<std::string>{"d.rom", "err"}));
}

#endif  // _WIN32

// Arguments that name no file the image can be committed to, and a failing
// run with --json: the error as a JSON object on standard output too.
TEST(RomrepairReport, ArgumentsAndJsonErrors)
{
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    struct argument_case {
        std::vector<std::string> args;
        std::string error;  // after "romrepair: "
    };
    const std::vector<argument_case> cases = {
        {{"-o", "", dir / "d.rom"}, "-o names no file"},
        {{"-o", "-", dir / "d.rom"}, "-o -: an image written to standard output cannot be committed: name a file"},
        {{"-o", dir / "out.rom", dir / "missing.rom"}, dir / "missing.rom" + ": No such file or directory"},
        {{"-o", dir / "d.rom", dir / "d.rom"}, dir / "d.rom" + " exists: --force replaces it"},
        {{"-", "-"}, "standard input (-) can be read only once"},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            auto args = c.args;
            if (json)
                args.insert(args.begin(), "--json");
            SCOPED_TRACE(c.error + (json ? ", --json" : ""));
            const auto r = test::run(test::romrepair(), args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(test::comparable_message(r.err), "romrepair: " + c.error + "\n");
            if (json)
                EXPECT_EQ(test::comparable_message(nlohmann::json::parse(r.out)["error"].get<std::string>()), c.error);
            else
                EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rom"));

    const auto info = test::run(test::rominfo(), {"-", "-"}, dir / "d.rom");
    EXPECT_EQ(info.status, 2);
    EXPECT_EQ(test::comparable_message(info.err), "rominfo: standard input (-) can be read only once\n");
    EXPECT_EQ(info.out, "");
}

// As many dumps as the repair takes, and one more refused.
TEST(RomrepairReport, SixtyFourDumps)
{
    test::temp_dir dir;
    test::write_file(dir / "d.rom", image);
    std::vector<std::string> args(64, dir / "d.rom");
    EXPECT_EQ(test::run(test::romrepair(), args).status, 0);
    args.push_back(dir / "d.rom");
    const auto r = test::run(test::romrepair(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::comparable_message(r.err), "romrepair: at most 64 dumps\n");
}

// A dump of a header alone, its magic wrong: no record shows the seed
// right, so nothing can restore the magic (exit 1, nothing written).
TEST(RomrepairReport, AHeaderAloneWithAWrongMagic)
{
    test::temp_dir dir;
    bytes header = test::text_header();
    header[3] = 'W';
    test::write_file(dir / "h.rom", header);
    const auto r = test::run(test::romrepair(), {"-o", dir / "out.rom", dir / "h.rom"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.rom"));
}

#ifndef _WIN32

// A FIFO named as both a dump and the output is refused before it is
// opened: the opening would wait for a writer.
TEST(RomrepairOutput, AFifoAsDumpAndOutput)
{
    test::temp_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    for (const char* force : {"", "--force"}) {
        SCOPED_TRACE(force);
        const auto r = test::run_shell("exec timeout 20 \"$1\" $2 -o \"$3\" \"$3\"", {test::romrepair(), force, dir / "fifo"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "romrepair: " + dir / "fifo" + " is a FIFO: only a regular file is replaced\n");
    }
}

// Names with a line break, ESC or DEL cannot pass for lines of the report,
// nor move a terminal's cursor; in JSON, names that are not UTF-8 stay apart.
TEST(RomrepairReport, NamesShownSafely)
{
    test::temp_dir dir;
    const std::string odd = "d\n\x1B[2J\x7F.rom", out = "o\nx\x7F.rom";
    test::write_file(dir / odd, image);
    const auto r = test::run(test::romrepair(), {"-o", dir / out, dir / odd});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "dump 1: " + dir / "d\\x0A\\x1B[2J\\x7F.rom" + ": 3 records; header agrees; seed agrees\n");
    EXPECT_TRUE(r.out.ends_with("repaired: romdecode accepts " + dir / "o\\x0Ax\\x7F.rom" + "\n")) << r.out;

    const auto kept = test::run(test::romrepair(), {"-o", dir / out, dir / odd});
    EXPECT_EQ(kept.err, "romrepair: " + dir / "o\\x0Ax\\x7F.rom" + " exists: --force replaces it\n");
    const auto missing = test::run(test::romrepair(), {dir / "m\x1B.rom"});
    EXPECT_EQ(missing.err, "romrepair: " + dir / "m\\x1B.rom" + ": No such file or directory\n");

    // Two names that the replacement character would show alike.
    test::write_file(dir / "n\xFF.rom", image);
    test::write_file(dir / "n\xEF\xBF\xBD.rom", image);
    const auto j = test::run(test::romrepair(), {"--json", dir / "n\xFF.rom", dir / "n\xEF\xBF\xBD.rom"});
    EXPECT_EQ(j.status, 0);
    const auto report = nlohmann::json::parse(j.out);
    EXPECT_EQ(report["dumps"][0]["file"], dir / "n\\xFF.rom");
    EXPECT_EQ(report["dumps"][1]["file"], dir / "n\xEF\xBF\xBD.rom");
}

#endif  // _WIN32

}  // namespace
