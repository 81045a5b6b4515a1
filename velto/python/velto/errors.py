"""The exceptions of the project layer: one hierarchy under :class:`VeltoError`.

The module raises :class:`veltopy.VeltoRuntimeError` and its subclasses, each with the
runtime's ``code`` (0 for a check of the module's own) and the ``message``. Every class here
derives from the module's class it stands for, so a handler written for either catches both.
:func:`translate` picks the class by the module's class and by the runtime's code, never by text.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import veltopy
from veltopy.codes import ErrorCode

__all__ = [
    "EngineDiedError",
    "NestedCallError",
    "OutOfRangeError",
    "ProcedureError",
    "ProjectClosedError",
    "ProjectError",
    "PutBackError",
    "RefusedValueError",
    "UnknownElementError",
    "UnknownIdentifierError",
    "VeltoError",
    "translate",
    "translated",
]


class VeltoError(veltopy.VeltoRuntimeError):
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


class ProjectClosedError(VeltoError, veltopy.ConnectionClosedError):
    """The project was closed; its identifiers can no longer be used."""


class UnknownIdentifierError(VeltoError, veltopy.UnknownIdentifierError, KeyError):
    """No identifier, set or procedure of that name in the model."""


class UnknownElementError(VeltoError, veltopy.UnknownElementError, KeyError):
    """An element name (or date) that the set or calendar does not hold."""


class RefusedValueError(VeltoError, veltopy.RefusedValueError):
    """A value, column or key that the identifier cannot take."""


class OutOfRangeError(RefusedValueError, veltopy.OutOfRangeError):
    """A number beyond what it is written to can hold (the identifier's storage, a float):
    a refused value, and an :class:`OverflowError` as Python's own conversions raise."""


class ProcedureError(VeltoError):
    """A procedure failed while running, or its arguments were refused."""


class NestedCallError(VeltoError, veltopy.NestedCallError):
    """A call on the project from code that another of its calls runs (a conversion, a
    callback); the outer call goes on undisturbed."""


class PutBackError(VeltoError, veltopy.PutBackError):
    """A refused write could not be put back, so the data it names may be incomplete. The
    refusal that started it is ``__cause__``."""


class EngineDiedError(VeltoError):
    """The engine process of an isolated project ended: the call in progress and every later
    call of the project raise this; ``project.reopen()`` starts a fresh engine from the file.

    ``project`` is the project file, ``exit_code`` how the process ended (negative: the
    signal's number, None: it stopped answering) and ``stderr`` the last lines it wrote to
    standard error."""

    def __init__(self, project: object, exit_code: int | None, stderr: list[str],
                 how: str) -> None:
        tail = "".join(f"\n  {line}" for line in stderr)
        super().__init__(f"The engine of the project {project} {how}; "
                         f"project.reopen() starts a fresh one"
                         + (f"; its last lines on standard error:{tail}" if tail else ""))
        self.project = project
        self.exit_code = exit_code
        self.stderr = stderr
        self._how = how

    def again(self) -> EngineDiedError:
        """The same error for a later call."""
        return EngineDiedError(self.project, self.exit_code, self.stderr, self._how)


# The module's classes that tell the kind of failure themselves; the base class alone leaves
# it to the runtime's code.
_BY_CLASS: tuple[tuple[type[veltopy.VeltoRuntimeError], type[VeltoError]], ...] = (
    (veltopy.ConnectionClosedError, ProjectClosedError),
    (veltopy.NestedCallError, NestedCallError),
    (veltopy.PutBackError, PutBackError),
    (veltopy.OutOfRangeError, OutOfRangeError),
    (veltopy.RefusedValueError, RefusedValueError),
    (veltopy.UnknownIdentifierError, UnknownIdentifierError),
    (veltopy.UnknownElementError, UnknownElementError),
)

_BY_CODE: dict[int, type[VeltoError]] = {
    ErrorCode.PROJECT_FILE_MISSING: ProjectError,
    ErrorCode.PROJECT_FILE_INVALID_JSON: ProjectError,
    ErrorCode.PROJECT_MODEL_INVALID: ProjectError,
    ErrorCode.PROCEDURE_PARSE_ERROR: ProjectError,
    ErrorCode.UNKNOWN_OPTION: ProjectError,
    ErrorCode.PROJECT_STATE_ERROR: ProjectError,
    ErrorCode.UNKNOWN_IDENTIFIER: UnknownIdentifierError,
    ErrorCode.OUTSIDE_DOMAIN: UnknownElementError,
    ErrorCode.UNKNOWN_ELEMENT: UnknownElementError,
    ErrorCode.ELEMENT_NOT_IN_SUPERSET: UnknownElementError,
    ErrorCode.INVALID_VALUE: RefusedValueError,
    ErrorCode.UNKNOWN_PROCEDURE: ProcedureError,
    ErrorCode.PROCEDURE_FAILED: ProcedureError,
}


def translate(error: veltopy.VeltoRuntimeError,
              fallback: type[VeltoError] = VeltoError) -> VeltoError:
    """The :class:`VeltoError` that stands for an error raised by the module: by its class,
    then by the runtime's code, else ``fallback``."""
    if isinstance(error, VeltoError):
        return error
    kind = next((ours for theirs, ours in _BY_CLASS if isinstance(error, theirs)), None)
    if kind is None:
        kind = _BY_CODE.get(error.code, fallback)
    return kind(error.message, error.code)


@contextlib.contextmanager
def translated(fallback: type[VeltoError] = VeltoError) -> Iterator[None]:
    """Raises the module's errors as the matching :class:`VeltoError`; one that neither its
    class nor its code places becomes ``fallback``.

    The error raised says what the module's said, so it stands in for it rather than chaining
    it (a notebook shows one traceback, the message once); what caused the module's error, if
    anything, is its cause."""
    try:
        yield
    except VeltoError:
        raise
    except veltopy.VeltoRuntimeError as error:
        raise translate(error, fallback) from error.__cause__
    except OverflowError as error:
        # A conversion's refusal of a number beyond what it converts to.
        raise OutOfRangeError(str(error)) from error.__cause__
    except RuntimeError as error:
        # Not one of the module's classes: a failure of a library under it (an Arrow table
        # that cannot be finished), still one of the layer's errors.
        raise fallback(str(error)) from error.__cause__
