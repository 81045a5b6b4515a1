"""The exceptions of the project layer: one hierarchy under :class:`VeltoError`.

The module reports a runtime failure as ``RuntimeError("Error code: N, message: ...")`` and its
own checks with fixed texts that end with the name at fault. :func:`translate` turns both into
the class a caller can branch on, keeping the text.
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Iterator

__all__ = [
    "ProcedureError",
    "ProjectClosedError",
    "ProjectError",
    "RefusedValueError",
    "UnknownElementError",
    "UnknownIdentifierError",
    "VeltoError",
    "translate",
    "translated",
]

_RUNTIME_FORM = re.compile(r"^Error code: (-?\d+), message: (.*)\Z", re.DOTALL)

# The runtime's error codes that say which kind of failure it was.
_PROJECT_CODES = frozenset({101, 102, 103, 104, 105, 106})
_UNKNOWN_IDENTIFIER_CODES = frozenset({121})
_UNKNOWN_ELEMENT_CODES = frozenset({124, 164, 165})
_REFUSED_VALUE_CODES = frozenset({125})
_PROCEDURE_CODES = frozenset({170, 171})
# Beginnings of the module's own texts for input it refuses.
_REFUSAL_TEXTS = ("Value ", "Invalid ", "Tuple of ", "Null ", "Identifier is not a set",
                  "Identifier holds no data", "Domain index ", "Index ", "Identifier ", "Column ",
                  "Cannot use ", "Key ", "Entry ", "Integer ", "Element name with",
                  "Text with a null", "More than ", "Table of ")


class VeltoError(Exception):
    """A failure of the runtime or a refusal of the project layer.

    ``code`` is the runtime's error code (0 when the refusal is the layer's or the module's own)
    and ``message`` the text that says what is at fault.
    """

    def __init__(self, message: str, code: int = 0) -> None:
        super().__init__(message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        # KeyError, a base of some subclasses, would show the text quoted.
        return f"{self.message} (error code {self.code})" if self.code else self.message


class ProjectError(VeltoError):
    """The project cannot be opened, is already open, or the runtime cannot be loaded."""


class ProjectClosedError(VeltoError):
    """The project was closed; its identifiers can no longer be used."""


class UnknownIdentifierError(VeltoError, KeyError):
    """No identifier, set or procedure of that name in the model."""


class UnknownElementError(VeltoError, KeyError):
    """An element name (or date) that the set or calendar does not hold."""


class RefusedValueError(VeltoError, ValueError):
    """A value, column or key that the identifier cannot take."""


class ProcedureError(VeltoError):
    """A procedure failed while running, or its arguments were refused."""


def translate(error: RuntimeError) -> VeltoError:
    """The :class:`VeltoError` that stands for a ``RuntimeError`` raised by the module."""
    text = str(error)
    match = _RUNTIME_FORM.match(text)
    if match is not None:
        code, message = int(match.group(1)), match.group(2)
        return _by_code(code)(message, code)
    return _by_text(text)(text)


def _by_code(code: int) -> type[VeltoError]:
    if code in _PROJECT_CODES:
        return ProjectError
    if code in _UNKNOWN_IDENTIFIER_CODES:
        return UnknownIdentifierError
    if code in _UNKNOWN_ELEMENT_CODES:
        return UnknownElementError
    if code in _REFUSED_VALUE_CODES:
        return RefusedValueError
    if code in _PROCEDURE_CODES:
        return ProcedureError
    return VeltoError


def _by_text(text: str) -> type[VeltoError]:
    if text.startswith(("Identifier not found: ", "Not a procedure: ")):
        return UnknownIdentifierError
    if text.startswith(("Element '", "Date '")) and (" not found in " in text
                                                     or " is not in set " in text):
        return UnknownElementError
    if text.startswith(("Not enough arguments", "Missing argument", "Too many arguments",
                        "Invalid argument type")):
        return ProcedureError
    if text.startswith("The VeltoAPI connection is closed"):
        return ProjectClosedError
    if text.startswith("No usable Velto runtime"):
        return ProjectError
    if text.startswith(_REFUSAL_TEXTS):
        return RefusedValueError
    return VeltoError


@contextlib.contextmanager
def translated() -> Iterator[None]:
    """Raises the module's ``RuntimeError`` as the matching :class:`VeltoError`."""
    try:
        yield
    except VeltoError:
        raise
    except RuntimeError as error:
        raise translate(error) from error
    except OverflowError as error:
        # The module's refusal of a number beyond the runtime's integers.
        raise RefusedValueError(str(error)) from error
