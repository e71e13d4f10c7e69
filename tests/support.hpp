// Test helpers: files, temporary directories and a way to run the built
// programs, on top of the reference in reference.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "reference.hpp"

namespace test {

void write_file(const std::filesystem::path& path, const bytes& data);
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

// Runs `program` with exactly `args` after argument zero, standard input
// from `input`, and `env` ("NAME=value") added to the environment.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& input = "/dev/null", const std::vector<std::string>& env = {});
// Runs `script` with /bin/sh, `args` as its $1, $2, ...
run_result run_shell(const std::string& script, const std::vector<std::string>& args);

// The built programs.
std::string romdecode();
std::string romencode();

// What each program prints before anything else.
extern const std::string decoder_banner;
extern const std::string encoder_banner;

}  // namespace test
