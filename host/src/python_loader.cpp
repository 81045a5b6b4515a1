// velto-host's launcher: runs the host with the interpreter of the environment it is installed
// in. It links no libpython: it asks the python beside it (same bin/ folder) for its version
// and shared library, loads that library for the whole process (RTLD_GLOBAL, so that the host
// and every extension module bind to it), then loads the host (lib/velto-host/ beside bin/,
// where pip's data scheme puts it) and calls its entry.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int failure_exit_code = 1;
constexpr const char* python_version = VELTO_HOST_PYTHON_VERSION;
constexpr const char* host_library = "libvelto_host.so";
constexpr const char* host_entry = "velto_host_main";
using HostEntry = int (*)(int, char**, const char*);

// Asked of the interpreter, one answer a line: version, whether it has a shared library, the
// library's folder, and its file name. Without site, which the answers do not need.
constexpr const char* probe_code =
    "import sys, sysconfig\n"
    "get = sysconfig.get_config_var\n"
    "print(f'{sys.version_info[0]}.{sys.version_info[1]}')\n"
    "print(get('Py_ENABLE_SHARED') or 0)\n"
    "print(get('LIBDIR') or '')\n"
    "print(get('INSTSONAME') or get('LDLIBRARY') or '')\n";

struct InterpreterConfig {
    std::string version;
    bool shared = false;
    fs::path library_dir;
    std::string library_name;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
};

// The standard output of `program arguments...`; its standard error goes to ours.
std::string output_of(const fs::path& program, std::vector<std::string> arguments) {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) {
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    FileDescriptor read_end(ends[0]);
    FileDescriptor write_end(ends[1]);
    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addclose(actions.get(), read_end.get());
    posix_spawn_file_actions_addclose(actions.get(), write_end.get());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + program.string() + ": " + std::strerror(spawned));
    }
    write_end.reset();
    std::string output;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(read_end.get(), buffer.data(), buffer.size());
        if (got > 0) {
            output.append(buffer.data(), static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("could not ask " + program.string() +
                                 " for its configuration (it failed, status " +
                                 std::to_string(status) + ")");
    }
    return output;
}

InterpreterConfig ask_interpreter(const fs::path& python) {
    std::istringstream answers(output_of(python, {"-S", "-c", probe_code}));
    InterpreterConfig config;
    std::string shared;
    std::string library_dir;
    std::getline(answers, config.version);
    std::getline(answers, shared);
    std::getline(answers, library_dir);
    std::getline(answers, config.library_name);
    config.shared = !shared.empty() && shared != "0";
    config.library_dir = library_dir;
    return config;
}

// The interpreter of the environment velto-host is installed in: the python beside it.
fs::path environment_python(const fs::path& bin) {
    const std::string versioned = std::string("python") + python_version;
    for (const char* name : {versioned.c_str(), "python3", "python"}) {
        const fs::path candidate = bin / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("no Python interpreter beside " + bin.string() +
                             " (looked for python" + python_version +
                             ", python3, python): velto-host runs the interpreter of the "
                             "environment it is installed in, so install veltopy into a "
                             "virtual environment (or one with its python in the same bin folder)");
}

// Loads the interpreter's shared library for the whole process. It stays loaded until the
// process ends: the interpreter's exit handlers run after the host returns.
void load_python_library(const fs::path& python) {
    const InterpreterConfig config = ask_interpreter(python);
    if (config.version != python_version) {
        throw std::runtime_error(python.string() + " is Python " + config.version +
                                 "; velto-host was built for CPython " + python_version);
    }
    if (!config.shared || config.library_name.empty() || config.library_name.ends_with(".a")) {
        throw std::runtime_error(
            python.string() +
            " has no shared library (its CPython was built without --enable-shared), and "
            "velto-host runs the interpreter through it: use a CPython " +
            python_version + " built with --enable-shared");
    }
    const fs::path library = config.library_dir / config.library_name;
    if (::dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        throw std::runtime_error("cannot load " + library.string() + ", the shared library of " +
                                 python.string() + ": " + ::dlerror());
    }
}

HostEntry load_host(const fs::path& bin) {
    const fs::path library = bin.parent_path() / "lib" / "velto-host" / host_library;
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error("cannot load the host " + library.string() + ": " + ::dlerror());
    }
    void* entry = ::dlsym(handle, host_entry);
    if (entry == nullptr) {
        throw std::runtime_error(library.string() + " has no entry " + host_entry);
    }
    return reinterpret_cast<HostEntry>(entry);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
        const fs::path python = environment_python(bin);
        load_python_library(python);
        return load_host(bin)(argc, argv, python.c_str());
    } catch (const std::exception& error) {
        std::cerr << "velto-host: " << error.what() << "\n";
        return failure_exit_code;
    }
}
