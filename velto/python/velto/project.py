"""The project object: opening or attaching to a project, and finding its identifiers by name."""

from __future__ import annotations

import difflib
import gc
import html
import inspect
import os
import threading
import warnings
import weakref
from collections.abc import Iterator
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, ClassVar, TypeVar

import veltopy

from . import _codes
from .errors import (
    ProcedureError,
    ProjectClosedError,
    ProjectError,
    UnknownElementError,
    UnknownIdentifierError,
    VeltoError,
    translated,
)

if TYPE_CHECKING:
    from collections.abc import Iterable

    from .identifiers import (
        ElementParameter,
        Identifier,
        NumericParameter,
        Procedure,
        Set,
        StringParameter,
    )
    from .snapshot import Snapshot

    _Typed = TypeVar("_Typed", bound=Identifier)

__all__ = ["Project"]


# Identifiers a project shows in a notebook.
_HTML_IDENTIFIERS = 200


class _ElementNumbers:
    """Name to element number and back for the members of one set, asked of the module's
    element service, which keeps them per set and data version for every road."""

    def __init__(self, api: veltopy.VeltoAPI, set_name: str) -> None:
        self._api = api
        self._set_name = set_name

    def number(self, name: str) -> int | None:
        """The element number of a member, None for a name the set does not hold."""
        try:
            with translated():
                return self._api.get_setelement_number(self._set_name, name)
        except UnknownElementError:
            return None

    def name(self, number: int) -> str:
        """The name of an element number."""
        with translated():
            return self._api.get_setelement_names(self._set_name,
                                                  veltopy.int_vector([number]))[0]


class Project:
    """An open Velto project: its identifiers and procedures by name, and closing it.

    ``project["Demand"]`` gives what the name is; typed code takes the accessor of its kind
    (:meth:`set`, :meth:`parameter`, :meth:`scalar`, :meth:`string_parameter`,
    :meth:`element_parameter`, :meth:`procedure`).

    Make one with :meth:`open` (a project file on a runtime folder, by default the bundled
    reference runtime) or :meth:`attach` (inside a runtime that already has the project open).
    One project is open per process at a time. Use it as a context manager, or call
    :meth:`close`, to close it.
    """

    _current: ClassVar[weakref.ref[Project] | None] = None

    def __init__(self, *arguments: object, **keywords: object) -> None:
        """Refused: a project comes from :meth:`open` or :meth:`attach`."""
        raise TypeError("A Project is made by velto.Project.open(path) or "
                        "velto.Project.attach()")

    # help() and signature() show no constructor: a project comes from open() or attach().
    __init__.__signature__ = inspect.Signature()  # type: ignore[attr-defined]

    @classmethod
    def _connect(cls, runtime_dir: str, command: str, path: Path | None) -> Project:
        """Opens the connection; raises after closing what it opened when the model cannot
        be walked."""
        self = object.__new__(cls)
        self._setup(runtime_dir, command, path)
        return self

    def _setup(self, runtime_dir: str, command: str, path: Path | None) -> None:
        self._path = path
        self._api: veltopy.VeltoAPI | None = None
        self._nodes: dict[str, int] = {}
        self._identifiers: dict[str, Identifier] = {}
        self._procedures: dict[str, Procedure] = {}
        # Changes of a set's elements read, then write: one at a time, so none is lost.
        self._set_lock = threading.RLock()
        # A failure that neither its class nor its code places (no runtime in the folder)
        # means the project cannot be opened.
        with translated(ProjectError):
            self._api = veltopy.VeltoAPI(runtime_dir, command, self, False)
            try:
                self._api.walk_model(0)
                self._nodes = {name: info.me_type
                               for name, info in self._api.get_all_model_identifiers().items()}
            except BaseException:
                self.close()
                raise
        Project._current = weakref.ref(self)

    @classmethod
    def open(cls, path: str | os.PathLike[str], runtime: str | os.PathLike[str] | None = None,
             *, replace: bool | None = None) -> Project:
        """Opens the project file ``path`` on the runtime in the folder ``runtime``.

        Without ``runtime`` the reference runtime installed with veltopy is used. One project
        is open per process; ``replace`` says what happens to one already open:

        - ``None`` (the default): when it is the same file (a notebook cell run again), it is
          closed with a :class:`UserWarning` and opened anew; another file is refused;
        - ``True``: whichever project is open is closed first;
        - ``False``: always refused (for programs that must never close a project silently).

        Raises :class:`ProjectError` when a project is refused as above, when the file cannot
        be opened, or when no runtime is found in the folder.
        """
        project_file = Path(path)
        current = cls._open_project()
        if current is not None:
            same_file = current._path is not None and project_file.resolve() == current._path
            if replace or (replace is None and same_file):
                if not replace:
                    warnings.warn(f"Closing the project {current._path} to open it again",
                                  UserWarning, stacklevel=2)
                current.close()
            else:
                cls._refuse_second_project()
        if '"' in str(project_file):
            raise ProjectError(f"Project path holds a double quote, which the runtime's command "
                               f"line cannot carry: {project_file}")
        if not project_file.is_file():
            raise ProjectError(f"No project file at {project_file}")
        if runtime is None:
            import veltopy_reference

            runtime_dir = veltopy_reference.runtime_dir()
        else:
            runtime_dir = os.fspath(runtime)
            if not runtime_dir:
                raise ProjectError("Runtime folder is empty: give the folder that holds the "
                                   "runtime library, or None for the reference runtime")
        # Quoted, so that a path with blanks stays one word of the command line.
        return cls._connect(runtime_dir, f'"{project_file.resolve()}"', project_file.resolve())

    @classmethod
    def attach(cls) -> Project:
        """The project of the runtime that hosts this interpreter (lead mode, as under
        ``velto-host``). Called again, it returns the same project while that is open."""
        current = cls._current() if cls._current is not None else None
        if current is not None and current.lead and not current.closed:
            return current
        current = cls._open_project()
        if current is not None:
            raise ProjectError(f"A project is already open in this process: {current._path}; "
                               "attach() is for a script that runs inside a runtime")
        try:
            return cls._connect("", "", None)
        except VeltoError as error:
            # The code goes with the error once: str() adds it to the message.
            raise ProjectError(f"No project to attach to (attach() works inside a runtime "
                               f"that has a project open, such as velto-host): {error.message}",
                               error.code) from error

    @classmethod
    def _open_project(cls) -> Project | None:
        current = cls._current() if cls._current is not None else None
        if current is not None and not current.closed:
            # A project nobody holds any more may live on in a reference cycle (its
            # identifiers refer to it) until the collector frees, and so closes, it.
            del current
            gc.collect()
            current = cls._current() if cls._current is not None else None
        return current if current is not None and not current.closed else None

    @classmethod
    def _refuse_second_project(cls) -> None:
        current = cls._open_project()
        if current is not None:
            where = current._path if current._path is not None else "the runtime's project"
            raise ProjectError(f"A project is already open in this process: {where}; close it "
                               "(project.close() or a with block) before opening another")

    @property
    def path(self) -> Path | None:
        """The project file, or None for an attached project."""
        return self._path

    @property
    def lead(self) -> bool:
        """True when attached to the runtime that hosts this interpreter."""
        return self._path is None

    @property
    def closed(self) -> bool:
        return self._api is None

    def close(self) -> None:
        """Closes the project (an attached project is left open in its runtime); idempotent."""
        if self._api is not None:
            api, self._api = self._api, None
            self._identifiers.clear()
            self._procedures.clear()
            api.close()

    def __enter__(self) -> Project:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        where = self._path if self._path is not None else "attached"
        if self.closed:
            return f"<velto.Project {where} (closed)>"
        return (f"<velto.Project {where} (open): {len(self)} identifiers, "
                f"{len(self.procedures())} procedures>")

    def __dir__(self) -> list[str]:
        # What a user can reach: the public members, not the layer's own.
        return sorted(name for name in super().__dir__() if not name.startswith("_"))

    def _repr_html_(self) -> str:
        """The identifiers with kind, indices and stored count, and the procedures, for
        notebooks."""
        from .identifiers import _html_table

        title = f"<p><b>{html.escape(repr(self)[1:-1])}</b></p>"
        if self.closed:
            return title
        names = self.identifiers()
        rows = [self._row_of(name) for name in names[:_HTML_IDENTIFIERS]]
        more = len(names) - len(rows)
        procedures = ", ".join(f"{name}({', '.join(self.procedure(name).arguments)})"
                               for name in self.procedures())
        return (title + _html_table(["identifier", "kind", "indices", "stored"], rows)
                + (f"<p>&hellip; {more:,} more identifiers</p>" if more else "")
                + (f"<p>procedures: {html.escape(procedures)}</p>" if procedures else ""))

    def _row_of(self, name: str) -> list[object]:
        identifier = self._identifier(name)
        try:
            stored: object = len(identifier)
        except VeltoError as error:
            stored = f"unreadable: {error.message}"
        return [name, identifier.kind, ", ".join(identifier.index_names), stored]

    def _ipython_key_completions_(self) -> list[str]:
        return sorted(n for n, t in self._nodes.items() if t in _codes.NAMED_NODE_TYPES)

    # -- identifiers by name

    def __getitem__(self, name: str) -> Any:
        """The identifier or procedure of that name: a :class:`Set` for a set, calendar or
        index, a :class:`NumericParameter`, :class:`StringParameter` or
        :class:`ElementParameter` for what holds values, a :class:`Procedure` for a procedure.

        Its class depends on the model, which a type checker cannot see, so it is typed
        ``Any``; typed code takes the accessor of its kind: :meth:`set`, :meth:`parameter`,
        :meth:`string_parameter`, :meth:`element_parameter`, :meth:`scalar`,
        :meth:`procedure`.
        """
        if self._node_type(name) == _codes.NODE_PROCEDURE:
            return self.procedure(name)
        return self._identifier(name)

    def _identifier(self, name: str) -> Identifier:
        found = self._identifiers.get(name)
        if found is not None:
            return found
        from .identifiers import make_identifier

        node_type = self._node_type(name)
        if node_type == _codes.NODE_PROCEDURE:
            raise UnknownIdentifierError(f"{name} is a procedure, not an identifier: take it "
                                         f"with project.procedure({name!r})")
        if node_type not in _codes.DATA_NODE_TYPES:
            raise UnknownIdentifierError(f"{name} is a part of the model tree (a section or a "
                                         "root), not an identifier")
        made = make_identifier(self, name, node_type)
        self._identifiers[name] = made
        return made

    def set(self, name: str) -> Set:
        """The set, calendar or index of that name."""
        from .identifiers import Set

        return self._typed(name, Set, "a set, calendar or index")

    def parameter(self, name: str) -> NumericParameter:
        """The parameter or variable of that name that holds numbers (double, integer or
        binary storage): its values read as ``float`` for a type checker."""
        from .identifiers import NumericParameter

        return self._typed(name, NumericParameter,
                           "a parameter or variable of numbers (double, integer or binary)")

    def string_parameter(self, name: str) -> StringParameter:
        """The string parameter of that name: its values are ``str``."""
        from .identifiers import StringParameter

        return self._typed(name, StringParameter, "a string parameter")

    def element_parameter(self, name: str) -> ElementParameter:
        """The element parameter of that name: its values are element names (``str``), None
        where no element is stored."""
        from .identifiers import ElementParameter

        return self._typed(name, ElementParameter, "an element parameter")

    def scalar(self, name: str) -> NumericParameter:
        """The parameter or variable of that name that holds one number, read and written
        with ``.value``."""
        found = self.parameter(name)
        if found.index_names:
            raise UnknownIdentifierError(f"{name} is indexed over {', '.join(found.index_names)}"
                                         f", not a scalar: take it with "
                                         f"project.parameter({name!r})")
        return found

    def _typed(self, name: str, kind: type[_Typed], what: str) -> _Typed:
        """The identifier of that name when it is of the class ``kind``; else a refusal that
        names what it is and its accessor."""
        from .identifiers import ElementParameter, NumericParameter, Set, StringParameter

        found = self._identifier(name)
        if not isinstance(found, kind):
            accessors = {Set: "set", NumericParameter: "parameter",
                         StringParameter: "string_parameter",
                         ElementParameter: "element_parameter"}
            accessor = next(a for c, a in accessors.items() if isinstance(found, c))
            holds = f" of {found.storage} values" if found.storage else ""
            raise UnknownIdentifierError(f"{name} is a {found.kind}{holds}, not {what}: take it "
                                         f"with project.{accessor}({name!r})")
        return found

    def procedure(self, name: str) -> Procedure:
        """The procedure of that name."""
        from .identifiers import Procedure

        if self._node_type(name) != _codes.NODE_PROCEDURE:
            raise UnknownIdentifierError(f"{name} is not a procedure")
        found = self._procedures.get(name)
        if found is None:
            found = self._procedures[name] = Procedure(self, name)
        return found

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._nodes.get(name) in _codes.NAMED_NODE_TYPES

    def __iter__(self) -> Iterator[str]:
        return iter(self.identifiers())

    def __len__(self) -> int:
        """The number of identifiers (sets, indices, parameters and variables)."""
        return len(self.identifiers())

    def identifiers(self) -> list[str]:
        """The names of the sets, indices, parameters and variables, sorted."""
        return sorted(n for n, t in self._nodes.items() if t in _codes.DATA_NODE_TYPES)

    def sets(self) -> list[str]:
        """The names of the sets and calendars, sorted."""
        return sorted(n for n, t in self._nodes.items() if t == _codes.NODE_SET)

    def procedures(self) -> list[str]:
        """The names of the procedures, sorted."""
        return sorted(n for n, t in self._nodes.items() if t == _codes.NODE_PROCEDURE)

    def run(self, procedure: str, /, **arguments: float | int | str) -> int:
        """Runs a procedure with its arguments by name and returns its result.

        Raises :class:`ProcedureError` when the procedure fails or an argument is refused.
        """
        try:
            found = self.procedure(procedure)
        except UnknownIdentifierError as error:
            raise ProcedureError(error.message) from error
        return found(**arguments)

    # -- snapshots

    def snapshot(self, names: Iterable[str] | str | None = None) -> Snapshot:
        """The data of the named sets and identifiers (all of them by default; indices are
        their sets' views and are left out) as a :class:`Snapshot` of Arrow tables, with each
        set's element order and each identifier's data version."""
        from .snapshot import Snapshot

        return Snapshot._take(self, names)

    def restore(self, snapshot: Snapshot) -> None:
        """Puts the data of a :class:`Snapshot` back: sets first (supersets before subsets),
        then values, writing only what has moved since the snapshot was taken or last
        restored here. All or nothing: a refused restore leaves the project as it was."""
        from .snapshot import Snapshot

        if not isinstance(snapshot, Snapshot):
            raise TypeError(f"restore() takes a velto.Snapshot, not {type(snapshot).__name__}")
        snapshot._restore(self)

    # -- for the identifier objects

    @property
    def api(self) -> veltopy.VeltoAPI:
        """The module's connection (raises :class:`ProjectClosedError` once closed)."""
        if self._api is None:
            raise ProjectClosedError("The project is closed")
        return self._api

    def _node_type(self, name: str) -> int:
        if not isinstance(name, str):
            raise TypeError(f"Identifier names are str, not {type(name).__name__}")
        node_type = self._nodes.get(name)
        if node_type is None:
            close = difflib.get_close_matches(name, list(self._nodes), n=3)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            raise UnknownIdentifierError(f"No identifier named {name} in the model{hint}")
        return node_type

    def _element_numbers(self, set_name: str) -> _ElementNumbers:
        """The element numbers of a set's members."""
        return _ElementNumbers(self.api, set_name)

    def _add_elements(self, set_name: str, names: list[str]) -> None:
        """Adds the names a set (or index) lacks at its end."""
        api = self.api
        with self._set_lock, translated():
            api.add_set_elements(set_name, names)
