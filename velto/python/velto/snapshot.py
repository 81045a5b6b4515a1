"""Snapshots: the data of a project's sets and identifiers kept as Arrow tables, put back with
:meth:`Project.restore`, and saved to a folder of Parquet or CSV files.

A snapshot holds, for each identifier, the table its values came out as (for a set or calendar:
one column of element names, in the set's order) and the data version it had. Restoring writes
only what has moved since, sets first (each superset before its subsets), then values, all in
one undo scope of the module, so that a refused restore leaves the project as it was.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import urllib.parse
import weakref
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import pyarrow as pa

from . import _codes
from ._progress import Progress
from .errors import RefusedValueError, UnknownIdentifierError, translated

if TYPE_CHECKING:
    import veltopy

    from .identifiers import Identifier, Registry

__all__ = ["Snapshot"]

MANIFEST = "manifest.json"
_FORMAT_NAME = "velto-snapshot"
_FORMAT_VERSION = 1
_FORMATS = ("parquet", "csv")
_SET_KINDS = ("set", "calendar")
# The longest file name stem, well inside every file system's limit of 255 bytes.
_STEM_LENGTH = 80


@dataclass(frozen=True)
class _Entry:
    name: str
    kind: str
    table: pa.Table
    version: int
    # A subset's superset, which a restore writes first.
    subset_of: str | None = None


class Snapshot:
    """The data of some of a project's sets and identifiers at one moment.

    Made by :meth:`Project.snapshot`, put back by :meth:`Project.restore`, written by
    :meth:`write` (or :meth:`to_parquet`) and read back by :meth:`read` (or
    :meth:`from_parquet`). ``snapshot[name]`` is an identifier's table: its index columns and a
    value column named after it, or for a set or calendar one column of its element names in
    the set's order.
    """

    def __init__(self, entries: Iterable[_Entry]) -> None:
        """Internal: use :meth:`Project.snapshot` or :meth:`read`."""
        self._entries = {entry.name: entry for entry in _in_restore_order(entries)}
        # The project that last held exactly this data, and its data versions then: restoring
        # into it writes only what moved since. A snapshot read from files has none yet.
        self._holder: weakref.ref[Registry] | None = None
        self._held_versions: dict[str, int] = {}

    # -- what it holds

    @property
    def names(self) -> tuple[str, ...]:
        """The names, in the order a restore writes them: sets (supersets first), then the
        other identifiers by name."""
        return tuple(self._entries)

    @property
    def kinds(self) -> dict[str, str]:
        """Each name's kind (set, calendar, parameter, ...)."""
        return {name: entry.kind for name, entry in self._entries.items()}

    @property
    def versions(self) -> dict[str, int]:
        """The data version each identifier had when the snapshot was taken."""
        return {name: entry.version for name, entry in self._entries.items()}

    @property
    def tables(self) -> Mapping[str, pa.Table]:
        """Every table by name."""
        return {name: entry.table for name, entry in self._entries.items()}

    def elements(self, name: str) -> list[str]:
        """A set's or calendar's element names, in the set's order."""
        entry = self._entry(name)
        if entry.kind not in _SET_KINDS:
            raise RefusedValueError(f"{name} is a {entry.kind}, not a set: its data is "
                                    f"snapshot[{name!r}]")
        elements: list[str] = entry.table.column(0).to_pylist()
        return elements

    def __getitem__(self, name: str) -> pa.Table:
        return self._entry(name).table

    def __contains__(self, name: object) -> bool:
        return name in self._entries

    def __iter__(self) -> Iterator[str]:
        return iter(self._entries)

    def __len__(self) -> int:
        return len(self._entries)

    def __repr__(self) -> str:
        sets = sum(entry.kind in _SET_KINDS for entry in self._entries.values())
        return f"<velto.Snapshot of {sets} set(s) and {len(self) - sets} other identifier(s)>"

    def _entry(self, name: str) -> _Entry:
        entry = self._entries.get(name)
        if entry is None:
            raise UnknownIdentifierError(f"The snapshot holds no identifier named {name}")
        return entry

    # -- files

    def write(self, folder: str | os.PathLike[str], format: Literal["parquet", "csv"] = "parquet",
              progress: bool | None = None) -> Path:
        """Writes the snapshot into ``folder`` (made if missing; it must be empty): one file
        per identifier and the manifest ``manifest.json``, written last. Returns the folder.

        ``format`` is ``"parquet"`` (exact, and what :meth:`from_parquet` reads) or ``"csv"``
        (for other programs; :meth:`read` reads it back with the types the manifest
        records). ``progress`` shows a bar per file: True, False, or None for on a terminal or
        in a notebook only.
        """
        if format not in _FORMATS:
            raise ValueError(f"Snapshot format is 'parquet' or 'csv', not {format!r}")
        target = Path(folder)
        if target.exists() and (not target.is_dir() or any(target.iterdir())):
            raise FileExistsError(f"Snapshot folder {target} is not an empty folder: give a "
                                  "new or empty one")
        made = not target.exists()
        target.mkdir(parents=True, exist_ok=True)
        records: list[dict[str, Any]] = []
        try:
            file_names = _file_names(self._entries, format)
            with Progress(len(self._entries), "writing snapshot", progress) as bar:
                for entry in self._entries.values():
                    file_name = file_names[entry.name]
                    _write_table(entry.table, target / file_name, format)
                    records.append(_record(entry, file_name))
                    bar.advance()
            (target / MANIFEST).write_text(_manifest_text(format, records), encoding="utf-8")
        except BaseException:
            # A folder without its manifest is no snapshot: take away what was written.
            for record in records:
                (target / str(record["file"])).unlink(missing_ok=True)
            if made:
                with contextlib.suppress(OSError):
                    target.rmdir()
            raise
        return target

    def to_parquet(self, folder: str | os.PathLike[str]) -> Path:
        """Writes the snapshot as Parquet files and a manifest into ``folder`` (see
        :meth:`write`)."""
        return self.write(folder, format="parquet")

    @classmethod
    def read(cls, folder: str | os.PathLike[str]) -> Snapshot:
        """Reads a snapshot that :meth:`write` wrote, Parquet or CSV.

        The folder is outside input: every file its manifest names must be a plain file in
        the folder itself, and every table must be what the manifest records. Anything else
        raises :class:`RefusedValueError` naming the folder, the file and what is wrong, and
        showing nothing of the file's content."""
        source = Path(folder)
        manifest = _read_manifest(source)
        data_format = manifest["data_format"]
        records = _checked_records(source, manifest["identifiers"])
        entries = []
        for record in records:
            table = _read_table(source, record, data_format)
            entries.append(_Entry(record.name, record.kind, table, record.version,
                                  record.subset_of))
        return cls(entries)

    @classmethod
    def from_parquet(cls, folder: str | os.PathLike[str]) -> Snapshot:
        """Reads a snapshot that :meth:`to_parquet` wrote."""
        data_format = _read_manifest(Path(folder))["data_format"]
        if data_format != "parquet":
            raise ValueError(f"Snapshot in {folder} is written as {data_format}, not Parquet: "
                             "read it with Snapshot.read()")
        return cls.read(folder)

    # -- taking and restoring, for the project

    @classmethod
    def _take(cls, project: Registry, names: Iterable[str] | str | None) -> Snapshot:
        api = project.session.api
        chosen = project.session.names(_codes.DATA_NODE_TYPES - {_codes.NODE_INDEX}) \
            if names is None else _names(project, names)
        entries = []
        with translated():
            for name in chosen:
                identifier = project.identifier(name)
                version = api.data_version(name)
                subset_of = None
                if identifier.kind in _SET_KINDS:
                    table = pa.table({name: pa.array(api.get_set_values(name), pa.string())})
                    subset_of = identifier.range
                else:
                    table = api.get_values_dataframe_arrow(name, [])
                entries.append(_Entry(name, identifier.kind, table, version, subset_of))
        snapshot = cls(entries)
        snapshot._hold(project, snapshot.versions)
        return snapshot

    def _restore(self, project: Registry, *, drop_hidden: bool = False) -> None:
        """Writes what moved back. With ``drop_hidden`` an identifier that moved is emptied
        first, so that values it keeps hidden over elements that left their set (added after
        the snapshot and taken out again by the restore) are gone too: the project is then
        exactly as it was, which scenario workers need; a user's restore keeps them."""
        api = project.session.api
        for entry in self._entries.values():
            _check_fits(project.identifier(entry.name)
                        if project.session.nodes.get(entry.name) in _codes.DATA_NODE_TYPES
                        else None, entry)
        held = self._held_versions if self._holder is not None and \
            self._holder() is project else {}
        with translated(), _undo_scope(api):
            for entry in self._entries.values():
                # Checked just before its write: rewriting a superset may move its subsets and
                # the identifiers over it.
                if held.get(entry.name) == api.data_version(entry.name):
                    continue
                if entry.kind in _SET_KINDS:
                    api.add_set_values(entry.name, entry.table.column(0).to_pylist())
                else:
                    if drop_hidden:
                        api.identifier_empty(api.get_identifier_info(entry.name).data_handle)
                    api.add_values_dataframe_arrow(entry.name, entry.table,
                                                   {"update": False, "checking": True})
            versions = {name: api.data_version(name) for name in self._entries}
        self._hold(project, versions)

    def _hold(self, project: Registry, versions: dict[str, int]) -> None:
        self._holder = weakref.ref(project)
        self._held_versions = versions


def _names(project: Registry, names: Iterable[str] | str) -> list[str]:
    chosen = [names] if isinstance(names, str) else list(names)
    for name in chosen:
        node_type = project.session.node_type(name)
        if node_type == _codes.NODE_INDEX:
            raise RefusedValueError(f"{name} is an index of {project.identifier(name).range}: "
                                    "snapshot the set itself")
        if node_type == _codes.NODE_PROCEDURE:
            raise RefusedValueError(f"{name} is a procedure, which holds no data: a snapshot or "
                                    "export takes sets and identifiers")
        project.identifier(name)  # refuses sections by name
    if len(set(chosen)) != len(chosen):
        raise RefusedValueError(f"Snapshot names given twice: {', '.join(chosen)}")
    return chosen


def _in_restore_order(entries: Iterable[_Entry]) -> list[_Entry]:
    """Sets before values, each set after the supersets it has in the snapshot (sorted by the
    length of that chain), then by name."""
    listed = list(entries)
    superset = {entry.name: entry.subset_of for entry in listed}

    def depth(name: str) -> int:
        steps = 0
        above = superset.get(name)
        while above is not None and above in superset and steps <= len(superset):
            steps += 1
            above = superset[above]
        return steps

    return sorted(listed, key=lambda entry: (entry.kind not in _SET_KINDS, depth(entry.name),
                                             entry.name))


def _check_fits(identifier: Identifier | None, entry: _Entry) -> None:
    """Refuses, before anything is written, an entry that does not fit the project's
    identifier of its name."""
    if identifier is None:
        raise UnknownIdentifierError(f"The snapshot holds {entry.name}, which the project does "
                                     "not have")
    if identifier.kind != entry.kind:
        raise RefusedValueError(f"The snapshot's {entry.name} is a {entry.kind}, and the "
                                f"project's is a {identifier.kind}")
    expected = [entry.name] if entry.kind in _SET_KINDS else [*identifier.index_names,
                                                              entry.name]
    if entry.table.column_names != expected:
        raise RefusedValueError(f"The snapshot's table of {entry.name} has the columns "
                                f"{', '.join(entry.table.column_names)}; {entry.name} has "
                                f"{', '.join(expected)}")


@contextlib.contextmanager
def _undo_scope(api: veltopy.VeltoAPI) -> Iterator[None]:
    """One undo scope of the module over several calls: everything written in it is put back
    when it ends with an exception."""
    api.journal_begin()
    try:
        yield
    except BaseException:
        api.journal_rollback()
        raise
    api.journal_commit()


# -- files


def _file_names(names: Iterable[str], data_format: str) -> dict[str, str]:
    """Each identifier's file name: its own name, so ``Demand`` is ``Demand.parquet``.

    ASCII letters, digits, ``_`` and ``-`` stay as they are; any other character is
    percent-encoded as UTF-8 (so no name holds a path separator, a dot or a space), and a
    stem is cut to 80 characters. A stem that is already taken, compared without case (as
    case-blind file systems do), gets ``~2``, ``~3``, ... in the order of the manifest.
    """
    files: dict[str, str] = {}
    taken: set[str] = set()
    for name in names:
        stem = urllib.parse.quote(name, safe="-").replace(".", "%2E").replace("~", "%7E")
        stem = stem[:_STEM_LENGTH]
        candidate, count = stem, 1
        while candidate.casefold() in taken:
            count += 1
            candidate = f"{stem}~{count}"
        taken.add(candidate.casefold())
        files[name] = f"{candidate}.{data_format}"
    return files


def _record(entry: _Entry, file_name: str) -> dict[str, Any]:
    return {"name": entry.name, "kind": entry.kind, "file": file_name,
            "rows": entry.table.num_rows, "version": entry.version, "subset_of": entry.subset_of,
            "columns": [{"name": field.name, "type": str(field.type)}
                        for field in entry.table.schema]}


def _manifest_text(data_format: str, records: list[dict[str, Any]]) -> str:
    """The manifest as JSON with one line per identifier, for people reading it."""
    head = {"format": _FORMAT_NAME, "version": _FORMAT_VERSION, "data_format": data_format}
    lines = [json.dumps(record, ensure_ascii=False) for record in records]
    return (json.dumps(head, ensure_ascii=False)[:-1] + ',\n "identifiers": [\n  ' +
            ",\n  ".join(lines) + "\n ]\n}\n")


def _write_table(table: pa.Table, path: Path, data_format: str) -> None:
    if data_format == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(table, path)
    else:
        import pyarrow.csv as pcsv

        pcsv.write_csv(table, path)


@dataclass(frozen=True)
class _Record:
    """One identifier's line of a manifest, checked."""

    name: str
    kind: str
    file: str
    rows: int
    version: int
    subset_of: str | None
    schema: pa.Schema


def _checked_records(folder: Path, listed: object) -> list[_Record]:
    """The manifest's lines, each checked for its fields, its file a plain file of the folder,
    and no name or file given twice."""
    if not isinstance(listed, list):
        raise RefusedValueError(f"Snapshot manifest in {folder}: 'identifiers' is not a list")
    records = []
    names: set[str] = set()
    files: set[str] = set()
    for position, line in enumerate(listed, 1):
        record = _checked_record(folder, position, line)
        for what, value, seen in (("identifier", record.name, names),
                                  ("file", record.file, files)):
            if value in seen:
                raise RefusedValueError(f"Snapshot manifest in {folder} names the {what} "
                                        f"{value} twice")
            seen.add(value)
        records.append(record)
    return records


def _checked_record(folder: Path, position: int, line: object) -> _Record:
    where = f"Snapshot manifest in {folder}, identifier {position}"
    if not isinstance(line, Mapping):
        raise RefusedValueError(f"{where}: is not an object of name, kind, file, ...")

    def field(key: str, kinds: type | tuple[type, ...], allow_none: bool = False) -> Any:
        value = line.get(key)
        if (value is None and allow_none) or (isinstance(value, kinds) and
                                               not isinstance(value, bool)):
            return value
        raise RefusedValueError(f"{where}: '{key}' is missing or not a "
                                f"{getattr(kinds, '__name__', 'number')}")

    name = field("name", str)
    where = f"Snapshot manifest in {folder}, {name}"
    kind = field("kind", str)
    file = _plain_file(folder, field("file", str))
    rows = field("rows", int)
    if rows < 0:
        raise RefusedValueError(f"{where}: 'rows' is negative")
    columns = field("columns", list)
    try:
        schema = pa.schema([(column["name"], _arrow_type(column["type"]))
                            for column in columns])
    except (KeyError, TypeError, ValueError, pa.ArrowException):
        raise RefusedValueError(f"{where}: 'columns' is not a list of column names and Arrow "
                                "types") from None
    if not schema.names or not all(isinstance(column, str) for column in schema.names):
        raise RefusedValueError(f"{where}: 'columns' names no columns")
    if kind in _SET_KINDS and (schema.names != [name] or not pa.types.is_string(
            schema.field(0).type)):
        raise RefusedValueError(f"{where}: a {kind} is one text column named after it")
    return _Record(name, kind, file, rows, field("version", int), field("subset_of", str, True),
                   schema)


def _plain_file(folder: Path, name: str) -> str:
    """The name of a plain file inside the folder itself: no path, no link, nothing else."""
    problem = None
    if not name or name in (".", "..") or "/" in name or "\\" in name or "\0" in name:
        problem = "is not a plain file name inside the snapshot's folder"
    else:
        path = folder / name
        if path.is_symlink():
            problem = "is a link, which a snapshot does not hold"
        elif not path.exists():
            raise FileNotFoundError(f"Snapshot in {folder}: the file {name!r} its manifest "
                                    "names is missing")
        elif not path.is_file():
            problem = "is not a file"
        elif path.resolve().parent != folder.resolve():
            problem = "is not inside the snapshot's folder"
    if problem is not None:
        raise RefusedValueError(f"Snapshot in {folder}: the file {name!r} its manifest names "
                                f"{problem}")
    return name


_DICTIONARY = re.compile(r"dictionary<values=(.+), indices=(\w+), ordered=([01])>\Z")


def _arrow_type(text: object) -> pa.DataType:
    """The Arrow type a manifest records by its name (str() of the type)."""
    if not isinstance(text, str):
        raise TypeError("an Arrow type is named by a text")
    dictionary = _DICTIONARY.match(text)
    if dictionary:
        values, indices, ordered = dictionary.groups()
        return pa.dictionary(pa.type_for_alias(indices), _arrow_type(values), ordered == "1")
    return pa.type_for_alias(text)


def _parsed(path: Path, data_format: str, schema: pa.Schema) -> pa.Table | None:
    """The file's table, or None when the library cannot read it."""
    try:
        if data_format == "parquet":
            import pyarrow.parquet as pq

            return pq.read_table(path)
        import pyarrow.csv as pcsv

        return pcsv.read_csv(
            path, parse_options=pcsv.ParseOptions(newlines_in_values=True),
            convert_options=pcsv.ConvertOptions(
                column_types={field.name: field.type for field in schema},
                strings_can_be_null=False, quoted_strings_can_be_null=False))
    except (pa.ArrowException, OSError, ValueError, TypeError):
        return None


def _cast(table: pa.Table, schema: pa.Schema) -> pa.Table | None:
    try:
        return table.cast(schema)
    except (pa.ArrowException, ValueError, TypeError):
        return None


def _read_table(folder: Path, record: _Record, data_format: str) -> pa.Table:
    """A file's table, exactly as the manifest records it; a file that does not fit is
    refused without showing any of its content."""
    path = folder / record.file
    schema = record.schema

    def refused(problem: str) -> RefusedValueError:
        return RefusedValueError(f"Snapshot in {folder}: the file {record.file} of "
                                 f"{record.name} {problem}")

    table = _parsed(path, data_format, schema)
    if table is None:
        # Raised outside the library's exception, whose text may quote the file.
        raise refused(f"cannot be read as {data_format} with the columns its manifest "
                      f"records ({', '.join(map(str, schema))})")
    if not table.schema.equals(schema):
        if table.column_names != schema.names:
            raise refused(f"does not hold the columns {', '.join(schema.names)} its manifest "
                          "records")
        cast = _cast(table, schema)
        if cast is None:
            raise refused(f"does not hold the types its manifest records "
                          f"({', '.join(map(str, schema))})")
        table = cast
    if table.num_rows != record.rows:
        raise refused(f"holds {table.num_rows} rows, and its manifest says {record.rows}")
    # A set's element and an identifier's index are names: a null is no name.
    keys = table.columns if record.kind in _SET_KINDS else table.columns[:-1]
    if any(column.null_count for column in keys):
        raise refused("has an empty element name")
    return table


def _read_manifest(folder: Path) -> dict[str, Any]:
    path = folder / MANIFEST
    if not path.is_file():
        raise FileNotFoundError(f"No snapshot in {folder}: {MANIFEST} is missing")
    if path.is_symlink():
        raise RefusedValueError(f"Snapshot in {folder}: {MANIFEST} is a link, which a snapshot "
                                "does not hold")
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except (ValueError, OSError):
        raise RefusedValueError(f"Snapshot in {folder}: {MANIFEST} is not JSON text in "
                                "UTF-8") from None
    if not (isinstance(manifest, dict) and manifest.get("format") == _FORMAT_NAME and
            isinstance(manifest.get("identifiers"), list)):
        raise RefusedValueError(f"Snapshot in {folder}: {MANIFEST} is not a snapshot manifest")
    if manifest.get("version") != _FORMAT_VERSION:
        raise RefusedValueError(f"Snapshot in {folder}: {MANIFEST} has version "
                                f"{manifest.get('version')!r}; this velto reads version "
                                f"{_FORMAT_VERSION}")
    if manifest.get("data_format") not in _FORMATS:
        raise RefusedValueError(f"Snapshot in {folder}: {MANIFEST} gives the data format "
                                f"{manifest.get('data_format')!r}, not 'parquet' or 'csv'")
    checked: dict[str, Any] = manifest
    return checked
