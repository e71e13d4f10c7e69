/*
 * Gives the tests their shared helpers: banner texts, paths of the built programs, whole-file byte
 * reads and writes, self-removing temporary directories, and a way to start a program and capture
 * what it prints. run, run_with_closed and run_shell each build an argv and hand it to run_argv,
 * which sends the child's standard output and error to files in its own temp_dir and reads them
 * back after the child exits. run_cases drives a table of program_case rows through run in fresh
 * directories and checks every result. comparable_message evens out Windows line ends and system
 * error text before standard error is compared.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test {

// run_cases compares this, followed by the case's message, against the whole of standard error, so
// every character counts, blank lines included.
const std::string decoder_banner =
    "\n\nVarnix ROM image decoder\n\n"
    "Image format worked out by the Varnix firmware community\n"
    "romtools - free software, no warranty of any kind\n"
    "Report faults with the image and the exact message\n"
    "\n\n";

const std::string encoder_banner =
    "\n\nVarnix ROM image encoder v2.0 \n\n"
    "romtools - free software, no warranty of any kind\n"
    "Encoder: scrambles and checksums 4096-byte blocks\n"
    "\nOriginal decoder by:\n"
    "Image format worked out by the Varnix firmware community\n"
    "romtools - free software, no warranty of any kind\n"
    "Report faults with the image and the exact message\n"
    "\n\n";

#ifdef _WIN32
const std::string null_device = "NUL";
#else
const std::string null_device = "/dev/null";
#endif

std::string romdecode() { return ROMDECODE_PATH; }
std::string romencode() { return ROMENCODE_PATH; }
std::string rominfo() { return ROMINFO_PATH; }
std::string romrepair() { return ROMREPAIR_PATH; }

void write_file(const std::filesystem::path& path, const bytes& data)
{
    // Failures to open and to write both leave the stream failed, so the single check after the
    // write catches either.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

bytes read_file(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path.string());
    // Binary mode and istreambuf_iterator keep every byte as it is: no CRLF translation and no
    // whitespace skipped.
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

temp_dir::temp_dir()
{
    std::random_device random;
    // create_directory returns false when the name already exists, so a clash moves on to a new
    // random name rather than sharing another directory; after 100 clashes it gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = std::filesystem::temp_directory_path() / ("romtest." + std::to_string(random()));
        if (std::filesystem::create_directory(path_))
            return;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string at_byte(std::size_t offset)
{
    char text[64];
    // %08zX pads to at least eight hex digits: offset 65536 gives "byte 65536 (0x00010000)".
    std::snprintf(text, sizeof text, "byte %zu (0x%08zX)", offset, offset);
    return text;
}

std::string hex8(std::size_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08zX", value);
    return text;
}

std::string comparable_message(const std::string& text)
{
#ifdef _WIN32
    std::string lf;
    // Only a CR directly followed by LF is dropped; a lone CR is kept.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lf += text[i];
    std::istringstream lines(lf);
    std::string out, line;
    while (std::getline(lines, line)) {
        // Everything after ": : " is cut and the marker kept: "cannot open x: : The system cannot
        // find the file" becomes "cannot open x: : ".
        const auto system_text = line.find(": : ");
        if (system_text != std::string::npos)
            line.resize(system_text + 4);
        out += line;
        // getline sets eof only when the last line has no newline, so the output ends in a newline
        // exactly when the input did.
        if (!lines.eof())
            out += '\n';
    }
    return out;
#else
    return text;
#endif
}

bytes text_header()
{
    bytes h = make_header(0x41424344);
    // The first four bytes are left as make_header wrote them; each later zero byte becomes a
    // letter picked by its index, so byte 30 becomes 'a' + 4, that is 'e'.
    for (std::size_t i = 4; i < header_bytes; ++i)
        if (h[i] == 0)
            h[i] = static_cast<std::uint8_t>('a' + i % 26);
    return h;
}

std::filesystem::path utf8_path(const std::string& name)
{
    // Built from u8string so the text is read as UTF-8, not in the system's narrow encoding.
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

namespace {

std::string slurp(const std::filesystem::path& path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

#ifdef _WIN32

// One argument as the C runtime's command-line parser reads it back.
std::string quote_argument(const std::string& arg)
{
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

run_result run_argv(const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<std::string>& env = {}, const std::vector<int>& closed = {})
{
    // Windows has no added environment here, so a non-empty env is refused rather than ignored.
    if (!env.empty())
        throw std::runtime_error("no added environment on Windows");
    temp_dir capture;
    const std::string out_path = capture / "stdout", err_path = capture / "stderr";
    std::string command_line;
    for (const auto& a : argv) {
        if (!command_line.empty())
            command_line += ' ';
        command_line += quote_argument(a);
    }

    // The command line in UTF-16, so that any name reaches the program.
    std::wstring wide_line(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, command_line.c_str(), -1, nullptr, 0)), L'\0');
    // The first call, passed -1 and no buffer, gave the length including the terminator; this call
    // fills the buffer.
    MultiByteToWideChar(CP_UTF8, 0, command_line.c_str(), -1, wide_line.data(), static_cast<int>(wide_line.size()));
    const std::filesystem::path program = utf8_path(argv[0]);

    // Inheritable handles, together with TRUE for bInheritHandles below, let the child use these
    // files as its standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE in = CreateFileA(input.c_str(), GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // A descriptor listed in closed gets INVALID_HANDLE_VALUE instead of its file.
    const auto given = [&](int fd, HANDLE h) {
        return std::find(closed.begin(), closed.end(), fd) == closed.end() ? h : INVALID_HANDLE_VALUE;
    };
    startup.hStdInput = given(0, in);
    startup.hStdOutput = given(1, out);
    startup.hStdError = given(2, err);
    PROCESS_INFORMATION process{};
    // Wine now and then fails to start a program under load; what is tested
    // is the program, so a start is tried a few times.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(500);
        // CreateProcessW may write into its command-line buffer, so it gets the writable wide_line
        // data.
        started = CreateProcessW(program.c_str(), wide_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process);
    }
    const DWORD start_error = started ? 0 : GetLastError();
    DWORD code = 0;
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // The parent's handles are closed whether or not the start worked, before anything is thrown
    // or the capture files are read.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(start_error));
    return {static_cast<int>(code), slurp(err_path), slurp(out_path)};
}

#else

run_result run_argv(const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<std::string>& env = {}, const std::vector<int>& closed = {})
{
    temp_dir capture;
    const std::string out_path = capture / "stdout", err_path = capture / "stderr";
    // The pointers point into the argv strings, so they stay valid for the whole call; execve
    // needs the closing null.
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (char** e = environ; *e != nullptr; ++e)
        cenv.push_back(*e);
    // The inherited environment comes first and env entries are appended after it.
    for (const auto& e : env)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 120 marks a failure to set up the streams, and 121 below a failed execve; _exit
        // leaves the parent's copied stdio buffers unflushed.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        close(in);
        close(out);
        close(err);
        // Closed after dup2 so that the listed standard descriptors are really shut when the
        // program starts.
        for (int fd : closed)
            close(fd);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(121);
    }
    int status = 0;
    // A child ended by a signal, with no exit status, throws.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        throw std::runtime_error("program did not exit normally: " + argv[0]);
    // A POSIX exit status keeps 8 bits: 255 is -1.
    return {static_cast<signed char>(WEXITSTATUS(status)), slurp(err_path), slurp(out_path)};
}

#endif

}  // namespace

run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::string>& env)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // An empty input string means standard input comes from the null device.
    return run_argv(argv, input.empty() ? null_device : input, env);
}

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: "$DIR/in" with /tmp/romtest.5 gives "/tmp/romtest.5/in".
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

}  // namespace

void run_cases(const std::string& program, const std::string& banner, const std::vector<program_case>& cases)
{
    namespace fs = std::filesystem;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string d = dir.path().string();
        if (c.input) {
            write_file(dir / "in", *c.input);
            // Link failures are ignored, so where links cannot be made the case runs without
            // "hard" or "link".
            std::error_code no_links_here;
            fs::create_hard_link(dir / "in", dir / "hard", no_links_here);
            fs::create_symlink(dir / "in", dir / "link", no_links_here);
        }
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(replace_all(a, "$DIR", d));

        const auto r = run(program, args);

        EXPECT_EQ(r.status, c.status);
        // Both sides go through comparable_message, so a Windows run can be checked against the
        // LF-only message in the case.
        EXPECT_EQ(comparable_message(r.err), comparable_message(banner + replace_all(c.message, "$DIR", d)));
        EXPECT_EQ(r.out, "");
        if (c.output) {
            EXPECT_EQ(read_file(dir / "out"), *c.output);
        } else {
            // A case with no output expects the program to leave no "out" file at all.
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
        if (c.input) {
            EXPECT_EQ(read_file(dir / "in"), *c.input) << "the input is never changed";
        }
    }
}

run_result run_with_closed(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<int>& closed, const std::vector<std::string>& env)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, null_device, env, closed);
}

#ifndef _WIN32
run_result run_shell(const std::string& script, const std::vector<std::string>& args,
                     const std::vector<std::string>& env)
{
    // "sh" becomes $0, so the first of args is $1.
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, null_device, env);
}
#endif

}  // namespace test
