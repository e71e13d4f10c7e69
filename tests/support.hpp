// Test helpers: files, temporary directories and a way to run the built
// programs, on top of the reference in reference.hpp.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reference.hpp"

namespace test {

void write_file(const std::filesystem::path& path, const bytes& data);

// A header whose text is printable throughout: seed bytes 251, 89, 169, 33
// are 'A', 'B', 'C', 'D', so the seed is 0x41424344.
bytes text_header();

// The path named by the UTF-8 text `name`, on every system.
std::filesystem::path utf8_path(const std::string& name);
bytes read_file(const std::filesystem::path& path);

// A fresh directory, removed with everything in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

struct run_result {
    int status;       // the exit status as the program returned it (-7 ... 0)
    std::string err;  // everything written to standard error
    std::string out;  // everything written to standard output
};

// "/dev/null", or "NUL" on Windows.
extern const std::string null_device;

// Runs `program` with exactly `args` after argument zero, standard input
// from `input` (empty: the null device), and `env` ("NAME=value") added to
// the environment (POSIX only).
run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
               const std::vector<std::string>& env = {});
// Runs `program` with the standard descriptors in `closed` (0, 1, 2) closed,
// as a service manager or detached launcher may start it; on Windows, with
// no handle given for them.
run_result run_with_closed(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<int>& closed, const std::vector<std::string>& env = {});
#ifndef _WIN32
// Runs `script` with /bin/sh, `args` as its $1, $2, ...
run_result run_shell(const std::string& script, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});
#endif

// Standard error as compared: on Windows, with CRLF line ends made LF and
// each line that carries the system's error text cut after the message's
// own ": : ", since that text differs between systems. Elsewhere unchanged.
std::string comparable_message(const std::string& text);

// Offsets as the chip reports show them: "byte 65536 (0x00010000)", and
// "0x00010000".
std::string at_byte(std::size_t offset);
std::string hex8(std::size_t value);

// The built programs.
std::string romdecode();
std::string romencode();
std::string rominfo();
std::string romrepair();

// One run of a program as a row of a table. In `args` and `message`, $DIR
// stands for the case's own directory, which holds the input as "in" (with a
// hard link "hard" and, where possible, a symbolic link "link" to it).
struct program_case {
    const char* name;
    std::optional<bytes> input;     // nullopt: there is no input file
    std::vector<std::string> args;
    int status;
    std::string message;            // standard error after the banner
    std::optional<bytes> output;    // $DIR/out afterwards; nullopt: not created
};

// Runs each case in a fresh directory and checks its exit status, standard
// error, empty standard output, output file, and that the input is unchanged.
void run_cases(const std::string& program, const std::string& banner, const std::vector<program_case>& cases);

// What each program prints before anything else.
extern const std::string decoder_banner;
extern const std::string encoder_banner;

}  // namespace test
