// The module's exception classes and the one translator that raises them.
#pragma once

#include <pybind11/pybind11.h>

// Registers VeltoRuntimeError and its subclasses on the module, and the translator that turns
// a velto_gateway::Error into the class of its kind with .code and .message.
void register_exceptions(pybind11::module_& module);
