#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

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

std::string romdecode() { return ROMDECODE_PATH; }
std::string romencode() { return ROMENCODE_PATH; }

std::uint32_t reference_step(std::uint32_t s)
{
    if (s % 2 == 1)
        return (s ^ 0x3652914AU) | 0x80000000U;
    return s / 2;
}

std::uint8_t reference_key(std::uint32_t s)
{
    return static_cast<std::uint8_t>((s & 0xFF) ^ ((s >> 8) & 0xFF) ^ ((s >> 16) & 0xFF) ^ (s >> 24));
}

void reference_scramble(std::span<std::uint8_t> data, std::uint32_t& state)
{
    for (auto& b : data) {
        b = static_cast<std::uint8_t>(b ^ reference_key(state));
        state = reference_step(state);
    }
}

bytes make_header(std::uint32_t seed)
{
    bytes h(header_bytes, 0);
    h[0] = 'K';
    h[1] = 'O';
    h[2] = 'L';
    h[3] = 'V';
    h[251] = static_cast<std::uint8_t>(seed >> 24);
    h[89] = static_cast<std::uint8_t>(seed >> 16);
    h[169] = static_cast<std::uint8_t>(seed >> 8);
    h[33] = static_cast<std::uint8_t>(seed);
    return h;
}

bytes make_image(const bytes& header, const bytes& binary)
{
    if (header.size() != header_bytes || binary.size() % block_bytes != 0)
        throw std::invalid_argument("make_image wants a header and whole blocks");
    std::uint32_t state = static_cast<std::uint32_t>(header[251] << 24 | header[89] << 16 | header[169] << 8 | header[33]);
    std::uint32_t sum = 0;
    bytes image = header;
    for (std::size_t at = 0; at < binary.size(); at += block_bytes) {
        bytes block(binary.begin() + static_cast<std::ptrdiff_t>(at),
                    binary.begin() + static_cast<std::ptrdiff_t>(at + block_bytes));
        for (std::size_t i = 0; i < block_bytes; i += 2)
            sum += static_cast<std::uint32_t>(block[i] + 256 * block[i + 1]);
        reference_scramble(block, state);
        image.insert(image.end(), block.begin(), block.end());
        image.push_back(static_cast<std::uint8_t>(sum & 0xFF));
        image.push_back(static_cast<std::uint8_t>((sum >> 8) & 0xFF));
    }
    return image;
}

bytes random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

void write_file(const std::filesystem::path& path, const bytes& data)
{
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
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "romtest.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string slurp(const std::filesystem::path& path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

run_result run_argv(const std::vector<std::string>& argv, const std::string& input)
{
    temp_dir capture;
    std::string out_path = capture / "stdout", err_path = capture / "stderr";
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        execv(cargv[0], cargv.data());
        _exit(121);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        throw std::runtime_error("program did not exit normally: " + argv[0]);
    return {static_cast<signed char>(WEXITSTATUS(status)), slurp(err_path), slurp(out_path)};
}

}  // namespace

run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, input);
}

run_result run_shell(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, "/dev/null");
}

}  // namespace test
