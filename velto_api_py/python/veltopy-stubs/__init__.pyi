"""Drive a Velto modelling project from Python."""

import datetime as _datetime
from collections.abc import ItemsView, Iterable, Iterator, KeysView, ValuesView
from typing import Any, Union, overload

from . import codes as codes

__version__: str

# What addresses a calendar element besides its name: a date or datetime (pandas' Timestamp is
# one), or a numpy.datetime64 (typed loosely: numpy is no dependency).
_Moment = Union[_datetime.date, Any]

class VeltoRuntimeError(RuntimeError):
    """A failure of the Velto runtime or a refusal of the module.

    ``code`` is the runtime's error code (0 for a check of the module's own) and ``message``
    the text; ``str()`` is "Error code: N, message: ..." for a runtime failure.
    """

    code: int
    message: str

class ConnectionClosedError(VeltoRuntimeError):
    """The VeltoAPI connection is closed, or was closed while the call ran."""

class NestedCallError(VeltoRuntimeError):
    """A call on a connection made from Python code that another of its calls runs."""

class RefusedValueError(VeltoRuntimeError, ValueError):
    """A value, key, column, tuple or argument that the model cannot take."""

class OutOfRangeError(RefusedValueError, OverflowError):
    """A number beyond what its target can hold: a refused value and an OverflowError."""

class UnknownIdentifierError(VeltoRuntimeError):
    """No identifier, set or procedure of that name in the model."""

class UnknownElementError(VeltoRuntimeError, IndexError):
    """An element name, number or date that the set does not hold."""

class PutBackError(VeltoRuntimeError):
    """A refused write could not be put back; the refusal is ``__cause__``."""

class int_vector:
    """A list of element numbers (a tuple of one identifier), passed without copying."""

    @overload
    def __init__(self) -> None: ...
    @overload
    def __init__(self, other: int_vector) -> None: ...
    @overload
    def __init__(self, iterable: Iterable[int]) -> None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    @overload
    def __getitem__(self, index: int) -> int: ...
    @overload
    def __getitem__(self, index: slice) -> int_vector: ...
    @overload
    def __setitem__(self, index: int, value: int) -> None: ...
    @overload
    def __setitem__(self, index: slice, value: int_vector) -> None: ...
    @overload
    def __delitem__(self, index: int) -> None: ...
    @overload
    def __delitem__(self, index: slice) -> None: ...
    def __iter__(self) -> Iterator[int]: ...
    def __contains__(self, value: int) -> bool: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def append(self, value: int) -> None: ...
    @overload
    def extend(self, other: int_vector) -> None: ...
    @overload
    def extend(self, iterable: Iterable[int]) -> None: ...
    def insert(self, index: int, value: int) -> None: ...
    @overload
    def pop(self) -> int: ...
    @overload
    def pop(self, index: int) -> int: ...
    def clear(self) -> None: ...
    def count(self, value: int) -> int: ...
    def remove(self, value: int) -> None: ...

class set_mappings:
    """Set name to `mappings`: a dict-like map bound by reference."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __getitem__(self, key: str) -> mappings: ...
    def __setitem__(self, key: str, value: mappings) -> None: ...
    def __delitem__(self, key: str) -> None: ...
    def __contains__(self, key: object) -> bool: ...
    def keys(self) -> KeysView[str]: ...
    def values(self) -> ValuesView[mappings]: ...
    def items(self) -> ItemsView[str, mappings]: ...

class all_model_identifiers_map:
    """Node name to `identifier_info`: the type of a connection's identifier registry."""

    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def __getitem__(self, key: str) -> identifier_info: ...
    def __setitem__(self, key: str, value: identifier_info) -> None: ...
    def __delitem__(self, key: str) -> None: ...
    def __contains__(self, key: object) -> bool: ...
    def keys(self) -> KeysView[str]: ...
    def values(self) -> ValuesView[identifier_info]: ...
    def items(self) -> ItemsView[str, identifier_info]: ...

class identifier_info:
    """Registry record of one model node (a read-only copy)."""

    @property
    def me_handle(self) -> int: ...
    @property
    def me_type(self) -> int: ...
    @property
    def data_handle(self) -> int: ...
    @property
    def velto_type(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def storage_type(self) -> int: ...
    @property
    def procedure_handle(self) -> int: ...
    @property
    def procedure_args_types(self) -> int_vector: ...

class mappings:
    """Two-way table between the element names and element numbers of one set."""

    def __init__(self) -> None: ...
    def add(self, element_number: int, name: str, /) -> None: ...
    def get_element(self, name: str, /) -> int: ...
    def get_name(self, element_number: int, /) -> str: ...
    def to_string(self) -> str: ...

class value_accessor:
    """One identifier's single values by element names; NotImplemented where it cannot answer
    by itself."""

    def get(self, key: object) -> object:
        """The value at key (a name, a tuple of names, () for a scalar), or NotImplemented."""
    def set(self, key: object, value: object) -> object:
        """Stores value at key as add_value with update does; None, or NotImplemented."""
    def number(self, value: object) -> int | float:
        """The number value (int or float) as the identifier stores it, by the one rule for
        numbers; a value that does not fit raises the refusal naming why."""

class VeltoAPI:
    """Connection to a Velto project: model walk, handles, values, sets, procedures and attributes."""

    def __init__(
        self, runtime_dir: str, project_command: str, project: object, with_index_restriction: bool
    ) -> None:
        """Loads the runtime from runtime_dir and opens the project given by its command line.

        With an empty runtime_dir, attaches to the runtime that already runs in this process
        and has the project open (lead mode). project is the Python object standing for the
        project (weakly referenced when it can be, or None).
        """
    def add_attribute(self, node: int, text: str, attribute: int) -> None:
        """Sets an attribute of a model-editor node."""
    def get_attribute(self, node: int, attribute: int) -> str:
        """The text of an attribute of a model-editor node."""
    def create_procedure(self, name: str) -> tuple[int, int_vector]:
        """Creates a procedure handle; returns it with one argument-type word per argument."""
    def run_procedure(self, name: str, /, **kwargs: Any) -> int:
        """Runs a procedure and returns its result.

        Keyword arguments named as the procedure's arguments are bound by name, others by their
        order; the name is positional, so an argument may be called ``name``.
        """
    def create_identifier(self, name: str) -> int:
        """Creates a data handle of an identifier (counted until deleted)."""
    def data_version(self, name: str) -> int:
        """The data version of an identifier, which grows with every change of its data."""
    def get_value(self, name: str, tuple: int_vector) -> str | float | int:
        """The value at a tuple of element numbers (the declared default when none is stored)."""
    def add_value(
        self, name: str, tuple: int_vector, value: str | float | int, options: dict[str, bool]
    ) -> None:
        """Stores one value; without options['update'] the identifier then holds it alone."""
    def get_set_values(self, name: str) -> list[str]:
        """The element names of a set, in the set's order."""
    def add_set_values(
        self, name: str, elements: list[str], options: dict[Any, Any] = ...
    ) -> int_vector:
        """Makes a set hold exactly the given elements (with options['update'], adds those it
        lacks); returns their element numbers."""
    def add_set_elements(self, name: str, elements: list[str]) -> int_vector:
        """Adds the elements a set lacks at its end; returns the number of every name given."""
    def remove_set_elements(self, name: str, elements: list[str]) -> None:
        """Takes the named members out of a set, and so out of its subsets."""
    def get_setelement_names(self, set_name: str, numbers: int_vector) -> list[str]:
        """The names of element numbers of a set, in their order."""
    def get_values(self, name: str) -> dict[Any, Any]:
        """All non-default values of an identifier as a dict keyed by element names."""
    def get_values_dataframe_arrow(
        self, name: str, column_mapping: list[str], categorical: bool | None = None
    ) -> Any:
        """All non-default values of an identifier as a pyarrow table."""
    def get_values_record_batches(self, name: str, categorical: bool | None = None) -> Any:
        """The non-default values of an identifier as a pyarrow RecordBatchReader, read from the
        runtime batch by batch."""
    @property
    def categorical_reads(self) -> bool:
        """Whether table reads give dictionary-encoded index columns when their categorical
        argument is not given (False when the connection opens)."""
    @categorical_reads.setter
    def categorical_reads(self, value: bool) -> None: ...
    def add_values_dataframe_arrow(
        self, name: str, table: object, options: dict[Any, Any]
    ) -> None:
        """Writes every value column of a pyarrow table that has a column named name; a
        RecordBatchReader or any object with ``__arrow_c_stream__`` is written batch by batch
        as one write (a refusal in any batch changes nothing)."""
    def multi_add_values_dataframe_arrow(self, table: object, options: dict[Any, Any]) -> None:
        """Writes every value column of a pyarrow table (or stream, as
        add_values_dataframe_arrow) into its identifier."""
    def add_values(self, name: str, data: dict[Any, Any], options: dict[Any, Any]) -> None:
        """Writes a dict in the form get_values returns into an identifier."""
    def identifier_empty(self, identifier_handle: int) -> None:
        """Removes every value of the identifier behind a handle."""
    def get_identifier_size(self, identifier_handle: int) -> int:
        """The runtime's count: stored values of an identifier, elements of a set."""
    def value_accessor(
        self, name: str, index_sets: list[str], range_set: str = ...
    ) -> value_accessor:
        """An accessor of the identifier's single values by element names."""
    def get_identifier_cardinality(self, identifier_handle: int) -> int:
        """The number of indices of the identifier behind a handle."""
    def get_exposed_identifiers(self, set_name: str) -> list[str]:
        """The element names of a set, read through a handle of its own."""
    def walk_model(self, root: int) -> None:
        """Records every node of the model tree below root (0: every root) by name."""
    def get_identifier_info(self, name: str) -> identifier_info:
        """The registry record of a node, completed with its handle on first use."""
    def get_all_model_identifiers(self) -> all_model_identifiers_map:
        """A copy of the registry: every node the model walk recorded, by name."""
    @overload
    def get_setelement_number(self, set_name: str, name: str | _Moment) -> int:
        """The element number of a name in a set, creating none (UnknownElementError if absent);
        a calendar takes a moment too (a date, a datetime, converted to UTC when aware, a
        numpy.datetime64, or an ISO text)."""
    @overload
    def get_setelement_number(self, set_handle: int, name: str) -> int:
        """The element number of a name in the set behind a data handle, creating none."""
    def get_setelement_numbers(self, set_name: str, names: Iterable[str | _Moment]) -> list[int]:
        """The element numbers of names (or, in a calendar, moments) in a set, in their order,
        creating none."""
    def journal_begin(self) -> None:
        """Opens a scope over the writing calls that follow; raises if one is open."""
    def journal_commit(self) -> None:
        """Closes the journal scope, keeping every change made in it."""
    def journal_rollback(self) -> None:
        """Puts back everything written since journal_begin and closes the scope."""
    @staticmethod
    def get_current_velto_api() -> object:
        """The project object of the newest connection while it lives, else None."""
    def close(self) -> None:
        """Deletes the connection's handles and closes its project; idempotent."""
