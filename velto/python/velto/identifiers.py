"""Identifiers, sets and procedures of a project, addressed by name.

Single values are addressed by element names (``demand["Bread", "2024-01-01"]``); whole
identifiers move as Arrow tables, pandas or polars frames and dicts through the module's
table road. The classes say what values their storage gives: :class:`NumericParameter`
(double, integer and binary storage, parameters and variables) gives numbers,
:class:`StringParameter` texts, :class:`ElementParameter` element names.
"""

from __future__ import annotations

import datetime as dt
import functools
import html
import math
import sys
from collections.abc import ItemsView, Iterable, Iterator, KeysView, Mapping, ValuesView
from typing import (
    TYPE_CHECKING,
    Any,
    Generic,
    Literal,
    NoReturn,
    Optional,
    TypeVar,
    Union,
    cast,
    overload,
)

import pyarrow as pa
import pyarrow.compute as pc
import veltopy

from . import _codes, _tables
from .errors import (
    EngineDiedError,
    ProcedureError,
    ProjectClosedError,
    RefusedValueError,
    UnknownElementError,
    UnknownIdentifierError,
    VeltoError,
    translated,
)

from ._session import ElementNumbers, Session

if TYPE_CHECKING:
    import pandas
    import polars

__all__ = ["ElementParameter", "Identifier", "Key", "Kind", "NumericParameter", "Parameter",
           "Procedure", "Set", "StoredKey", "StringParameter", "Value"]

Kind = Literal["set", "calendar", "index", "parameter", "element_parameter", "string_parameter",
               "variable"]
Value = Union[float, int, str]
KeyItem = Union[str, dt.date]
# How a value is addressed: one element per index, a tuple of them for several, () for a scalar.
Key = Union[KeyItem, tuple[KeyItem, ...]]
# How stored values are keyed when read back: names (calendar elements as datetime).
StoredKey = Union[str, dt.datetime, tuple[Union[str, dt.datetime], ...]]

# What reading gives and what writing takes, per class of identifier.
ReadT = TypeVar("ReadT", covariant=True)
WriteT = TypeVar("WriteT", contravariant=True)
_Typed = TypeVar("_Typed", bound="Identifier")
_Default = TypeVar("_Default")

_KIND_OF_NODE: dict[int, Kind] = {
    _codes.NODE_SET: "set",
    _codes.NODE_INDEX: "index",
    _codes.NODE_PARAMETER: "parameter",
    _codes.NODE_ELEMENT_PARAMETER: "element_parameter",
    _codes.NODE_STRING_PARAMETER: "string_parameter",
    _codes.NODE_VARIABLE: "variable",
}
_STORAGE_NAMES = {_codes.STORAGE_DOUBLE: "double", _codes.STORAGE_INT: "integer",
                  _codes.STORAGE_BINARY: "binary", _codes.STORAGE_STRING: "string"}
# Rows an identifier shows in a notebook.
_HTML_ROWS = 10
# The most values to_dense() and pivot() make unless told otherwise.
DENSE_MAX_SIZE = 10_000_000


class Registry:
    """The identifiers and procedures of one project by name, each made once, and the session
    they share: what an identifier needs of its project, and nothing more."""

    def __init__(self, session: Session, owner: object) -> None:
        self.session = session
        # The project, kept alive while any of its identifiers is: a project nobody holds is
        # closed when it is freed, not while an identifier of it is still in use.
        self._owner = owner
        self._identifiers: dict[str, Identifier] = {}
        self._procedures: dict[str, Procedure] = {}

    def clear(self) -> None:
        self._identifiers.clear()
        self._procedures.clear()

    def identifier(self, name: str) -> Identifier:
        """The identifier of that name (not a procedure, not a section)."""
        found = self._identifiers.get(name)
        if found is not None:
            return found
        node_type = self.session.node_type(name)
        if node_type == _codes.NODE_PROCEDURE:
            raise UnknownIdentifierError(f"{name} is a procedure, not an identifier: take it "
                                         f"with project.procedure({name!r})")
        if node_type not in _codes.DATA_NODE_TYPES:
            raise UnknownIdentifierError(f"{name} is a part of the model tree (a section or a "
                                         "root), not an identifier")
        made = self._identifiers[name] = self._make(name, node_type)
        return made

    def _make(self, name: str, node_type: int) -> Identifier:
        """The object of the right class for a data node: its class says what its values
        are."""
        if node_type in (_codes.NODE_SET, _codes.NODE_INDEX):
            return Set(self, name, node_type)
        if node_type == _codes.NODE_ELEMENT_PARAMETER:
            return ElementParameter(self, name, node_type)
        made: Identifier = NumericParameter(self, name, node_type)
        if node_type == _codes.NODE_STRING_PARAMETER or made.storage == "string":
            made = StringParameter(self, name, node_type)
        return made

    def typed(self, name: str, kind: type[_Typed], what: str) -> _Typed:
        """The identifier of that name when it is of the class ``kind``; else a refusal that
        names what it is and its accessor."""
        found = self.identifier(name)
        if not isinstance(found, kind):
            accessors = {Set: "set", NumericParameter: "parameter",
                         StringParameter: "string_parameter",
                         ElementParameter: "element_parameter"}
            accessor = next(a for c, a in accessors.items() if isinstance(found, c))
            holds = f" of {found.storage} values" if found.storage else ""
            raise UnknownIdentifierError(f"{name} is a {found.kind}{holds}, not {what}: take it "
                                         f"with project.{accessor}({name!r})")
        return found

    def set(self, name: str) -> Set:
        """The set, calendar or index of that name."""
        return self.typed(name, Set, "a set, calendar or index")

    def procedure(self, name: str) -> Procedure:
        """The procedure of that name."""
        if self.session.node_type(name) != _codes.NODE_PROCEDURE:
            raise UnknownIdentifierError(f"{name} is not a procedure")
        found = self._procedures.get(name)
        if found is None:
            found = self._procedures[name] = Procedure(self, name)
        return found


class Identifier:
    """What every identifier of the model has: a description, its size, and the table road out.

    The classes below it say what it holds: :class:`Set` (sets, calendars and indices) and the
    kinds of :class:`Parameter`. Its description (:attr:`kind`, :attr:`index_names`,
    :attr:`storage`, :attr:`range`, :attr:`is_calendar`) is read once; values and sizes are
    always read from the runtime.
    """

    def __init__(self, registry: Registry, name: str, node_type: int) -> None:
        self._registry = registry
        self.name = name
        self._node_type = node_type

    @property
    def _session(self) -> Session:
        return self._registry.session

    @property
    def _api(self) -> veltopy.VeltoAPI:
        return self._registry.session.connection(self.name)

    def __repr__(self) -> str:
        try:
            indices = f"({', '.join(self.index_names)})" if self.index_names else ""
            described = f"{self.kind} {self.name}{indices}"
        except VeltoError as error:  # never described, and its project closed since
            return f"<velto {self.name}: {error.message}>"
        return f"<velto {described}: {self._size_text()}>"

    def _size_text(self) -> str:
        """How many values or elements it holds, for display; what stands in when it cannot be
        read (a closed project)."""
        try:
            count = len(self)
        except VeltoError as error:
            return f"size unknown ({error.message})"
        noun = "element" if isinstance(self, Set) else "value"
        return f"{count:,} {noun}{'' if count == 1 else 's'}"

    def __dir__(self) -> list[str]:
        # What a user can reach: the public members, not the layer's own.
        return sorted(name for name in super().__dir__() if not name.startswith("_"))

    def _repr_html_(self) -> str:
        """Its description, size and first rows, for notebooks."""
        title = html.escape(repr(self)[1:-1])
        try:
            table = self.to_arrow()
        except VeltoError as error:
            return f"<p><b>{title}</b>: {html.escape(error.message)}</p>"
        rows = table.slice(0, _HTML_ROWS).to_pylist()
        more = table.num_rows - len(rows)
        return (f"<p><b>{title}</b></p>"
                + _html_table(table.column_names, [list(row.values()) for row in rows])
                + (f"<p>&hellip; {more:,} more row{'' if more == 1 else 's'}</p>" if more else ""))

    # -- description

    @functools.cached_property
    def _info(self) -> veltopy.identifier_info:
        with translated():
            return self._api.get_identifier_info(self.name)

    @functools.cached_property
    def kind(self) -> Kind:
        """What the identifier is: set, calendar, index, parameter, element_parameter,
        string_parameter or variable."""
        if self._node_type == _codes.NODE_SET and self._attribute(
                _codes.ATTRIBUTE_CALENDAR_BEGIN) is not None:
            return "calendar"
        return _KIND_OF_NODE[self._node_type]

    @functools.cached_property
    def index_names(self) -> tuple[str, ...]:
        """The indices of the identifier's domain, in order (empty for a scalar and a set)."""
        if self._node_type in (_codes.NODE_SET, _codes.NODE_INDEX):
            return ()
        return _split_names(self._attribute(_codes.ATTRIBUTE_DOMAIN))

    @property
    def description(self) -> str | None:
        """What the model says of the identifier: its text, else its comment; None when it
        has neither."""
        return (self._attribute(_codes.ATTRIBUTE_TEXT)
                or self._attribute(_codes.ATTRIBUTE_COMMENT) or None)

    @property
    def dimension(self) -> int:
        """The number of indices."""
        return len(self.index_names)

    @functools.cached_property
    def storage(self) -> str | None:
        """How values are stored: double, integer, binary, string or element; None for sets."""
        if self._node_type in (_codes.NODE_SET, _codes.NODE_INDEX):
            return None
        if self._node_type == _codes.NODE_ELEMENT_PARAMETER:
            return "element"
        return _STORAGE_NAMES.get(self._info.storage_type)

    @functools.cached_property
    def range(self) -> str | None:
        """The set the values come from: an element parameter's range, an index's set, a
        subset's superset; None otherwise."""
        attribute = {
            _codes.NODE_ELEMENT_PARAMETER: _codes.ATTRIBUTE_ELEMENT_RANGE,
            _codes.NODE_INDEX: _codes.ATTRIBUTE_INDEX_RANGE,
            _codes.NODE_SET: _codes.ATTRIBUTE_SUBSET_OF,
        }.get(self._node_type)
        return (self._attribute(attribute) or None) if attribute is not None else None

    @functools.cached_property
    def is_calendar(self) -> bool:
        """A calendar, an index over one, or an element parameter whose range is one."""
        if self.kind == "calendar":
            return True
        if self.range is not None and self._node_type != _codes.NODE_SET:
            return self._registry.identifier(self.range).kind == "calendar"
        return False

    def __len__(self) -> int:
        """The number of stored (non-default) values; for a set its number of elements."""
        return self._stored_count()

    @property
    def card(self) -> int:
        """The number of stored (non-default) values; for a set its number of elements
        (``len()`` gives the same)."""
        return len(self)

    def _stored_count(self) -> int:
        with translated():
            return self._api.get_identifier_size(self._info.data_handle)

    def _attribute(self, attribute: int) -> str | None:
        """An attribute of the identifier's node, or None when the node has none of that
        number."""
        api = self._api
        try:
            with translated():
                return api.get_attribute(self._info.me_handle, attribute)
        except VeltoError as error:
            if error.code == _codes.ERROR_NO_SUCH_ATTRIBUTE:
                return None
            raise

    # -- the table road out

    def _read_table(self, categorical: bool = False) -> pa.Table:
        with translated():
            table: pa.Table = self._api.get_values_dataframe_arrow(self.name, [],
                                                                           categorical)
        return table

    def to_arrow(self, *, categorical: bool = False,
                 columns: Mapping[str, str] | None = None) -> pa.Table:
        """The stored values as a ``pyarrow.Table``: one column per index (element names, or
        timestamps for a calendar) and one named after the identifier. With ``categorical``
        the element-name columns are dictionary-encoded. ``columns`` maps your column names to
        the identifier's, as :meth:`Parameter.assign` takes it, and names the columns yours."""
        outward = _tables.outward_names(columns, self.name, self._columns())
        table = self._read_table(categorical)
        if outward:
            table = table.rename_columns([outward.get(name, name) for name in table.column_names])
        return table

    def to_pandas(self, *, categorical: bool = False, index: bool = False,
                  columns: Mapping[str, str] | None = None) -> pandas.DataFrame:
        """The stored values as a pandas DataFrame (through Arrow); with ``index`` the index
        columns form its (Multi)Index, with ``categorical`` they are categoricals, and
        ``columns`` names the columns yours (as in :meth:`to_arrow`)."""
        pandas_module = _tables.require("pandas", "to_pandas()")
        table = self.to_arrow(categorical=categorical, columns=columns)
        frame: pandas.DataFrame = _tables.pandas_frame(table, pandas_module)
        if index and self.index_names:
            frame = frame.set_index(table.column_names[:self.dimension])
        return frame

    def to_polars(self, *, categorical: bool = False,
                  columns: Mapping[str, str] | None = None) -> polars.DataFrame:
        """The stored values as a polars DataFrame (through Arrow); ``columns`` names the
        columns yours (as in :meth:`to_arrow`)."""
        polars_module = _tables.require("polars", "to_polars()")
        frame: polars.DataFrame = polars_module.from_arrow(
            self.to_arrow(categorical=categorical, columns=columns))
        return frame

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The Arrow PyCapsule stream of :meth:`to_arrow`, so that polars, DuckDB and others read
        the identifier directly: batches leave as the runtime delivers them, a few in memory at
        a time. Once the identifier's data changes, the stream's next batch raises rather than
        mix old and new data."""
        return self._record_batches().__arrow_c_stream__(requested_schema)

    def _record_batches(self) -> pa.RecordBatchReader:
        with translated():
            reader: pa.RecordBatchReader = self._api.get_values_record_batches(
                self.name, False)
        return reader

    def _columns(self) -> list[str]:
        return [*self.index_names, self.name]

    def __array__(self, dtype: object = None, copy: object = None) -> NoReturn:
        # pandas.DataFrame() and numpy would otherwise make rows of what iterating gives:
        # say what gives the table.
        raise TypeError(f"{self.name} is a velto identifier, not an array: take its table with "
                        ".to_pandas() (or .to_arrow(), .to_polars()"
                        + (", .to_series(), .to_dense(), .pivot()" if self.index_names else "")
                        + ")")


class Parameter(Identifier, Generic[ReadT, WriteT]):
    """An identifier that holds values: a parameter, variable, element or string parameter.

    Its values are addressed by element names, one per index; reading gives ``ReadT`` (what the
    storage holds), writing takes ``WriteT``. Typed code gets the class for its storage from
    :meth:`Project.parameter`, :meth:`Project.string_parameter`,
    :meth:`Project.element_parameter` and :meth:`Project.scalar`.
    """

    # -- single values by element names

    @property
    def value(self) -> ReadT:
        """The value of a scalar identifier."""
        return self[()]

    @value.setter
    def value(self, value: WriteT) -> None:
        self[()] = value

    @functools.cached_property
    def default(self) -> ReadT:
        """The value that is not stored: 0, the declared default, "" or None (no element)."""
        return cast(ReadT, self._default())

    def _default(self) -> Value | None:
        if self.storage == "string":
            return ""
        if self.storage == "element":
            return None
        text = self._attribute(_codes.ATTRIBUTE_DEFAULT) or "0"
        return float(text) if self.storage == "double" else int(float(text))

    @overload
    def __getitem__(self, key: Key) -> ReadT:  # type: ignore[overload-overlap]
        ...  # a key with ':' in it is the other form

    @overload
    def __getitem__(self, key: slice | tuple[KeyItem | slice, ...]) -> dict[StoredKey, ReadT]:
        ...

    def __getitem__(self, key: object) -> ReadT | dict[StoredKey, ReadT]:
        """The value at the elements named by ``key`` (one name, or a tuple of one per index;
        ``()`` for a scalar); the default where none is stored.

        With ``:`` at some indices (``demand["Bread", :]``) it is the stored values over those
        indices, as a dict keyed by their elements as :meth:`to_dict` keys them."""
        # The module's accessor answers keys of names it knows; anything else (dates, unknown
        # names, slices, a closed project) takes the general road below, which names what is
        # wrong.
        try:
            value = self._accessor.get(key)
        except Exception:
            self._raise_translated()
        if value is NotImplemented:
            if isinstance(key, slice) or (isinstance(key, tuple) and any(
                    isinstance(item, slice) for item in key)):
                return self._sliced(key)
            value = self._read(self._key_names(key))
        return cast(ReadT, value)

    # -- frames of the values

    def to_series(self) -> pandas.Series:
        """The stored values as a pandas Series named after the identifier, indexed by the
        elements of its indices (a MultiIndex for several)."""
        series: pandas.Series = self.to_pandas(index=True)[self.name]
        return series

    def to_dense(self, *, max_size: int = DENSE_MAX_SIZE) -> pandas.Series:
        """Every value over all elements of the index sets, the default where none is stored
        (pandas' missing value for an element parameter), as a pandas Series in the sets'
        order. Refused when the index sets span more than
        ``max_size`` values (pass a larger one to have it anyway)."""
        pandas_module = _tables.require("pandas", "to_dense()")
        axes = [self._index_labels(index) for index in self.index_names]
        size = math.prod(len(labels) for labels in axes)
        if size > max_size:
            raise RefusedValueError(
                f"The dense view of {self.name} has {size:,} values (its index sets' sizes "
                f"multiplied), more than max_size={max_size:,}: pass a larger max_size to "
                "to_dense() or pivot(), or read the stored values with to_series()")
        if not axes:
            scalar: pandas.Series = pandas_module.Series([self[()]], name=self.name)
            return scalar
        full = (pandas_module.MultiIndex.from_product(axes, names=list(self.index_names))
                if len(axes) > 1 else pandas_module.Index(axes[0], name=self.index_names[0]))
        stored = self.to_series()
        dense: pandas.Series = stored.reindex(full, fill_value=self._default())
        return dense

    def pivot(self, index: str | Iterable[str] | None = None,
              columns: str | Iterable[str] | None = None, *,
              max_size: int = DENSE_MAX_SIZE) -> pandas.DataFrame:
        """The dense view (:meth:`to_dense`) as a pandas DataFrame with the elements of the
        indices ``index`` down and those of ``columns`` across, in the sets' order. Between
        them they name every index once; without them the last index goes across."""
        names = list(self.index_names)
        if len(names) < 2:
            raise RefusedValueError(f"pivot() of {self.name} needs two or more indices, and it "
                                    f"has {len(names)}: use to_series() or to_dense()")
        across = _name_list(columns)
        down = _name_list(index)
        if across is None:
            across = [name for name in names if name not in (down or names[:-1])]
        if down is None:
            down = [name for name in names if name not in across]
        wrong = [name for name in down + across if name not in names]
        if wrong or sorted(down + across) != sorted(names) or not down or not across:
            raise RefusedValueError(
                f"pivot() of {self.name}: index= and columns= name each of its indices "
                f"{', '.join(names)} once, and each at least one (given index={down}, "
                f"columns={across})")
        dense = self.to_dense(max_size=max_size)
        frame: pandas.DataFrame = dense.unstack(across)
        # unstack() sorts the labels: put them back in the sets' order.
        frame = frame.reindex(index=_product_index(dense.index, down),
                              columns=_product_index(dense.index, across))
        return frame

    def _index_labels(self, index: str) -> list[Any]:
        """The elements of an index's set as its column holds them (moments for a
        calendar)."""
        elements = self._registry.set(index).elements
        if self._registry.identifier(index).is_calendar:
            return [_date_of_name(name) for name in elements]
        return elements

    def _raise_translated(self) -> NoReturn:
        """Raises the error being handled as the layer's, and as the refusal of a stale object
        when the project has been closed."""
        if self._session.closed:
            raise self._session.closed_error(self.name) from None
        with translated():
            raise

    def _sliced(self, key: object) -> dict[StoredKey, ReadT]:
        """The stored values at the given elements of some indices (``:`` at the others), keyed
        by the elements of the others."""
        items = key if isinstance(key, tuple) else (key,)
        if len(items) != self.dimension:
            self._key_names(key)  # refuses with the count of indices
        fixed: dict[int, object] = {}
        for position, item in enumerate(items):
            if isinstance(item, slice):
                if item != slice(None):
                    raise RefusedValueError(
                        f"Key {key!r} of {self.name}: an index takes an element or ':' (all of "
                        f"its elements), not the range {item.start!r}:{item.stop!r}")
                continue
            name = self._element_of(position, item)
            self._element_number(self.index_names[position], name)  # refuses a stranger
            moment = _date_of_name(name) if self._registry.identifier(
                self.index_names[position]).is_calendar else None
            fixed[position] = moment if moment is not None else name
        if not fixed:
            return self.to_dict()
        # Filtered as Arrow columns, so that only the values asked for become Python objects.
        table = self._read_table()
        for position, item in fixed.items():
            column = table.column(position)
            table = table.filter(pc.equal(column, pa.scalar(item, column.type)))
        keys = [table.column(position).to_pylist() for position in range(self.dimension)
                if position not in fixed]
        values = table.column(self.name).to_pylist()
        if self.storage in ("integer", "binary"):
            values = [int(value) for value in values]
        rows = keys[0] if len(keys) == 1 else list(zip(*keys))
        return dict(zip(rows, values))

    def _read(self, names: tuple[str, ...]) -> Value | None:
        if self.storage == "binary":
            return self._value_from_table(names)
        tuple_ = self._tuple(names)
        with translated():
            value = self._api.get_value(self.name, tuple_)
        if self.storage == "element":
            assert isinstance(value, int)
            return self._element_name(value)
        return value

    def __setitem__(self, key: Key, value: WriteT) -> None:
        """Stores one value at the elements named by ``key``; the other values stay."""
        try:
            done = self._accessor.set(key, value)
        except Exception:
            self._raise_translated()
        if done is None:
            return
        names = self._key_names(key)
        stored = self._value_to_store(value)
        if self.storage == "binary":
            self._assign_rows(names, stored)
            return
        tuple_ = self._tuple(names)
        with translated():
            self._api.add_value(self.name, tuple_, stored, {"update": True})

    @functools.cached_property
    def _accessor(self) -> veltopy.value_accessor:
        """The module's road to single values by element names, bound to this identifier."""
        index_sets = [self._registry.set(index)._numbers_set() for index in self.index_names]
        range_set = (self._registry.set(self.range)._numbers_set()
                     if self.storage == "element" and self.range else "")
        with translated():
            return self._api.value_accessor(self.name, index_sets, range_set)

    # -- as a mapping of the stored values

    def __iter__(self) -> Iterator[StoredKey]:
        """The keys of the stored values, as :meth:`to_dict` keys them (as a dict iterates)."""
        return iter(self.to_dict())

    def __contains__(self, key: object) -> bool:
        """Whether a value is stored at ``key`` (one other than the default); a key of
        elements the sets lack is not."""
        try:
            return self[cast(Key, key)] != self._default()
        except (RefusedValueError, UnknownElementError):
            return False

    def keys(self) -> KeysView[StoredKey]:
        """The keys of the stored values (read once, as :meth:`to_dict` keys them)."""
        return self.to_dict().keys()

    def values(self) -> ValuesView[ReadT]:
        """The stored values (read once), in the order of :meth:`keys`."""
        return self.to_dict().values()

    def items(self) -> ItemsView[StoredKey, ReadT]:
        """The stored values as ``(key, value)`` pairs (read once)."""
        return self.to_dict().items()

    @overload
    def get(self, key: Key) -> ReadT | None: ...

    @overload
    def get(self, key: Key, default: _Default) -> ReadT | _Default: ...

    def get(self, key: Key, default: object = None) -> object:
        """The value stored at ``key``, else ``default`` (also for a key of elements the sets
        lack), as ``dict.get`` answers."""
        try:
            value = self[key]
        except (RefusedValueError, UnknownElementError):
            return default
        return default if value == self._default() else value

    def _ipython_key_completions_(self) -> list[str]:
        # The elements of the first index: what a key starts with (later positions are
        # completed by the matcher velto adds to IPython).
        if not self.index_names:
            return []
        return self._registry.set(self.index_names[0]).elements

    def _key_names(self, key: object) -> tuple[str, ...]:
        items = key if isinstance(key, tuple) else (key,)
        if len(items) != self.dimension:
            raise RefusedValueError(
                f"Key {key!r} of {self.name} has {len(items)} element(s), and {self.name} has "
                f"{self.dimension} ({', '.join(self.index_names) or 'a scalar'})")
        return tuple(self._element_of(i, item) for i, item in enumerate(items))

    def _element_of(self, position: int, item: object) -> str:
        """The element name of a key item: a name, or a date for a calendar index."""
        index = self.index_names[position]
        if isinstance(item, str):
            return item
        calendar = self._registry.identifier(index).is_calendar
        moment = _moment(item)
        if moment is not None and calendar:
            return self._registry.set(index)._name_of_date(moment)
        expected = "an element name or a date" if calendar else "an element name"
        raise RefusedValueError(f"Key item {item!r} for index {index} of {self.name} is not "
                                f"{expected}")

    def _tuple(self, names: tuple[str, ...]) -> veltopy.int_vector:
        return veltopy.int_vector(
            [self._element_number(index, name) for index, name in zip(self.index_names, names)])

    def _element_number(self, index: str, name: str) -> int:
        elements = self._registry.set(index)
        number = elements._numbers().number(name)
        if number is None:
            raise UnknownElementError(
                f"Element {name!r} is not in the set of index {index} of {self.name}"
                + _calendar_hint(elements))
        return number

    def _range_numbers(self) -> ElementNumbers:
        assert self.range is not None
        return self._registry.set(self.range)._numbers()

    def _element_name(self, number: int) -> str | None:
        if number == 0:
            return None
        return self._range_numbers().name(number)

    def _value_to_store(self, value: object) -> Value:
        """The value as the module takes it for this identifier's storage (element numbers for
        an element parameter), or a refusal naming the identifier."""
        value = _python_scalar(value)
        storage = self.storage
        if storage == "string":
            if isinstance(value, str):
                return value
        elif storage == "element":
            if isinstance(value, str):
                number = self._range_numbers().number(value)
                if number is None:
                    raise UnknownElementError(f"Element {value!r} for {self.name} is not in its "
                                              f"range {self.range}")
                return number
        elif isinstance(value, (int, float)):
            return self._number_to_store(value)
        raise RefusedValueError(f"Value {value!r} does not fit {self.name}, which holds "
                                f"{storage} values")

    def _number_to_store(self, value: int | float) -> Value:
        """A number for a numeric identifier, by the module's one rule for numbers: a float
        must be finite, an int for a double converts as ``float()`` converts it, an integer
        identifier takes whole numbers in its range."""
        with translated():
            return self._accessor.number(value)

    # -- the table road

    def _value_from_table(self, names: tuple[str, ...]) -> Value | None:
        """One value read from the identifier's table (binary storage, which the single-value
        road does not read), kept while its data does not change."""
        with translated():
            version = self._api.data_version(self.name)
        cached = self.__dict__.get("_cached_table")
        if cached is None or cached[0] != version:
            cached = self.__dict__["_cached_table"] = (version, self._read_table())
        table: pa.Table = cached[1]
        for index, name in zip(self.index_names, names):
            calendar = self._registry.identifier(index).is_calendar
            calendar_date = _date_of_name(name) if calendar else None
            column = table.column(index)
            target = pa.scalar(calendar_date, column.type) if calendar_date else name
            table = table.filter(pc.equal(column, target))
        if table.num_rows == 0:
            self._tuple(names)  # refuses an element that is not in its set
            return self._default()
        value: Value = table.column(self.name)[0].as_py()
        return value

    def _assign_rows(self, names: tuple[str, ...], value: Value) -> None:
        columns: dict[str, list[Any]] = {i: [n] for i, n in zip(self.index_names, names)}
        columns[self.name] = [value]
        self._write("assign", columns, True, True, None)

    def to_dict(self) -> dict[StoredKey, ReadT]:
        """The stored values keyed by element names: a name for one index, a tuple of names for
        several, ``()`` for a scalar; calendar elements as ``datetime``."""
        with translated():
            values: dict[StoredKey, Any] = self._api.get_values(self.name)
        if self.storage in ("integer", "binary"):
            # The module gives every number as a float; these identifiers hold integers.
            values = {key: int(value) if isinstance(value, float) else value
                      for key, value in values.items()}
        return cast(dict[StoredKey, ReadT], values)

    def update(self, data: object, *, checking: bool = False,
               columns: Mapping[str, str] | None = None) -> None:
        """Changes and adds the given values, as ``dict.update`` does: values at other keys
        stay.

        ``data`` is a ``pyarrow.Table`` or ``RecordBatch``, a pandas DataFrame (index columns as
        columns or as its MultiIndex) or Series, a polars DataFrame, any object with
        ``__arrow_c_stream__`` (a ``RecordBatchReader`` or another stream is written batch by
        batch, in memory bounded by a batch, and all or nothing like any write; an exception
        its source raises reaches the caller as itself), another identifier (read whole
        first), a dict of columns (name to list), or a dict in the form of :meth:`to_dict`.
        ``columns`` maps the data's column names to the identifier's (its index names and its
        own name), e.g. ``columns={"store": "s", "units": "Sales"}``. With ``checking`` element
        names that a set lacks are refused instead of added. All or nothing: refused data
        changes nothing.
        """
        self._write("update", data, True, checking, columns)

    def replace(self, data: object, *, checking: bool = False,
                columns: Mapping[str, str] | None = None) -> None:
        """Makes the given values all of the identifier's data: values at keys that ``data``
        lacks are taken away (values the runtime keeps hidden over elements out of their sets
        stay hidden). ``data``, ``checking`` and ``columns`` as for :meth:`update`."""
        self._write("replace", data, False, checking, columns)

    def assign(self, data: object, update: bool = False, checking: bool = False, *,
               columns: Mapping[str, str] | None = None) -> None:
        """Kept for compatibility: without ``update=True`` it *replaces* all of the
        identifier's data, as :meth:`replace` does; with ``update=True`` it changes and adds
        the given values, as :meth:`update` does. Prefer those two, whose names say what they
        do. ``data``, ``checking`` and ``columns`` as for :meth:`update`."""
        self._write("assign", data, update, checking, columns)

    def _write(self, method: str, data: object, update: bool, checking: bool,
               columns: Mapping[str, str] | None) -> None:
        for option, flag in (("update", update), ("checking", checking)):
            if not isinstance(flag, bool):
                raise TypeError(f"{method}() of {self.name}: {option} is True or False, not "
                                f"{flag!r}")
        options = {"update": update, "checking": checking}
        if isinstance(data, Mapping) and not _tables.is_column_dict(data):
            if columns is not None:
                raise TypeError(f"{method}() of {self.name}: columns= maps the columns of a "
                                "table; a dict keyed by elements has none")
            with translated():
                # The module reads every date-like key item by the rule of calendars itself.
                self._api.add_values(
                    self.name, data if isinstance(data, dict) else dict(data), options)
            return
        if isinstance(data, Identifier):
            # Read whole first: its stream would read from the runtime between the batches of
            # this write, a call inside a call of the same connection.
            data = data.to_arrow()
        value_type = pa.string() if self.storage in ("string", "element") else pa.float64()
        # A stream is converted and written batch by batch: memory stays bounded by a batch.
        convert = _tables.as_stream if _tables.is_stream(data) else _tables.as_table
        table = convert(data, self.name, self._columns(), self._calendar_columns(), value_type,
                        columns)
        with translated():
            self._api.add_values_dataframe_arrow(self.name, table, options)

    def _calendar_columns(self) -> set[str]:
        return {index for index in self.index_names
                if self._registry.identifier(index).is_calendar}


class NumericParameter(Parameter[float, float]):
    """A parameter or variable of double, integer or binary storage: its values are numbers
    (``int`` for integer and binary storage, which type checkers take as ``float``)."""


class StringParameter(Parameter[str, str]):
    """A string parameter: its values are texts, "" where none is stored."""


class ElementParameter(Parameter[Optional[str], str]):
    """An element parameter: its values are element names of its :attr:`range`, None where no
    element is stored."""


class Set(Identifier):
    """A set, calendar or index: its elements by name, in the set's order."""

    @property
    def elements(self) -> list[str]:
        """The element names, in the set's order."""
        with translated():
            return self._api.get_set_values(self.name)

    def __iter__(self) -> Iterator[str]:
        return iter(self.elements)

    def __contains__(self, name: object) -> bool:
        # Asked of the runtime for this name alone (and kept while the set does not change).
        if not isinstance(name, str):
            return False
        try:
            return self._numbers().number(name) is not None
        except (RefusedValueError, UnicodeError):  # no element can have such a name
            return False

    def replace(self, elements: Iterable[str]) -> None:
        """Makes the set hold exactly these elements, in this order. Elements that stay keep
        their subset memberships and the data over them, whatever the new order; a refused
        name changes nothing."""
        names = _element_names(elements, self.name)
        with self._session.set_lock, translated():
            self._api.add_set_values(self.name, names)

    def add(self, *elements: str) -> None:
        """Adds elements at the end; elements already in the set stay where they are. Costs
        runtime calls for the elements named, not for the set."""
        names = _element_names(elements, self.name)
        self._session.add_elements(self.name, names)

    def remove(self, *elements: str) -> None:
        """Takes elements out of the set (and so out of its subsets); an element it does not
        hold is refused and nothing changes. Costs runtime calls for the elements named, not
        for the set."""
        names = list(dict.fromkeys(_element_names(elements, self.name)))
        with self._session.set_lock:
            numbers = self._numbers()
            missing = sorted(name for name in names if numbers.number(name) is None)
            if missing:
                raise UnknownElementError(f"Set {self.name} holds no element "
                                          f"{', '.join(missing)}")
            with translated():
                self._api.remove_set_elements(self.name, names)

    def _read_table(self, categorical: bool = False) -> pa.Table:
        """The elements as a one-column table named after the set (timestamps for a
        calendar), dictionary-encoded names with ``categorical``."""
        elements = self.elements
        column: pa.Array = pa.array(elements, pa.string())
        if self.is_calendar:
            column = pa.array([_date_of_name(n) for n in elements], pa.timestamp("ms"))
        table = pa.table({self.name: column})
        return _tables.dictionary_encoded(table, (self.name,)) if categorical else table

    def _record_batches(self) -> pa.RecordBatchReader:
        return self._read_table().to_reader()

    def to_dict(self) -> dict[str, int]:
        """Every element mapped to 1."""
        return {name: 1 for name in self.elements}

    def _numbers_set(self) -> str:
        # An index's element numbers are those of its set.
        return self.range if self._node_type == _codes.NODE_INDEX and self.range else self.name

    def _numbers(self) -> ElementNumbers:
        return self._session.element_numbers(self._numbers_set())

    def _name_of_date(self, moment: dt.datetime | str) -> str:
        """The element name of a calendar moment (naive, as :func:`_moment` gives it), found by
        the module's element service."""
        api = self._session.api
        with translated():
            number = api.get_setelement_number(self._numbers_set(), moment)
            return api.get_setelement_names(self._numbers_set(), veltopy.int_vector([number]))[0]

    def assign(self, data: object, update: bool = False, checking: bool = False, *,
               columns: Mapping[str, str] | None = None) -> None:
        """Sets take their elements with :meth:`replace` and :meth:`add`."""
        raise RefusedValueError(f"{self.name} is a {self.kind}: give its elements with "
                                "replace() or add()")

    def __getitem__(self, key: Key) -> None:
        raise RefusedValueError(f"{self.name} is a {self.kind}: test membership with `in`")

    def __setitem__(self, key: Key, value: Value) -> None:
        raise RefusedValueError(f"{self.name} is a {self.kind}: give its elements with "
                                "replace() or add()")


def _calendar_hint(elements: Set) -> str:
    """For a calendar: its name, its range and how its elements are written, which a text in
    another format (``01/02/2024``) misses."""
    if not elements.is_calendar or not len(elements):
        return ""
    names = elements.elements
    return (f" (calendar {elements.range or elements.name}, {names[0]} to {names[-1]}: give an "
            f"element as written there, such as {names[0]!r}, or a date)")


class Procedure:
    """A procedure of the model; call it with its arguments by name."""

    kind = "procedure"

    def __init__(self, registry: Registry, name: str) -> None:
        self._registry = registry
        self.name = name

    @property
    def _api(self) -> veltopy.VeltoAPI:
        return self._registry.session.connection(self.name)

    def __repr__(self) -> str:
        return f"<velto procedure {self.name}({', '.join(self.arguments)})>"

    @functools.cached_property
    def _argument_types(self) -> list[int]:
        with translated():
            return list(self._api.get_identifier_info(self.name).procedure_args_types)

    @functools.cached_property
    def arguments(self) -> tuple[str, ...]:
        """The argument names, in declared order."""
        with translated():
            api = self._api
            text = api.get_attribute(api.get_identifier_info(self.name).me_handle,
                                     _codes.ATTRIBUTE_ARGUMENTS)
        return tuple(name.replace("(optional)", "").strip() for name in _split_names(text))

    def __call__(self, /, **arguments: float | int | str) -> int:
        """Runs the procedure and returns its result; raises :class:`ProcedureError` when it
        fails or an argument is unknown or missing."""
        declared = self.arguments
        unknown = [name for name in arguments if name not in declared]
        if unknown:
            raise ProcedureError(f"Procedure {self.name} has no argument {', '.join(unknown)} "
                                 f"(its arguments: {', '.join(declared) or 'none'})")
        missing = [name for name, argument_type in zip(declared, self._argument_types)
                   if name not in arguments and not argument_type & _codes.ARGUMENT_OPTIONAL]
        if missing:
            raise ProcedureError(f"Procedure {self.name} needs its argument {', '.join(missing)}")
        # Every name is the procedure's own, so the module binds them by name.
        given = {name: _python_scalar(value) for name, value in arguments.items()}
        try:
            with translated():
                return self._api.run_procedure(self.name, **given)
        except VeltoError as error:
            if isinstance(error, (ProcedureError, ProjectClosedError, EngineDiedError)):
                raise
            # Says all the module's error said: it stands in for it.
            raise ProcedureError(f"Procedure {self.name}: {error.message}",
                                 error.code) from error.__cause__


def _html_table(header: list[str], rows: list[list[Any]]) -> str:
    """A plain HTML table, every cell escaped."""
    def cells(tag: str, values: list[Any]) -> str:
        return "".join(f"<{tag}>{html.escape(_shown(value))}</{tag}>" for value in values)

    body = "".join(f"<tr>{cells('td', row)}</tr>" for row in rows)
    return f"<table><thead><tr>{cells('th', header)}</tr></thead><tbody>{body}</tbody></table>"


def _shown(value: object) -> str:
    if isinstance(value, dt.datetime) and value == dt.datetime(value.year, value.month,
                                                                value.day):
        return value.date().isoformat()
    return "" if value is None else str(value)


def _name_list(names: str | Iterable[str] | None) -> list[str] | None:
    if names is None:
        return None
    return [names] if isinstance(names, str) else list(names)


def _product_index(index: pandas.Index, levels: list[str]) -> pandas.Index:
    """The labels of some levels of a product index, in the order it holds them."""
    import pandas as pandas_module

    if len(levels) == 1:
        labels: pandas.Index = pandas_module.Index(index.unique(level=levels[0]),
                                                   name=levels[0])
        return labels
    return pandas_module.MultiIndex.from_product(
        [index.unique(level=name) for name in levels], names=levels)


def _split_names(text: str | None) -> tuple[str, ...]:
    return tuple(part.strip() for part in (text or "").split(",") if part.strip())


def _element_names(elements: Iterable[str], set_name: str) -> list[str]:
    if isinstance(elements, str):
        raise RefusedValueError(f"Elements of {set_name} are given as a list of names, not as "
                                f"one str: {elements!r}")
    names = list(elements)
    wrong = [name for name in names if not isinstance(name, str)]
    if wrong:
        raise RefusedValueError(f"Elements of {set_name} are names (str), not {wrong[0]!r}")
    return names


def _python_scalar(value: object) -> Any:
    """A numpy or Arrow scalar as the Python value it holds."""
    item = getattr(value, "item", None)
    if callable(item) and not isinstance(value, (int, float, str)):
        return item()
    return value


def _moment(item: object) -> dt.datetime | str | None:
    """The moment a date-like key item stands for, by the module's rule for calendars: a naive
    ``datetime``, a ``date``, a ``numpy.datetime64`` or a pandas ``Timestamp`` as given, an aware
    one converted to UTC first, as a naive ``datetime``; None for anything else. A moment that
    a ``datetime`` cannot hold (a fraction finer than microseconds, a year beyond 9999), which
    no calendar element is, comes as its text; a missing time (NaT) is refused."""
    # A numpy.datetime64 exists only where numpy is loaded, and numpy is no dependency.
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(item, numpy.datetime64):
        if numpy.isnat(item):
            raise RefusedValueError(f"{item!r} is a missing time, which addresses no calendar "
                                    "element")
        held = cast(Any, item).astype("datetime64[us]")
        if held != item or not isinstance(held.item(), dt.datetime):
            return str(numpy.datetime_as_string(item)).replace("T", " ")
        item = held.item()
    if isinstance(item, dt.datetime):
        if item != item:  # pandas' NaT equals nothing, itself included
            raise RefusedValueError(f"{item!r} is a missing time, which addresses no calendar "
                                    "element")
        if item.utcoffset() is not None:
            item = item.astimezone(dt.timezone.utc).replace(tzinfo=None)
        if getattr(item, "nanosecond", 0):
            return str(item)  # a pandas Timestamp finer than microseconds
        # A plain datetime also for a pandas Timestamp, so that it compares and hashes as one.
        return dt.datetime(item.year, item.month, item.day, item.hour, item.minute,
                           item.second, item.microsecond)
    if isinstance(item, dt.date):
        return dt.datetime(item.year, item.month, item.day)
    return None


def _date_of_name(name: str) -> dt.datetime | None:
    """The moment a calendar element's name stands for (names are ISO dates or date-times; one
    with an offset stands for its time in UTC, as every moment does)."""
    try:
        moment = _moment(dt.datetime.fromisoformat(name))
    except ValueError:
        return None
    return moment if isinstance(moment, dt.datetime) else None
