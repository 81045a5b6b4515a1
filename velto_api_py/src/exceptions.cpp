// One Python class per kind of velto_gateway::Error. Each derives from the type the module
// raised before it had classes of its own (RuntimeError, and IndexError or ValueError where
// that was the type), so handlers written against those keep working.
#include "velto_api_py/exceptions.h"

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "velto_gateway/Error.h"

namespace py = pybind11;
using velto_gateway::Error;
using velto_gateway::ErrorKind;

namespace {

struct ClassSpec {
    ErrorKind kind;
    const char* name;
    PyObject* extra_base;  // a second built-in base, or null
    const char* doc;
    std::size_t parent = 0;  // the class of class_specs it derives from
};

// The first, Runtime, is the base of all the others; a kind without a class of its own (one
// added later) is raised as the base.
const std::array<ClassSpec, 8> class_specs{{
    {ErrorKind::Runtime, "VeltoRuntimeError", nullptr,
     "A failure of the Velto runtime or a refusal of the module. ``code`` is the runtime's "
     "error code (0 for a check of the module's own) and ``message`` the text without the "
     "\"Error code: N, message: \" form that str() shows for runtime failures."},
    {ErrorKind::Closed, "ConnectionClosedError", nullptr,
     "The VeltoAPI connection is closed, or was closed while the call ran."},
    {ErrorKind::NestedCall, "NestedCallError", nullptr,
     "A call on a connection made from Python code that another of its calls runs."},
    {ErrorKind::RefusedValue, "RefusedValueError", PyExc_ValueError,
     "A value, key, column, tuple or argument that the model cannot take; nothing was "
     "written."},
    {ErrorKind::UnknownIdentifier, "UnknownIdentifierError", nullptr,
     "No identifier, set or procedure of that name in the model."},
    {ErrorKind::UnknownElement, "UnknownElementError", PyExc_IndexError,
     "An element name, number or date that the set does not hold."},
    {ErrorKind::PutBackFailed, "PutBackError", nullptr,
     "A refused write could not be put back: the data named may be incomplete. The refusal "
     "that started the put-back is the exception's __cause__."},
    {ErrorKind::OutOfRange, "OutOfRangeError", PyExc_OverflowError,
     "A number beyond what its target can hold (the identifier's storage, a double, a 64-bit "
     "integer): a refused value that is an OverflowError too.",
     3},
}};

// The registered classes, in the order of class_specs; they live as long as the process, as
// the module does.
std::array<PyObject*, class_specs.size()> classes{};

PyObject* class_of(ErrorKind kind) {
    for (std::size_t i = 0; i < class_specs.size(); ++i) {
        if (class_specs[i].kind == kind) {
            return classes[i];
        }
    }
    return classes[0];
}

// UTF-8 that cannot be decoded is shown with replacement characters rather than lost.
py::str decoded(const std::string& text) {
    PyObject* decoded_text =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (decoded_text == nullptr) {
        throw py::error_already_set();  // out of memory
    }
    return py::reinterpret_steal<py::str>(decoded_text);
}

// The exception a signal handler raised during a call (KeyboardInterrupt for Ctrl-C), kept
// from the check that ran the handler until the call has unwound and it is raised.
struct PendingInterrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
PendingInterrupt pending_interrupt;

}  // namespace

bool python_interrupt_pending() {
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        Py_XDECREF(pending_interrupt.type);
        Py_XDECREF(pending_interrupt.value);
        Py_XDECREF(pending_interrupt.traceback);
        PyErr_Fetch(&pending_interrupt.type, &pending_interrupt.value,
                    &pending_interrupt.traceback);
    }
    PyGILState_Release(state);
    return raised;
}

namespace {

// The handler's own exception; KeyboardInterrupt when none is kept.
void raise_interrupt() {
    if (pending_interrupt.type == nullptr) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return;
    }
    PyErr_Restore(std::exchange(pending_interrupt.type, nullptr),
                  std::exchange(pending_interrupt.value, nullptr),
                  std::exchange(pending_interrupt.traceback, nullptr));
}

void raise(const Error& error) {
    if (error.kind() == ErrorKind::Interrupted) {
        raise_interrupt();
        return;
    }
    PyObject* cls = class_of(error.kind());
    py::object instance =
        py::reinterpret_steal<py::object>(PyObject_CallOneArg(cls, decoded(error.what()).ptr()));
    if (!instance) {
        throw py::error_already_set();
    }
    instance.attr("code") = error.code();
    instance.attr("message") = decoded(error.message());
    if (error.cause()) {
        const py::object cause = python_exception(error.cause());
        PyException_SetCause(instance.ptr(), cause.inc_ref().ptr());  // steals
        PyException_SetContext(instance.ptr(), cause.inc_ref().ptr());
    }
    PyErr_SetObject(cls, instance.ptr());
}

}  // namespace

py::object python_exception(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    const py::error_already_set fetched;
    return fetched.value();
}

py::str decoded_utf8(std::string_view bytes, const std::string& subject) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), size, "strict");
    if (text != nullptr) {
        return py::reinterpret_steal<py::str>(text);
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        throw py::error_already_set();  // out of memory
    }
    const py::error_already_set failed;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyUnicodeDecodeError_GetStart(failed.value().ptr(), &start);
    PyUnicodeDecodeError_GetEnd(failed.value().ptr(), &end);
    const std::string reason = py::str(failed.value().attr("reason")).cast<std::string>() + " in " +
                               subject + ": give it as UTF-8";
    PyObject* error =
        PyUnicodeDecodeError_Create("utf-8", bytes.data(), size, start, end, reason.c_str());
    if (error == nullptr) {
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_UnicodeDecodeError, error);
    Py_DECREF(error);
    throw py::error_already_set();
}

void register_exceptions(py::module_& module) {
    // Made in Python, an error reads like one of the module's own checks: code 0 and its text
    // as the message. The translator sets both after construction.
    const py::cpp_function init(
        [](py::handle self, const py::args& args) {
            self.attr("code") = 0;
            self.attr("message") = args.size() == 1 && py::isinstance<py::str>(args[0])
                                       ? py::str(args[0])
                                       : py::str("");
        },
        py::name("init"));  // pybind11 takes "__init__" for a constructor of its own classes
    const py::object init_method =
        py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
    if (!init_method) {
        throw py::error_already_set();
    }
    for (std::size_t i = 0; i < class_specs.size(); ++i) {
        const ClassSpec& spec = class_specs[i];
        const py::handle base(i == 0 ? PyExc_RuntimeError : classes[spec.parent]);
        const py::tuple bases = spec.extra_base == nullptr
                                    ? py::tuple(py::make_tuple(base))
                                    : py::tuple(py::make_tuple(base, py::handle(spec.extra_base)));
        py::dict namespace_;
        namespace_["code"] = 0;
        namespace_["message"] = "";
        if (i == 0) {
            namespace_["__init__"] = init_method;
        }
        const std::string qualified = std::string("veltopy.") + spec.name;
        PyObject* cls =
            PyErr_NewExceptionWithDoc(qualified.c_str(), spec.doc, bases.ptr(), namespace_.ptr());
        if (cls == nullptr) {
            throw py::error_already_set();
        }
        classes[i] = cls;  // one reference kept for the process
        module.add_object(spec.name, py::reinterpret_borrow<py::object>(cls));
    }
    py::register_exception_translator([](std::exception_ptr exception) {
        try {
            std::rethrow_exception(exception);
        } catch (const Error& error) {
            raise(error);
        }
    });
}
