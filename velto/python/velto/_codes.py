"""The runtime's numbers that the project layer reads, by the names it uses for them: node
types, storage types, argument-type bits and the attribute numbers of model nodes. The values
are the module's own (``veltopy.codes``), never copies; typed as plain ints, as the module's
records hold them."""

from __future__ import annotations

from typing import Final

from veltopy.codes import (
    ARGUMENT_OPTIONAL,
    ARGUMENT_STORAGE_MASK,
    Attribute,
    ErrorCode,
    IdentifierType,
    NodeType,
    StorageType,
)

__all__ = [
    "ARGUMENT_OPTIONAL", "ARGUMENT_STORAGE_MASK", "ATTRIBUTE_ARGUMENTS",
    "ATTRIBUTE_CALENDAR_BEGIN", "ATTRIBUTE_COMMENT", "ATTRIBUTE_DEFAULT", "ATTRIBUTE_DOMAIN",
    "ATTRIBUTE_ELEMENT_RANGE", "ATTRIBUTE_INDEX_RANGE", "ATTRIBUTE_SUBSET_OF", "ATTRIBUTE_TEXT",
    "DATA_NODE_TYPES",
    "ERROR_NO_SUCH_ATTRIBUTE", "NAMED_NODE_TYPES", "NODE_ELEMENT_PARAMETER", "NODE_INDEX",
    "NODE_PARAMETER", "NODE_PROCEDURE", "NODE_SET", "NODE_STRING_PARAMETER", "NODE_VARIABLE",
    "STORAGE_BINARY", "STORAGE_DOUBLE", "STORAGE_INT", "STORAGE_STRING", "TYPE_SUBSET",
]

NODE_SET: Final[int] = NodeType.SET
NODE_INDEX: Final[int] = NodeType.INDEX
NODE_PARAMETER: Final[int] = NodeType.PARAMETER
NODE_ELEMENT_PARAMETER: Final[int] = NodeType.ELEMENT_PARAMETER
NODE_STRING_PARAMETER: Final[int] = NodeType.STRING_PARAMETER
NODE_VARIABLE: Final[int] = NodeType.VARIABLE
NODE_PROCEDURE: Final[int] = NodeType.PROCEDURE

DATA_NODE_TYPES = frozenset({NODE_SET, NODE_INDEX, NODE_PARAMETER, NODE_ELEMENT_PARAMETER,
                             NODE_STRING_PARAMETER, NODE_VARIABLE})
NAMED_NODE_TYPES = DATA_NODE_TYPES | {NODE_PROCEDURE}

TYPE_SUBSET: Final[int] = IdentifierType.SUBSET

STORAGE_DOUBLE: Final[int] = StorageType.DOUBLE
STORAGE_INT: Final[int] = StorageType.INT
STORAGE_BINARY: Final[int] = StorageType.BINARY
STORAGE_STRING: Final[int] = StorageType.STRING

ATTRIBUTE_COMMENT: Final[int] = Attribute.COMMENT
ATTRIBUTE_TEXT: Final[int] = Attribute.TEXT
ATTRIBUTE_SUBSET_OF: Final[int] = Attribute.SUBSET_OF
ATTRIBUTE_CALENDAR_BEGIN: Final[int] = Attribute.BEGIN
ATTRIBUTE_DOMAIN: Final[int] = Attribute.INDEX_DOMAIN
ATTRIBUTE_DEFAULT: Final[int] = Attribute.DEFAULT
ATTRIBUTE_ELEMENT_RANGE: Final[int] = Attribute.ELEMENT_RANGE
ATTRIBUTE_ARGUMENTS: Final[int] = Attribute.ARGUMENTS
ATTRIBUTE_INDEX_RANGE: Final[int] = Attribute.RANGE

ERROR_NO_SUCH_ATTRIBUTE: Final[int] = ErrorCode.UNKNOWN_ATTRIBUTE
