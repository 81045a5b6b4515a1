"""Turning the data a user hands to ``assign`` into the Arrow table the module's table road
takes: columns matched by name, in the identifier's order, of types the road reads."""

from __future__ import annotations

import importlib
import sys
from collections.abc import Mapping
from types import ModuleType
from typing import Any

import pyarrow as pa
import pyarrow.compute as pc

from .errors import RefusedValueError

__all__ = ["as_table", "dictionary_encoded", "is_column_dict", "require"]


def require(module: str, needed_by: str) -> ModuleType:
    """An optional dependency, or an ImportError that says how to get it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(f"{needed_by} needs {module}, which is not installed: "
                          f"pip install {module}") from error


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


def as_table(data: object, identifier: str, columns: list[str], calendar_columns: set[str],
             value_type: pa.DataType) -> pa.Table:
    """``data`` as a table with exactly ``columns``, in that order. A column without a type
    (empty, or all missing) takes the type its cells would have: ``value_type`` for the
    identifier's own column."""
    try:
        table = _any_table(data, identifier, columns)
    except (pa.ArrowException, ValueError, TypeError) as error:
        if isinstance(error, _NotData):
            raise TypeError(str(error)) from None
        # pyarrow's and pandas' refusals (mixed or unconvertible cells, duplicate column
        # names) are refusals of the data, as every other one of assign().
        raise RefusedValueError(f"Data for {identifier} cannot form a table: "
                                f"{type(error).__name__}: {error}") from error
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
        raise RefusedValueError(f"Data for {identifier}: {'; '.join(problems)} (its columns are "
                                f"{', '.join(columns)})")
    table = table.select(columns)
    for position, name in enumerate(columns):
        column = table.column(position)
        if pa.types.is_null(column.type):
            column = column.cast(value_type if name == identifier else pa.string())
        column = _readable(column, name in calendar_columns, identifier, name)
        table = table.set_column(position, name, column)
    return table


def _any_table(data: object, identifier: str, columns: list[str]) -> pa.Table:
    if isinstance(data, pa.Table):
        return data
    if isinstance(data, pa.RecordBatch):
        return pa.Table.from_batches([data])
    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(data, pandas.Series):
        data = data.to_frame(name=identifier if data.name is None else data.name)
    if pandas is not None and isinstance(data, pandas.DataFrame):
        return _from_pandas(data, columns)
    polars = sys.modules.get("polars")
    if polars is not None and isinstance(data, polars.DataFrame):
        return data.to_arrow()
    if hasattr(data, "__arrow_c_stream__"):
        return pa.table(data)
    if isinstance(data, Mapping):
        return pa.table(dict(data))
    raise _NotData(f"assign() of {identifier} takes a pyarrow Table or RecordBatch, a pandas "
                    f"or polars DataFrame, an object with __arrow_c_stream__ or a dict, not "
                    f"{type(data).__name__}")


class _NotData(TypeError):
    """Data of a kind assign() does not take at all (not a refusal of its cells)."""


def _from_pandas(frame: Any, columns: list[str]) -> pa.Table:
    # Index levels named after the identifier's columns are data; an unnamed or other index
    # (the usual RangeIndex) is not.
    levels = [name for name in frame.index.names if name is not None]
    if any(name in columns for name in levels):
        frame = frame.reset_index()
    return pa.Table.from_pandas(frame, preserve_index=False)


def _readable(column: pa.ChunkedArray, calendar: bool, identifier: str, name: str
              ) -> pa.ChunkedArray:
    """The column in a type the table road reads: dictionaries decoded, string views as
    strings, calendar columns as millisecond timestamps."""
    kind = column.type
    try:
        if pa.types.is_dictionary(kind):
            column = pc.cast(column, kind.value_type)
            kind = column.type
        if pa.types.is_string_view(kind):
            column = pc.cast(column, pa.large_string())
            kind = column.type
        if calendar and (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
            column = pc.cast(column, pa.timestamp("ms"))
        elif calendar and (pa.types.is_timestamp(kind) or pa.types.is_date(kind)):
            if pa.types.is_timestamp(kind) and kind.tz is not None:
                column = pc.cast(column, pa.timestamp(kind.unit))
            column = pc.cast(column, pa.timestamp("ms"))
    except pa.ArrowInvalid as error:
        raise RefusedValueError(f"Column {name} of the data for {identifier}: {error}") from error
    return column
