// The runtime's numeric codes that more than one part of the system relies on: how values are
// stored, the types of identifiers and model-editor nodes, the error codes callers act on, and
// the flags of identifier handles. Listed once, so that the module, the wrapper and the
// reference runtime cannot drift apart.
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
    DeclarationNode = 4,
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

// Error codes that callers tell apart from other failures.
enum ErrorCode : int {
    OutsideDomain = 124,  // no value at a tuple outside the domain: reads as the storage's zero
    InvalidValue = 125,   // a value the identifier cannot hold
    NoMoreValues = 145,   // the end of an iteration, when it comes with no message
    UnknownNode = 202,    // a node whose type cannot be told; a model walk goes on past it
};

// Flags of IdentifierHandleCreate: the flags every data handle is made with, and the bit that
// restricts a handle to the identifier's index domain.
constexpr int DataHandleFlags = 0x48;
constexpr int IndexRestrictionFlag = 0x2000;

// Codes the gateway and the engines act on.
enum EngineCode : int {
    NotAnElement = 164,     // a name, number, ordinal or date the set does not hold
    NoSuchAttribute = 203,  // the node has no attribute of that number
};
// The attribute of a declaration node that names an index's range set; a declaration whose
// attribute is not empty holds data.
constexpr int RangeAttribute = 60;
// The attribute of a procedure node that lists its argument names, separated by commas.
constexpr int ArgumentsAttribute = 40;

}  // namespace velto_codes
