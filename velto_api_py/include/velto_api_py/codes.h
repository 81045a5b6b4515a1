// The runtime's codes of VeltoCodes.h, exported to Python as the submodule veltopy.codes.
#pragma once

#include <pybind11/pybind11.h>

// Adds veltopy.codes: one enum.IntEnum per group of codes (ErrorCode, NodeType,
// IdentifierType, StorageType, Attribute) and the bit masks of handle flags and procedure
// argument words as ints.
void register_codes(pybind11::module_& module);
