"""The runtime's numbers that the project layer reads: node types, storage types, argument-type
bits and the attribute numbers of model nodes."""

from __future__ import annotations

NODE_SET = 1
NODE_INDEX = 4
NODE_PARAMETER = 10
NODE_ELEMENT_PARAMETER = 11
NODE_STRING_PARAMETER = 12
NODE_VARIABLE = 20
NODE_PROCEDURE = 100

DATA_NODE_TYPES = frozenset({NODE_SET, NODE_INDEX, NODE_PARAMETER, NODE_ELEMENT_PARAMETER,
                             NODE_STRING_PARAMETER, NODE_VARIABLE})
NAMED_NODE_TYPES = DATA_NODE_TYPES | {NODE_PROCEDURE}

# Identifier type of a subset (a root set is 1).
TYPE_SUBSET = 2

STORAGE_DOUBLE = 1
STORAGE_INT = 2
STORAGE_BINARY = 3
STORAGE_STRING = 4

# A procedure argument's type word: the storage in the low four bits, 0x80 when optional.
ARGUMENT_STORAGE_MASK = 0x0F
ARGUMENT_OPTIONAL = 0x80

# Attribute numbers of model nodes.
ATTRIBUTE_SUBSET_OF = 11
ATTRIBUTE_CALENDAR_BEGIN = 12
ATTRIBUTE_DOMAIN = 30
ATTRIBUTE_DEFAULT = 32
ATTRIBUTE_ELEMENT_RANGE = 33
ATTRIBUTE_ARGUMENTS = 40
ATTRIBUTE_INDEX_RANGE = 60

# The runtime's code for an attribute the node does not have.
ERROR_NO_SUCH_ATTRIBUTE = 203
