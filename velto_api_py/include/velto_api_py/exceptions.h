// The module's exception classes and the one translator that raises them.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

// Registers VeltoRuntimeError and its subclasses on the module, and the translator that turns
// a velto_gateway::Error into the class of its kind with .code and .message.
void register_exceptions(pybind11::module_& module);

// The Python exception object that an exception of any C++ type becomes when it leaves a bound
// function, by the registered translators (this module's and pybind11's own).
pybind11::object python_exception(const std::exception_ptr& exception);

// The gateway's check between two batches of a long call: runs Python's signal handlers under
// the GIL; true when one raised (KeyboardInterrupt for Ctrl-C), which is kept until the
// translator raises it for the interrupted call.
bool python_interrupt_pending();

// The text of UTF-8 bytes. Bytes that are not UTF-8 raise Python's own UnicodeDecodeError, its
// reason naming what they are (subject, e.g. "the name of column 2").
pybind11::str decoded_utf8(std::string_view bytes, const std::string& subject);
