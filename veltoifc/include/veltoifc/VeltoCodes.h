// The runtime's numeric codes that more than one part of the system relies on: how values are
// stored, the types of identifiers and model-editor nodes, its error codes, the flags of
// identifier handles, procedure argument words and attribute numbers. Listed once, so that the
// module, the wrapper, the reference runtime and Python (veltopy.codes) cannot drift apart.
#pragma once

// How an identifier's values are stored, as AttributeStorage reports it.
enum class VeltoStorageType : unsigned int {
    Handle = 0,
    Double = 1,
    Int = 2,
    Binary = 3,
    String = 4
};

namespace velto_codes {

// Identifier types, as AttributeType reports them.
enum IdentifierType : int {
    RootSet = 1,
    Subset = 2,
    NumericParameter = 30,
    ElementParameter = 31,
    StringParameter = 32,
    Variable = 40,
    Index = 60,
};

// Identifier types whose data are elements: the two kinds of set, and an index (its range set).
constexpr bool holds_elements(int identifier_type) {
    return identifier_type == RootSet || identifier_type == Subset || identifier_type == Index;
}

// Model-editor node types, as MeType reports them.
enum NodeType : int {
    SetNode = 1,
    IndexNode = 4,
    ParameterNode = 10,
    ElementParameterNode = 11,
    StringParameterNode = 12,
    VariableNode = 20,
    ProcedureNode = 100,
    RootNode = 200,
    SectionNode = 201,
};

// Node types that get a data handle when their registry record is completed.
constexpr bool holds_data(int node_type) {
    return node_type == SetNode || node_type == ParameterNode ||
           node_type == ElementParameterNode || node_type == StringParameterNode ||
           node_type == VariableNode;
}

// Every error code the runtime reports (docs/reference-runtime.md says when each occurs).
enum ErrorCode : int {
    BadArgument = 1,           // null pointer, negative count, capacity below 1
    ProjectFileMissing = 101,  // project file cannot be read
    ProjectFileInvalidJson = 102,
    ProjectModelInvalid = 103,  // a node, name, reference or value of the project is wrong
    ProcedureParseError = 104,
    UnknownOption = 105,        // project command line holds an option the runtime does not know
    ProjectStateError = 106,    // a project is already open, or none is open
    UnknownHandle = 120,        // identifier or set handle unknown or deleted
    UnknownIdentifier = 121,    // no identifier of that name
    WrongIdentifierKind = 122,  // operation not meaningful for this kind of identifier
    WrongDimension = 123,       // tuple missing for a non-scalar identifier
    OutsideDomain = 124,   // no value at a tuple outside the domain: reads as the storage's zero
    InvalidValue = 125,    // a value the identifier cannot hold
    NoMoreValues = 145,    // the end of an iteration, when it comes with no message
    UnknownElement = 164,  // element name, number, ordinal or date not in the set
    ElementNotInSuperset = 165,  // a subset element must first be an element of its superset
    UnknownProcedure = 170,      // procedure name or handle unknown
    ProcedureFailed = 171,       // the body failed while running
    UnknownNode = 202,           // a node whose type cannot be told; a model walk goes on past it
    UnknownAttribute = 203,      // the node has no attribute of that number
    ReadOnlyAttribute = 204,     // the attribute is derived from the model and cannot be set
    UnknownType = 205,           // no model-editor node type of that number
    NotSupported = 900,          // the operation exists but this runtime does not offer it
    OutOfMemory = 901,
    InternalError = 902,  // an unexpected failure inside the runtime
};

// Flags of IdentifierHandleCreate: the flags every data handle is made with, and the bit that
// restricts a handle to the identifier's index domain.
constexpr int DataHandleFlags = 0x48;
constexpr int IndexRestrictionFlag = 0x2000;

// A procedure argument's type word: its storage type in the low four bits, and a bit set when
// the argument may be left out.
constexpr int ArgumentStorageMask = 0x0F;
constexpr int ArgumentOptionalFlag = 0x80;

// Attribute numbers of model-editor nodes, as AttributeGet and AttributeSet take them; in a
// namespace of their own, as their short names would clash with the ones above.
namespace attribute {
enum Attribute : int {
    Comment = 1,
    Text = 2,
    IndexList = 10,     // a set's indexes
    SubsetOf = 11,      // a subset's superset
    Begin = 12,         // a calendar's first period
    End = 13,           // a calendar's last period
    Unit = 14,          // a calendar's period length
    IndexDomain = 30,   // an identifier's index domain
    StorageKind = 31,   // a parameter's storage
    Default = 32,       // a parameter's default value
    ElementRange = 33,  // an element parameter's range set
    Arguments = 40,     // a procedure's arguments
    Body = 41,          // a procedure's body
    Range = 60,         // an index's range set
};
}  // namespace attribute

}  // namespace velto_codes
