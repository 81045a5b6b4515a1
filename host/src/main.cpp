// velto-host: a program that hosts Python inside a runtime, as an application built on the
// runtime does. It loads the runtime, opens the project, then runs a Python script in lead
// mode (the script attaches with velto.Project.attach()) and exits with the script's exit code.
//
//     velto-host [--runtime FOLDER] PROJECT SCRIPT.py [ARGS...]
//
// This is the host library; the program velto-host (python_loader.cpp) loads the shared
// library of its environment's interpreter first, then this library, and calls its entry.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/embed.h>
#include <velto_gateway/Error.h>
#include <veltoifc/iVelto.h>

namespace py = pybind11;

namespace {

constexpr int usage_exit_code = 2;
constexpr int failure_exit_code = 1;

struct HostArguments {
    std::optional<std::string> runtime_dir;
    std::string project;
    // The script's path and its arguments: sys.argv of the script.
    std::vector<const char*> script_argv;
};

std::optional<HostArguments> parse_arguments(int argc, char** argv) {
    HostArguments arguments;
    int next = 1;
    if (next + 1 < argc && std::string(argv[next]) == "--runtime") {
        arguments.runtime_dir = argv[next + 1];
        next += 2;
    }
    if (argc - next < 2) {
        return std::nullopt;
    }
    arguments.project = argv[next];
    arguments.script_argv.assign(argv + next + 1, argv + argc);
    return arguments;
}

// The project the runtime holds while the script runs; closed when the host is done with it.
class RuntimeProject {
public:
    RuntimeProject(const std::string& runtime_dir, const std::wstring& command) {
        m_velto = veltoifc_2_21::createUnicodeInterface(true, runtime_dir.c_str());
        if (!m_velto) {
            throw velto_gateway::Error(velto_gateway::ErrorKind::Runtime,
                                       "No usable Velto runtime in " + runtime_dir);
        }
        if (m_velto->ProjectOpen(command.c_str(), &m_handle) != 1) {
            throw std::runtime_error("The runtime did not open the project: " +
                                     std::string(last_error().what()));
        }
    }
    RuntimeProject(const RuntimeProject&) = delete;
    RuntimeProject& operator=(const RuntimeProject&) = delete;
    ~RuntimeProject() {
        if (m_velto->ProjectClose(m_handle, 0) != 1) {
            std::cerr << "velto-host: could not close the project: " << last_error().what() << "\n";
        }
    }

private:
    // The runtime's last failure, in the form the module reports it to Python.
    velto_gateway::Error last_error() const {
        std::wstring message(veltoifc_2_21::ErrorBufSize, L'\0');
        int code = 0;
        m_velto->APILastError(&code, message.data(), veltoifc_2_21::ErrorBufSize);
        message.resize(std::min(message.find(L'\0'), message.size()));
        return velto_gateway::Error(code, py::str(py::cast(message)).cast<std::string>());
    }

    std::shared_ptr<veltoifc_2_21::iVeltoW> m_velto;
    int m_handle = 0;
};

// The exit code that SystemExit asks for, as the interpreter's own main gives it: None is 0, an
// int is taken as a C long cut to an int (-1 when it does not fit a long), anything else is
// printed to sys.stderr and gives 1.
int system_exit_code(const py::error_already_set& exit) {
    const py::object code = exit.value().attr("code");
    if (code.is_none()) {
        return 0;
    }
    if (PyLong_Check(code.ptr())) {
        const long value = PyLong_AsLong(code.ptr());
        if (value == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
        }
        return static_cast<int>(value);
    }
    try {
        py::print(code, py::arg("file") = py::module_::import("sys").attr("stderr"));
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("printing the exit value of the script");
    }
    return failure_exit_code;
}

// The traceback from the script's own first frame on: the frames of runpy, which runs the
// script, say nothing to its author.
py::object script_traceback(py::object trace) {
    const py::object runner_file = py::module_::import("runpy").attr("__file__");
    while (!trace.is_none()) {
        const py::object file = trace.attr("tb_frame").attr("f_code").attr("co_filename");
        if (!file.equal(runner_file) && !file.equal(py::str("<frozen runpy>"))) {
            break;
        }
        trace = trace.attr("tb_next");
    }
    return trace;
}

int run_script(const char* script) {
    try {
        py::module_::import("runpy").attr("run_path")(script, py::arg("run_name") = "__main__");
        return 0;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_SystemExit)) {
            return system_exit_code(error);
        }
        py::object trace = script_traceback(error.trace());
        py::object value = error.value();
        py::object type = error.type();
        PyErr_Restore(type.release().ptr(), value.release().ptr(),
                      trace.is_none() ? nullptr : trace.release().ptr());
        PyErr_Print();
        return failure_exit_code;
    }
}

// What the interpreter does at its end, done before the project closes so that the script
// still has it: its non-daemon threads are joined, then its atexit handlers run (the
// interpreter's own shutdown later finds nothing left of either).
void finish_script() {
    for (const auto& [module, function] :
         {std::pair{"threading", "_shutdown"}, std::pair{"atexit", "_run_exitfuncs"}}) {
        try {
            py::module_::import(module).attr(function)();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(
                (std::string("the end of the script (") + module + ")").c_str());
        }
    }
}

// Frees what the script left behind while the project is still open: its project object holds
// runtime handles, and one it kept alive (in a module, say) is closed.
void release_script_objects() {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"last_type", "last_value", "last_traceback"}) {
        if (py::hasattr(sys, name)) {
            sys.attr(name) = py::none();
        }
    }
    py::module_::import("gc").attr("collect")();
    if (!sys.attr("modules").contains("veltopy")) {
        return;
    }
    const py::object connection_class = py::module_::import("veltopy").attr("VeltoAPI");
    try {
        const py::object project = connection_class.attr("get_current_velto_api")();
        if (py::hasattr(project, "close")) {
            project.attr("close")();
        }
    } catch (py::error_already_set& error) {
        // Before any connection there is no project to ask for (TypeError); anything else the
        // closing raised is shown.
        if (!error.matches(PyExc_TypeError)) {
            error.restore();
            PyErr_Print();
        }
    }
}

// Whether the script can be read; if not, says so in one line, as python does, before anything
// is loaded or opened.
bool script_opens(const char* script) {
    if (std::FILE* file = std::fopen(script, "rb")) {
        std::fclose(file);
        return true;
    }
    const int error = errno;
    std::error_code failed;
    const std::filesystem::path path = std::filesystem::absolute(script, failed);
    std::cerr << "velto-host: can't open file '" << (failed ? script : path.string())
              << "': [Errno " << error << "] " << std::strerror(error) << "\n";
    return false;
}

int host(const HostArguments& arguments, const char* python_executable) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    // The interpreter is the environment's python: sys.executable is it (so that programs the
    // script starts with it run there too), and sys.prefix the environment found from it.
    PyConfig_SetBytesString(&config, &config.executable, python_executable);
    PyConfig_SetBytesString(&config, &config.program_name, python_executable);
    py::scoped_interpreter interpreter(&config, static_cast<int>(arguments.script_argv.size()),
                                       arguments.script_argv.data(), true);
    try {
        const std::string runtime_dir = arguments.runtime_dir.value_or(
            py::module_::import("veltopy_reference").attr("runtime_dir")().cast<std::string>());
        const std::filesystem::path project = std::filesystem::absolute(arguments.project);
        if (project.string().find('"') != std::string::npos) {
            throw std::runtime_error(
                "the project path holds a double quote, which the "
                "runtime's command line cannot carry: " +
                project.string());
        }
        // Quoted, so that a path with blanks stays one word of the command line.
        const auto command = py::str("\"" + project.string() + "\"").cast<std::wstring>();
        RuntimeProject opened(runtime_dir, command);
        const int exit_code = run_script(arguments.script_argv.front());
        finish_script();
        release_script_objects();
        return exit_code;
    } catch (py::error_already_set& error) {
        error.restore();
        PyErr_Print();
        return failure_exit_code;
    } catch (const std::exception& error) {
        std::cerr << "velto-host: " << error.what() << "\n";
        return failure_exit_code;
    }
}

constexpr const char* usage_text =
    "usage: velto-host [--runtime FOLDER] PROJECT SCRIPT.py [ARGS...]\n";

constexpr const char* help_text =
    "\n"
    "Runs SCRIPT.py inside the Velto runtime with PROJECT open, as a program built on the\n"
    "runtime runs Python: the script takes the open project with velto.Project.attach()\n"
    "and sees ARGS as sys.argv[1:]. It runs with the interpreter, packages and sys.prefix of\n"
    "the environment velto-host is installed in. The exit code is the script's (1 when it\n"
    "raises, or when the project cannot be opened; 2 for a command line not understood).\n"
    "\n"
    "options:\n"
    "  -h, --help        show this help and exit\n"
    "  --runtime FOLDER  the folder of the runtime library (default: the reference runtime\n"
    "                    installed with veltopy)\n";

}  // namespace

extern "C" __attribute__((visibility("default"))) int velto_host_main(
    int argc, char** argv, const char* python_executable) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << usage_text << help_text;
        return 0;
    }
    const std::optional<HostArguments> arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::cerr << usage_text << "velto-host --help says more\n";
        return usage_exit_code;
    }
    if (!script_opens(arguments->script_argv.front())) {
        return usage_exit_code;
    }
    try {
        return host(*arguments, python_executable);
    } catch (const std::exception& error) {
        std::cerr << "velto-host: " << error.what() << "\n";
        return failure_exit_code;
    }
}
