"""What a project's identifiers need of it, and nothing more: the connection, the model's node
types by name, the element numbers of sets, and the lock that keeps a set's read-then-write
changes one at a time. Identifiers hold a session, not the project, so that they depend on
nothing above them."""

from __future__ import annotations

import difflib
import threading
import weakref
from collections.abc import Collection
from pathlib import Path
from typing import ClassVar

import veltopy

from .errors import ProjectClosedError, UnknownElementError, UnknownIdentifierError, translated

__all__ = ["ElementNumbers", "Session"]


class ElementNumbers:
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


class Session:
    """One open connection to a project's runtime and what is known of its model.

    Made by the project when it opens and closed with it; a closed session refuses every use
    with :class:`ProjectClosedError`, saying so when its project file has been opened again.
    """

    # The latest session of each project file, to tell a stale object from a closed one.
    _latest: ClassVar[weakref.WeakValueDictionary[Path, Session]] = \
        weakref.WeakValueDictionary()

    def __init__(self, api: veltopy.VeltoAPI, path: Path | None) -> None:
        self._api: veltopy.VeltoAPI | None = api
        self.path = path
        self.nodes: dict[str, int] = {}
        # Changes of a set's elements read, then write: one at a time, so none is lost.
        self.set_lock = threading.RLock()
        if path is not None:
            Session._latest[path] = self

    @property
    def closed(self) -> bool:
        return self._api is None

    @property
    def api(self) -> veltopy.VeltoAPI:
        """The module's connection (raises :class:`ProjectClosedError` once closed)."""
        return self.connection()

    def connection(self, subject: str | None = None) -> veltopy.VeltoAPI:
        """The module's connection; once closed, a :class:`ProjectClosedError` that tells
        ``subject`` (what was asked for) to be taken again when its project was re-opened."""
        if self._api is None:
            raise self.closed_error(subject)
        return self._api

    def closed_error(self, subject: str | None = None) -> ProjectClosedError:
        """The refusal of a use after closing."""
        latest = Session._latest.get(self.path) if self.path is not None else None
        if latest is not None and latest is not self and not latest.closed:
            if subject is None:
                return ProjectClosedError(f"The project is closed: {self.path} was opened "
                                          "again since; use the re-opened project")
            return ProjectClosedError(
                f"The project is closed: {self.path} was opened again since {subject} was "
                f"taken from it; take {subject} again from the re-opened project")
        return ProjectClosedError("The project is closed")

    def close(self) -> None:
        """Closes the connection; idempotent."""
        if self._api is not None:
            api, self._api = self._api, None
            api.close()

    def node_type(self, name: str) -> int:
        """The node type of a name of the model, or a refusal that suggests close names."""
        if not isinstance(name, str):
            raise TypeError(f"Identifier names are str, not {type(name).__name__}")
        node_type = self.nodes.get(name)
        if node_type is None:
            close = difflib.get_close_matches(name, list(self.nodes), n=3)
            hint = f"; did you mean {', '.join(close)}?" if close else ""
            raise UnknownIdentifierError(f"No identifier named {name} in the model{hint}")
        return node_type

    def names(self, node_types: Collection[int]) -> list[str]:
        """The sorted names of the nodes of these types."""
        return sorted(n for n, t in self.nodes.items() if t in node_types)

    def element_numbers(self, set_name: str) -> ElementNumbers:
        """The element numbers of a set's members."""
        return ElementNumbers(self.api, set_name)

    def add_elements(self, set_name: str, names: list[str]) -> None:
        """Adds the names a set (or index) lacks at its end."""
        api = self.api
        with self.set_lock, translated():
            api.add_set_elements(set_name, names)
