"""Turning the data a user hands to ``assign`` into the Arrow table the module's table road
takes: columns matched by name, in the identifier's order, of types the road reads."""

from __future__ import annotations

import difflib
import importlib
import sys
from collections.abc import Iterator, Mapping
from types import ModuleType
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from .errors import RefusedValueError

__all__ = ["as_table", "column_mapping", "dictionary_encoded", "is_column_dict", "outward_names",
           "pandas_frame",
           "require"]


def require(module: str, needed_by: str) -> ModuleType:
    """An optional dependency, or an ImportError that says how to get it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{needed_by} needs {module}, which is not installed: "
                          f"pip install {module}") from error


def pandas_frame(table: pa.Table, pandas_module: ModuleType) -> Any:
    """The table as a pandas DataFrame that can be changed in place, as pandas users expect.

    Under copy-on-write (always from pandas 3) numeric columns without nulls share Arrow's
    read-only buffers, one block per column, and pandas copies a column when it is written.
    Without it (pandas 2 by default) a shared column would refuse ``frame["x"] += 1``, so the
    frame takes its own copy of the data.
    """
    copy_on_write = int(pandas_module.__version__.split(".")[0]) >= 3 or (
        pandas_module.options.mode.copy_on_write is True)
    return table.to_pandas(split_blocks=copy_on_write)


def dictionary_encoded(table: pa.Table, columns: tuple[str, ...]) -> pa.Table:
    """The table with its element-name columns dictionary-encoded."""
    for name in columns:
        position = table.schema.get_field_index(name)
        column = table.column(position)
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            table = table.set_column(position, name, pc.dictionary_encode(column))
    return table


def is_column_dict(data: Mapping[Any, Any]) -> bool:
    """Whether a dict holds columns (names to sequences of cells) rather than values keyed by
    elements, as ``to_dict()`` gives them."""
    return bool(data) and all(
        isinstance(key, str) and hasattr(value, "__len__") and not isinstance(value, (str, bytes))
        for key, value in data.items())


def column_mapping(mapping: Mapping[str, str] | None, identifier: str, columns: list[str]
                   ) -> dict[str, str]:
    """The user's ``columns=`` checked: their column names to the identifier's, each of those
    at most once."""
    if mapping is None:
        return {}
    if not isinstance(mapping, Mapping):
        raise TypeError(f"columns= for {identifier} maps your column names to its columns "
                        f"(a dict such as {{'store': 's'}}), not {type(mapping).__name__}")
    wrong = [f"{yours!r}: {theirs!r}" for yours, theirs in mapping.items()
             if not isinstance(yours, str) or theirs not in columns]
    if wrong:
        raise RefusedValueError(f"columns= for {identifier} maps to names that are not its "
                                f"columns: {', '.join(wrong)} (its columns are "
                                f"{', '.join(columns)})")
    targets = list(mapping.values())
    twice = sorted({name for name in targets if targets.count(name) > 1})
    if twice:
        raise RefusedValueError(f"columns= for {identifier} maps several columns to "
                                f"{', '.join(twice)}")
    return dict(mapping)


def outward_names(mapping: Mapping[str, str] | None, identifier: str, columns: list[str]
                  ) -> dict[str, str]:
    """The identifier's column names to the user's, from the same ``columns=`` that
    ``assign`` takes, so that one mapping serves both ways."""
    return {theirs: yours for yours, theirs in column_mapping(mapping, identifier,
                                                             columns).items()}


def as_table(data: object, identifier: str, columns: list[str], calendar_columns: set[str],
             value_type: pa.DataType, mapping: Mapping[str, str] | None = None) -> pa.Table:
    """``data`` as a table with exactly ``columns``, in that order; ``mapping`` renames the
    data's columns to the identifier's first. A column without a type (all missing) or without
    cells takes the type its cells would have: ``value_type`` for the identifier's own column,
    names for the others."""
    renames = column_mapping(mapping, identifier, columns)
    try:
        table = _any_table(data, identifier, columns, renames)
    except (pa.ArrowException, ValueError, TypeError) as error:
        if isinstance(error, _NotData):
            raise TypeError(str(error)) from None
        # pyarrow's and pandas' refusals (mixed or unconvertible cells, duplicate column
        # names) are refusals of the data, as every other one of assign().
        raise RefusedValueError(f"Data for {identifier} cannot form a table: "
                                f"{type(error).__name__}: {error}") from error
    given = table.column_names
    absent = [name for name in renames if name not in given]
    if absent:
        raise RefusedValueError(f"Data for {identifier}: columns= names column(s) "
                                f"{', '.join(absent)}, which the data lacks (its columns are "
                                f"{', '.join(given)})")
    table = table.rename_columns([renames.get(name, name) for name in given])
    present = table.column_names
    missing = [name for name in columns if name not in present]
    extra = [name for name in present if name not in columns]
    if missing or extra or len(set(present)) != len(present):
        problems = []
        if missing:
            problems.append(f"missing column(s) {', '.join(missing)}")
        if extra:
            problems.append(f"unknown column(s) {', '.join(extra)}")
        if len(set(present)) != len(present):
            problems.append("a column name given twice")
        hint = _mapping_hint(missing, extra, renames)
        raise RefusedValueError(f"Data for {identifier}: {'; '.join(problems)} (its columns are "
                                f"{', '.join(columns)}){hint}")
    table = table.select(columns)
    for position, name in enumerate(columns):
        column = table.column(position)
        typed = value_type if name == identifier else pa.string()
        if len(column) == 0:
            # Whatever type pandas gave a column without cells (float64, a categorical of
            # nulls), it holds nothing to convert.
            column = pa.chunked_array([], typed)
        elif pa.types.is_null(column.type):
            column = column.cast(typed)
        column = _readable(column, name in calendar_columns, name != identifier, identifier,
                           name)
        table = table.set_column(position, name, column)
    return table


def is_stream(data: object) -> bool:
    """Whether ``data`` is a stream of batches to write batch by batch: a RecordBatchReader or
    another ``__arrow_c_stream__`` source that is no table or data frame."""
    if isinstance(data, (pa.Table, pa.RecordBatch, Mapping)):
        return False
    for module in ("pandas", "polars"):
        frames = sys.modules.get(module)
        if frames is not None and isinstance(data, (frames.DataFrame, frames.Series)):
            return False
    return hasattr(data, "__arrow_c_stream__")


def as_stream(data: object, identifier: str, columns: list[str], calendar_columns: set[str],
              value_type: pa.DataType, mapping: Mapping[str, str] | None = None
              ) -> pa.RecordBatchReader:
    """A stream source as a reader whose batches are :func:`as_table` of each batch read,
    one at a time, so that a stream larger than memory is written in bounded memory. The
    first batch fixes the types; a later batch is cast to them."""
    try:
        # A pyarrow reader is read as it is: through the C stream interface an exception of its
        # source (Ctrl-C, its own error) would come out as a message alone.
        reader = data if isinstance(data, pa.RecordBatchReader) else \
            pa.RecordBatchReader.from_stream(data)
    except (pa.ArrowException, ValueError, TypeError) as error:
        raise RefusedValueError(f"Data for {identifier} cannot form a stream: "
                                f"{type(error).__name__}: {error}") from error

    def convert(batch: pa.RecordBatch) -> pa.Table:
        return as_table(pa.Table.from_batches([batch], reader.schema), identifier, columns,
                        calendar_columns, value_type, mapping)

    batches = iter(reader)
    first = next(batches, None)
    head = convert(first if first is not None
                   else pa.RecordBatch.from_pylist([], schema=reader.schema))
    schema = head.schema

    def converted() -> Iterator[pa.RecordBatch]:
        yield from head.to_batches()
        for batch in batches:
            table = convert(batch)
            yield from (table if table.schema == schema else table.cast(schema)).to_batches()

    return pa.RecordBatchReader.from_batches(schema, converted())


def _mapping_hint(missing: list[str], extra: list[str], renames: dict[str, str]) -> str:
    """A ``columns=`` to suggest when the data names its columns its own way: each missing
    column paired with the unknown one it most likely is (one that starts like it, or looks
    like it), the rest in order."""
    if not missing or not extra:
        return ""
    left = list(extra)
    pairs: dict[str, str] = dict(renames)
    for name in missing:
        folded = name.casefold()
        likely = [e for e in left if e.casefold().startswith(folded)
                  or folded.startswith(e.casefold())]
        likely = likely or difflib.get_close_matches(name, left, n=1, cutoff=0.6)
        if likely:
            pairs[likely[0]] = name
            left.remove(likely[0])
    unpaired = [name for name in missing if name not in pairs.values()]
    pairs.update(zip(left, unpaired))
    shown = ", ".join(f"{yours!r}: {theirs!r}" for yours, theirs in pairs.items())
    return f"; to use your own column names pass columns={{{shown}}}"


def _any_table(data: object, identifier: str, columns: list[str], renames: dict[str, str]
               ) -> pa.Table:
    if isinstance(data, pa.Table):
        return data
    if isinstance(data, pa.RecordBatch):
        return pa.Table.from_batches([data])
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(data, pandas.Series):
        data = data.to_frame(name=identifier if data.name is None else data.name)
    if pandas is not None and isinstance(data, pandas.DataFrame):
        return _from_pandas(data, columns, renames)
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(data, polars.DataFrame):
        return data.to_arrow()
    if hasattr(data, "__arrow_c_stream__"):
        return pa.table(data)
    if isinstance(data, Mapping):
        return pa.table(dict(data))
    raise _NotData(f"Data for {identifier} is a pyarrow Table or RecordBatch, a pandas "
                    f"or polars DataFrame, an object with __arrow_c_stream__ or a dict, not "
                    f"{type(data).__name__}")


class _NotData(TypeError):
    """Data of a kind assign() does not take at all (not a refusal of its cells)."""


def _from_pandas(frame: Any, columns: list[str], renames: dict[str, str]) -> pa.Table:
    # Index levels named after the identifier's columns (or mapped to them) are data; an
    # unnamed or other index (the usual RangeIndex) is not.
    levels = [name for name in frame.index.names if name is not None]
    if any(renames.get(name, name) in columns for name in levels):
        frame = frame.reset_index()
    return pa.Table.from_pandas(frame, preserve_index=False)


def _readable(column: pa.ChunkedArray, calendar: bool, index: bool, identifier: str, name: str
              ) -> pa.ChunkedArray:
    """The column in a type the table road reads: string views as strings, dictionaries
    decoded except element names of an index column, which the road looks up once per code
    (pandas and polars categoricals arrive so). Calendar columns go as they are: the road reads
    names, ISO texts, dates and timestamps (with or without a time zone) by one rule."""
    kind = column.type
    try:
        if index and not calendar and pa.types.is_dictionary(kind) and (
                pa.types.is_string(kind.value_type) or pa.types.is_large_string(kind.value_type)):
            return column
        if pa.types.is_dictionary(kind):
            column = pc.cast(column, kind.value_type)
            kind = column.type
        if pa.types.is_string_view(kind):
            column = pc.cast(column, pa.large_string())
    except pa.ArrowInvalid as error:
        raise RefusedValueError(f"Column {name} of the data for {identifier}: {error}") from error
    return column
