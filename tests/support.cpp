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

run_result run_argv(const std::vector<std::string>& argv, const std::string& input,
                    const std::vector<std::string>& env = {})
{
    temp_dir capture;
    std::string out_path = capture / "stdout", err_path = capture / "stderr";
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (char** e = environ; *e != nullptr; ++e)
        cenv.push_back(*e);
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
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(120);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(121);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        throw std::runtime_error("program did not exit normally: " + argv[0]);
    return {static_cast<signed char>(WEXITSTATUS(status)), slurp(err_path), slurp(out_path)};
}

}  // namespace

run_result run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
               const std::vector<std::string>& env)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, input, env);
}

run_result run_shell(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv, "/dev/null");
}

}  // namespace test
