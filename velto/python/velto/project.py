"""The project object: opening or attaching to a project, and finding its identifiers by name."""

from __future__ import annotations

import gc
import html
import inspect
import os
import warnings
import weakref
from collections.abc import Iterable, Iterator
from pathlib import Path
from types import TracebackType
from typing import Any, ClassVar, cast

import veltopy

from . import _codes, _completion
from ._session import Session
from .errors import (
    ProcedureError,
    ProjectError,
    UnknownIdentifierError,
    VeltoError,
    translated,
)
from .identifiers import (
    ElementParameter,
    Identifier,
    NumericParameter,
    Procedure,
    Registry,
    Set,
    StringParameter,
    _html_table,
)
from .snapshot import Snapshot

__all__ = ["Project"]


# Identifiers a project shows in a notebook.
_HTML_IDENTIFIERS = 200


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
    def _connect(cls, runtime_dir: str, command: str, path: Path | None,
                 isolated: bool = False) -> Project:
        """Opens the connection; raises after closing what it opened when the model cannot
        be walked."""
        self = object.__new__(cls)
        self._setup(runtime_dir, command, path, isolated)
        return self

    def _setup(self, runtime_dir: str, command: str, path: Path | None,
               isolated: bool = False, served: tuple[str, str | None, bytes | None] | None
               = None) -> None:
        self._path = path
        self._runtime_dir = runtime_dir
        self._isolated = isolated or served is not None
        self._served = served
        self._registry: Registry | None = None
        # A failure that neither its class nor its code places (no runtime in the folder)
        # means the project cannot be opened.
        with translated(ProjectError):
            if self._isolated:
                from ._engine.client import RemoteAPI  # Flight is loaded only when used

                # The stand-in answers every call velto makes of the connection.
                if served is not None:
                    api = cast(veltopy.VeltoAPI, RemoteAPI.connect(*served))
                else:
                    assert path is not None
                    api = cast(veltopy.VeltoAPI, RemoteAPI.start(runtime_dir, path))
            else:
                api = veltopy.VeltoAPI(runtime_dir, command, self, False)
            session = Session(api, path)
            self._registry = Registry(session, self)
            try:
                api.walk_model(0)
                session.nodes = {name: info.me_type
                                 for name, info in api.get_all_model_identifiers().items()}
            except BaseException:
                self.close()
                raise
        if not self._isolated:
            Project._current = weakref.ref(self)
        _completion.install()

    @classmethod
    def open(cls, path: str | os.PathLike[str], runtime: str | os.PathLike[str] | None = None,
             *, replace: bool | None = None, isolated: bool = False) -> Project:
        """Opens the project file ``path`` (``~`` stands for the home folder) on the runtime
        in the folder ``runtime``.

        Without ``runtime`` the reference runtime installed with veltopy is used. One project
        is open per process; ``replace`` says what happens to one already open:

        - ``None`` (the default): when it is the same file (a notebook cell run again), it is
          closed with a :class:`UserWarning` and opened anew; another file is refused;
        - ``True``: whichever project is open is closed first;
        - ``False``: always refused (for programs that must never close a project silently).

        With ``isolated`` the project runs in an engine process of its own, with the same
        interface: any number of isolated projects may be open beside the in-process one
        (``replace`` does not apply to them), and an engine that ends raises
        :class:`EngineDiedError` rather than taking this process with it.

        Raises :class:`ProjectError` when a project is refused as above, when the file cannot
        be opened, or when no runtime is found in the folder.
        """
        project_file = Path(path).expanduser()
        current = None if isolated else cls._open_project()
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
            runtime_dir = os.path.expanduser(os.fspath(runtime))
            if not runtime_dir:
                raise ProjectError("Runtime folder is empty: give the folder that holds the "
                                   "runtime library, or None for the reference runtime")
        # Quoted, so that a path with blanks stays one word of the command line.
        return cls._connect(runtime_dir, f'"{project_file.resolve()}"', project_file.resolve(),
                            isolated)

    @classmethod
    def connect(cls, url: str, token: str | None = None, *,
                tls_root_certificates: bytes | None = None) -> Project:
        """The project that ``velto serve`` serves at ``url``: ``unix:PATH`` or
        ``tcp://HOST:PORT``, over TLS when ``tls_root_certificates`` (PEM) are given to check
        the server's certificate. ``token`` (default: the environment variable
        ``VELTO_TOKEN``) goes with every call. Closing it closes this connection only.

        Raises :class:`ProjectError` when the project cannot be reached or refuses the token.
        """
        if token is None:
            token = os.environ.get("VELTO_TOKEN")
        self = object.__new__(cls)
        self._setup("", "", None, served=(url, token, tls_root_certificates))
        return self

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
                               error.code) from error.__cause__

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
        return self._path is None and not self._isolated

    @property
    def closed(self) -> bool:
        return self._registry is None or self._registry.session.closed

    def close(self) -> None:
        """Closes the project (an attached project is left open in its runtime); idempotent."""
        if self._registry is not None:
            self._registry.clear()
            self._registry.session.close()

    @property
    def isolated(self) -> bool:
        """True when the project runs in an engine process of its own."""
        return self._isolated

    def reopen(self) -> None:
        """Closes the project and opens its file again (an isolated project in a fresh
        engine, as after :class:`EngineDiedError`); identifiers taken before must be taken
        again."""
        if self._served is not None:
            self.close()
            self._setup("", "", None, served=self._served)
            return
        if self._path is None:
            raise ProjectError("An attached project cannot be reopened: it belongs to its "
                               "runtime")
        self.close()
        if not self._isolated:
            self._refuse_second_project()
        self._setup(self._runtime_dir, f'"{self._path}"', self._path, self._isolated)

    def __enter__(self) -> Project:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __repr__(self) -> str:
        where = (self._path if self._path is not None
                 else self._served[0] if self._served is not None else "attached")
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
        return self._session.names(_codes.NAMED_NODE_TYPES)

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
        return self._open_registry.identifier(name)

    def set(self, name: str) -> Set:
        """The set, calendar or index of that name."""
        return self._open_registry.set(name)

    def parameter(self, name: str) -> NumericParameter:
        """The parameter or variable of that name that holds numbers (double, integer or
        binary storage): its values read as ``float`` for a type checker."""
        return self._open_registry.typed(name, NumericParameter,
                           "a parameter or variable of numbers (double, integer or binary)")

    def string_parameter(self, name: str) -> StringParameter:
        """The string parameter of that name: its values are ``str``."""
        return self._open_registry.typed(name, StringParameter, "a string parameter")

    def element_parameter(self, name: str) -> ElementParameter:
        """The element parameter of that name: its values are element names (``str``), None
        where no element is stored."""
        return self._open_registry.typed(name, ElementParameter, "an element parameter")

    def scalar(self, name: str) -> NumericParameter:
        """The parameter or variable of that name that holds one number, read and written
        with ``.value``."""
        found = self.parameter(name)
        if found.index_names:
            raise UnknownIdentifierError(f"{name} is indexed over {', '.join(found.index_names)}"
                                         f", not a scalar: take it with "
                                         f"project.parameter({name!r})")
        return found

    def procedure(self, name: str) -> Procedure:
        """The procedure of that name."""
        return self._open_registry.procedure(name)

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._session.nodes.get(name) in _codes.NAMED_NODE_TYPES

    def __iter__(self) -> Iterator[str]:
        return iter(self.identifiers())

    def __len__(self) -> int:
        """The number of identifiers (sets, indices, parameters and variables)."""
        return len(self.identifiers())

    def identifiers(self) -> list[str]:
        """The names of the sets, indices, parameters and variables, sorted."""
        return self._session.names(_codes.DATA_NODE_TYPES)

    def sets(self) -> list[str]:
        """The names of the sets and calendars, sorted."""
        return self._session.names((_codes.NODE_SET,))

    def procedures(self) -> list[str]:
        """The names of the procedures, sorted."""
        return self._session.names((_codes.NODE_PROCEDURE,))

    def run(self, procedure: str, /, **arguments: float | int | str) -> int:
        """Runs a procedure with its arguments by name and returns its result.

        Raises :class:`ProcedureError` when the procedure fails or an argument is refused.
        """
        try:
            found = self.procedure(procedure)
        except UnknownIdentifierError as error:
            raise ProcedureError(error.message) from None
        return found(**arguments)

    # -- snapshots

    def snapshot(self, names: Iterable[str] | str | None = None) -> Snapshot:
        """The data of the named sets and identifiers (all of them by default; indices are
        their sets' views and are left out) as a :class:`Snapshot` of Arrow tables, with each
        set's element order and each identifier's data version."""
        return Snapshot._take(self._open_registry, names)

    def restore(self, snapshot: Snapshot) -> None:
        """Puts the data of a :class:`Snapshot` back: sets first (supersets before subsets),
        then values, writing only what has moved since the snapshot was taken or last
        restored here. All or nothing: a refused restore leaves the project as it was."""
        if not isinstance(snapshot, Snapshot):
            raise TypeError(f"restore() takes a velto.Snapshot, not {type(snapshot).__name__}")
        snapshot._restore(self._open_registry)

    # -- the connection

    @property
    def api(self) -> veltopy.VeltoAPI:
        """The module's connection (raises :class:`ProjectClosedError` once closed)."""
        return self._open_registry.session.api

    @property
    def _open_registry(self) -> Registry:
        # A project that never opened has no registry; one closed since keeps its own, which
        # refuses every use.
        if self._registry is None:
            raise ProjectError("The project never opened")
        return self._registry

    @property
    def _session(self) -> Session:
        return self._open_registry.session

    def _node_type(self, name: str) -> int:
        return self._session.node_type(name)
