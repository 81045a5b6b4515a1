// The translator of the module's errors, in an embedded interpreter: each kind becomes its
// class with code and message, and the exception a failed put-back was handling becomes the
// Python exception's __cause__, whatever its C++ type.
#include "velto_api_py/exceptions.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <exception>
#include <new>
#include <string>

#include "velto_gateway/Error.h"

namespace py = pybind11;
using velto_gateway::Error;
using velto_gateway::ErrorKind;

PYBIND11_EMBEDDED_MODULE(errors_under_test, module) {
    register_exceptions(module);
}

namespace {

// The Python exception that an exception becomes, as a bound function raises it.
template <class Exception>
py::object as_python(const Exception& exception) {
    return python_exception(std::make_exception_ptr(exception));
}

std::string class_name(const py::handle& object) {
    return py::type::handle_of(object).attr("__name__").cast<std::string>();
}

class Translator : public testing::Test {
protected:
    static void SetUpTestSuite() { py::module_::import("errors_under_test"); }
};

TEST_F(Translator, EveryKindBecomesItsClassWithCodeAndMessage) {
    const struct {
        ErrorKind kind;
        const char* name;
    } cases[] = {
        {ErrorKind::Runtime, "VeltoRuntimeError"},
        {ErrorKind::Closed, "ConnectionClosedError"},
        {ErrorKind::NestedCall, "NestedCallError"},
        {ErrorKind::RefusedValue, "RefusedValueError"},
        {ErrorKind::UnknownIdentifier, "UnknownIdentifierError"},
        {ErrorKind::UnknownElement, "UnknownElementError"},
        {ErrorKind::PutBackFailed, "PutBackError"},
        {ErrorKind::OutOfRange, "OutOfRangeError"},
        // A kind added later without a class of its own still arrives, as the base class.
        {static_cast<ErrorKind>(99), "VeltoRuntimeError"},
    };
    for (const auto& [kind, name] : cases) {
        const py::object error = as_python(Error(kind, "what went wrong"));
        EXPECT_EQ(class_name(error), name);
        EXPECT_EQ(py::str(error).cast<std::string>(), "what went wrong");
        EXPECT_EQ(error.attr("code").cast<int>(), 0);
        EXPECT_EQ(error.attr("message").cast<std::string>(), "what went wrong");
        EXPECT_TRUE(error.attr("__cause__").is_none());
    }
}

TEST_F(Translator, ARuntimeRefusalKeepsItsFormAndCode) {
    const py::object error = as_python(Error(-7, "no such thing"));
    EXPECT_EQ(py::str(error).cast<std::string>(), "Error code: -7, message: no such thing");
    EXPECT_EQ(error.attr("code").cast<int>(), -7);
    EXPECT_EQ(error.attr("message").cast<std::string>(), "no such thing");
    EXPECT_TRUE(PyErr_GivenExceptionMatches(error.ptr(), PyExc_RuntimeError));
}

TEST_F(Translator, AFailedPutBackChainsTheRefusalItWasHandling) {
    const Error refusal(125, "value refused");
    const py::object error = as_python(Error(ErrorKind::PutBackFailed, "Rate may be incomplete",
                                             std::make_exception_ptr(refusal)));
    EXPECT_EQ(class_name(error), "PutBackError");
    const py::object cause = error.attr("__cause__");
    ASSERT_FALSE(cause.is_none());
    EXPECT_EQ(class_name(cause), "VeltoRuntimeError");
    EXPECT_EQ(cause.attr("code").cast<int>(), 125);
    EXPECT_EQ(py::str(cause).cast<std::string>(), "Error code: 125, message: value refused");
}

TEST_F(Translator, ACauseOfAnyTypeBecomesItsPythonException) {
    PyErr_SetString(PyExc_TypeError, "not a float");
    const std::exception_ptr python_error = std::make_exception_ptr(py::error_already_set());
    const struct {
        std::exception_ptr cause;
        PyObject* type;
    } cases[] = {
        {python_error, PyExc_TypeError},
        {std::make_exception_ptr(std::bad_alloc()), PyExc_MemoryError},
        {std::make_exception_ptr(Error(ErrorKind::RefusedValue, "Key 1 is not a tuple")),
         PyExc_ValueError},
    };
    for (const auto& [cause, type] : cases) {
        const py::object error =
            as_python(Error(ErrorKind::PutBackFailed, "Rate may be incomplete", cause));
        EXPECT_TRUE(PyErr_GivenExceptionMatches(error.attr("__cause__").ptr(), type));
    }
}

TEST_F(Translator, TextThatIsNotUtf8IsShownNotLost) {
    const py::object error = as_python(Error(ErrorKind::RefusedValue, "bad \xff byte"));
    EXPECT_EQ(py::str(error).cast<std::string>(), "bad \xef\xbf\xbd byte");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const py::scoped_interpreter interpreter;
    return RUN_ALL_TESTS();
}
