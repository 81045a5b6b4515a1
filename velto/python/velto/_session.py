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
    """Name to element number and back for the members of one set, as of one data version.

    Learned name by name from the runtime (reading, never writing), so that a lookup costs
    runtime calls for the names asked about, not for the whole set.
    """

    def __init__(self, api: veltopy.VeltoAPI, set_name: str, version: int) -> None:
        self._api = api
        self._set_name = set_name
        self.version = version
        self._number_of: dict[str, int | None] = {}
        self._name_of: dict[int, str] = {}
        self._names: list[str] | None = None

    def number(self, name: str) -> int | None:
        """The element number of a member, None for a name the set does not hold."""
        if name not in self._number_of:
            try:
                with translated():
                    number: int | None = self._api.get_setelement_number(self._set_name, name)
            except UnknownElementError:
                number = None
            self._learn(name, number)
        return self._number_of[name]

    def name(self, number: int) -> str:
        """The name of an element number."""
        name = self._name_of.get(number)
        if name is None:
            with translated():
                name = self._api.get_setelement_names(self._set_name,
                                                      veltopy.int_vector([number]))[0]
            self._name_of[number] = name
        return name

    def names(self) -> list[str]:
        """Every member, in the set's order (read once per version)."""
        if self._names is None:
            with translated():
                self._names = self._api.get_set_values(self._set_name)
        return self._names

    def _learn(self, name: str, number: int | None) -> None:
        self._number_of[name] = number
        if number is not None:
            self._name_of[number] = name

    def after_adding(self, version: int, names: list[str], numbers: list[int]) -> None:
        """Moves on to the set's next version, after names (numbers) joined it: members stay
        members with their numbers, so what is known carries over, in place (a loop adding
        elements one at a time stays linear)."""
        self.version = version
        self._names = None
        for name, number in zip(names, numbers):
            self._learn(name, number)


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
        self._numbers: dict[str, ElementNumbers] = {}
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
            self._numbers.clear()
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
        """The element numbers of a set's members, forgotten when the set has changed."""
        api = self.api
        with translated():
            version = api.data_version(set_name)
        known = self._numbers.get(set_name)
        if known is None or known.version != version:
            known = self._numbers[set_name] = ElementNumbers(api, set_name, version)
        return known

    def add_elements(self, set_name: str, numbers_set: str, names: list[str]) -> None:
        """Adds the names a set (or index) lacks at its end, keeping what is known of the
        numbers of numbers_set, the set whose numbers they are."""
        api = self.api
        with self.set_lock:
            before = self.element_numbers(numbers_set)
            with translated():
                numbers = list(api.add_set_elements(set_name, names))
                version = api.data_version(numbers_set)
            if version != before.version:
                before.after_adding(version, names, numbers)
