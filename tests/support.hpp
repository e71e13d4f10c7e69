// Test helpers: a plain reference of the image format, an image builder,
// temporary directories and a way to run the built programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace test {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t header_bytes = 256;
inline constexpr std::size_t block_bytes = 4096;
inline constexpr std::size_t record_bytes = 4098;

// The register and key stream one byte at a time, straight from the rules;
// the codec is checked against these.
std::uint32_t reference_step(std::uint32_t s);
std::uint8_t reference_key(std::uint32_t s);
void reference_scramble(std::span<std::uint8_t> data, std::uint32_t& state);

// A header holding the magic, zeros, and `seed` in bytes 251, 89, 169, 33.
bytes make_header(std::uint32_t seed);
// The image of `binary` (whole blocks) under `header`, built with the reference.
bytes make_image(const bytes& header, const bytes& binary);
bytes random_bytes(std::size_t n, std::uint32_t seed);
bytes concat(std::initializer_list<bytes> parts);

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
// from `input`.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& input = "/dev/null");
// Runs `script` with /bin/sh, `args` as its $1, $2, ...
run_result run_shell(const std::string& script, const std::vector<std::string>& args);

// The built programs.
std::string romdecode();
std::string romencode();

// What each program prints before anything else.
extern const std::string decoder_banner;
extern const std::string encoder_banner;

}  // namespace test
