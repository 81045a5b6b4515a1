// Every value here is the C++ enumerator itself, so Python cannot hold a copy that drifts; the
// names are the Python spellings of the C++ ones.
#include "velto_api_py/codes.h"

#include <pybind11/native_enum.h>
#include <veltoifc/VeltoCodes.h>

namespace py = pybind11;

namespace {

// Registers ErrorCode so that C++ values of this type convert to Python members and back. As an
// IntEnum, a member equals the plain int of the same value, so a code held as a number can be
// compared with it directly. The chain has to end in finalize(): that call creates the Python
// class and places it in the submodule.
void add_error_codes(py::module_& codes) {
    using namespace velto_codes;
    py::native_enum<ErrorCode>(codes, "ErrorCode", "enum.IntEnum",
                               "The runtime's error codes, as VeltoRuntimeError.code holds them.")
        .value("BAD_ARGUMENT", BadArgument)
        .value("PROJECT_FILE_MISSING", ProjectFileMissing)
        .value("PROJECT_FILE_INVALID_JSON", ProjectFileInvalidJson)
        .value("PROJECT_MODEL_INVALID", ProjectModelInvalid)
        .value("PROCEDURE_PARSE_ERROR", ProcedureParseError)
        .value("UNKNOWN_OPTION", UnknownOption)
        .value("PROJECT_STATE_ERROR", ProjectStateError)
        .value("UNKNOWN_HANDLE", UnknownHandle)
        .value("UNKNOWN_IDENTIFIER", UnknownIdentifier)
        .value("WRONG_IDENTIFIER_KIND", WrongIdentifierKind)
        .value("WRONG_DIMENSION", WrongDimension)
        .value("OUTSIDE_DOMAIN", OutsideDomain)
        .value("INVALID_VALUE", InvalidValue)
        .value("NO_MORE_VALUES", NoMoreValues)
        .value("UNKNOWN_ELEMENT", UnknownElement)
        .value("ELEMENT_NOT_IN_SUPERSET", ElementNotInSuperset)
        .value("UNKNOWN_PROCEDURE", UnknownProcedure)
        .value("PROCEDURE_FAILED", ProcedureFailed)
        .value("UNKNOWN_NODE", UnknownNode)
        .value("UNKNOWN_ATTRIBUTE", UnknownAttribute)
        .value("READ_ONLY_ATTRIBUTE", ReadOnlyAttribute)
        .value("UNKNOWN_TYPE", UnknownType)
        .value("NOT_SUPPORTED", NotSupported)
        .value("OUT_OF_MEMORY", OutOfMemory)
        .value("INTERNAL_ERROR", InternalError)
        .finalize();
}

// Node types and identifier types stay separate enums although they share Python names:
// NodeType.ELEMENT_PARAMETER is ElementParameterNode, while IdentifierType.ELEMENT_PARAMETER is
// ElementParameter. Nothing here makes their numbers agree, and IntEnum members compare by number,
// so a me_type has to be looked up in NodeType and a velto_type in IdentifierType.
void add_types(py::module_& codes) {
    using namespace velto_codes;
    py::native_enum<NodeType>(codes, "NodeType", "enum.IntEnum",
                              "Model-editor node types, as identifier_info.me_type holds them.")
        .value("SET", SetNode)
        .value("INDEX", IndexNode)
        .value("PARAMETER", ParameterNode)
        .value("ELEMENT_PARAMETER", ElementParameterNode)
        .value("STRING_PARAMETER", StringParameterNode)
        .value("VARIABLE", VariableNode)
        .value("PROCEDURE", ProcedureNode)
        .value("ROOT", RootNode)
        .value("SECTION", SectionNode)
        .finalize();
    py::native_enum<IdentifierType>(codes, "IdentifierType", "enum.IntEnum",
                                    "Identifier types, as identifier_info.velto_type holds them.")
        .value("ROOT_SET", RootSet)
        .value("SUBSET", Subset)
        .value("NUMERIC_PARAMETER", NumericParameter)
        .value("ELEMENT_PARAMETER", ElementParameter)
        .value("STRING_PARAMETER", StringParameter)
        .value("VARIABLE", Variable)
        .value("INDEX", Index)
        .finalize();
    // identifier_info keeps the storage type as a plain int, which value_accessor.cpp casts back
    // to VeltoStorageType. With an IntEnum, Python can compare that int with a member without any
    // cast.
    py::native_enum<VeltoStorageType>(
        codes, "StorageType", "enum.IntEnum",
        "How an identifier's values are stored, as identifier_info.storage_type holds it.")
        .value("HANDLE", VeltoStorageType::Handle)
        .value("DOUBLE", VeltoStorageType::Double)
        .value("INT", VeltoStorageType::Int)
        .value("BINARY", VeltoStorageType::Binary)
        .value("STRING", VeltoStorageType::String)
        .finalize();
}

// The using-directive for the nested attribute namespace is confined to this function, so short
// names such as Text, Default and Range do not become visible in the functions that register the
// other enums.
void add_attributes(py::module_& codes) {
    using namespace velto_codes::attribute;
    py::native_enum<Attribute>(codes, "Attribute", "enum.IntEnum",
                               "Attribute numbers of model-editor nodes (VeltoAPI.get_attribute).")
        .value("COMMENT", Comment)
        .value("TEXT", Text)
        .value("INDEX_LIST", IndexList)
        .value("SUBSET_OF", SubsetOf)
        .value("BEGIN", Begin)
        .value("END", End)
        .value("UNIT", Unit)
        .value("INDEX_DOMAIN", IndexDomain)
        .value("STORAGE_KIND", StorageKind)
        .value("DEFAULT", Default)
        .value("ELEMENT_RANGE", ElementRange)
        .value("ARGUMENTS", Arguments)
        .value("BODY", Body)
        .value("RANGE", Range)
        .finalize();
}

}  // namespace

void register_codes(py::module_& module) {
    py::module_ codes = module.def_submodule(
        "codes", "The runtime's numeric codes, the same values the module's C++ uses.");
    // The submodule is passed as the scope, so the classes become attributes of codes and not of
    // the top-level module. The three calls do not depend on each other's results.
    add_error_codes(codes);
    add_types(codes);
    add_attributes(codes);
    // These four values belong to no enum and are set on the submodule itself. Each is converted
    // to a Python object once, at import, so rebinding the name in Python does not change the
    // constant that the C++ code uses.
    codes.attr("ARGUMENT_STORAGE_MASK") = velto_codes::ArgumentStorageMask;
    codes.attr("ARGUMENT_OPTIONAL") = velto_codes::ArgumentOptionalFlag;
    codes.attr("DATA_HANDLE_FLAGS") = velto_codes::DataHandleFlags;
    codes.attr("INDEX_RESTRICTION_FLAG") = velto_codes::IndexRestrictionFlag;
    // Importable by its dotted name, as a package's submodule would be.
    py::module_::import("sys").attr("modules")["veltopy.codes"] = codes;
}
