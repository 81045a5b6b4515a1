"""The reference runtime that ships with veltopy: where it is, and its diagnostics for tests.

``runtime_dir()`` is the folder that holds ``libvelto3.so`` and ``libEventBus.so``; pass it to
``veltopy.VeltoAPI`` as the runtime folder. ``diagnostics()`` reaches the runtime's call counters
fault and signal injection through ctypes; it loads the runtime into the process with global symbol
visibility, so the module's loader later finds the very same library by its bare name.
``sample_project()`` is the sample project file and ``sample_data()`` the folder of the demo's
CSV files, installed beside it.
"""

from __future__ import annotations

import ctypes
import os
import signal
from pathlib import Path

__all__ = [
    "Diagnostics",
    "close_project",
    "diagnostics",
    "open_project",
    "runtime_dir",
    "runtime_library",
    "sample_data",
    "sample_project",
]

_HERE = Path(__file__).resolve().parent
_INT_MAX = 2**31 - 1
RUNTIME_LIBRARY = "libvelto3.so"
SAMPLE_PROJECT = "planning.json"


def runtime_dir() -> str:
    """The folder that holds libvelto3.so and libEventBus.so."""
    return str(_HERE)


def runtime_library() -> str:
    """The path of libvelto3.so."""
    return str(_HERE / RUNTIME_LIBRARY)


def sample_project() -> str:
    """The path of the installed sample project (a small planning model)."""
    return str(_HERE / SAMPLE_PROJECT)


def sample_data(file_name: str | None = None) -> str:
    """The folder of the demo's data files (``demand.csv``, ``prices.csv``), or with a file
    name that file's path."""
    folder = _HERE / "data"
    return str(folder if file_name is None else folder / file_name)


class Diagnostics:
    """Call counters and fault injection of the runtime, addressed by exported entry-point name
    (for example ``"VeltoProjectClose"`` or ``"VeltoValueNextMultiW"``)."""

    def __init__(self, library: ctypes.CDLL) -> None:
        self._lib = library
        self._lib.VrDiagCallCount.argtypes = [ctypes.c_char_p]
        self._lib.VrDiagCallCount.restype = ctypes.c_long
        self._lib.VrDiagResetCounts.argtypes = []
        self._lib.VrDiagResetCounts.restype = None
        self._lib.VrDiagInjectFaultAfter.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                                     ctypes.c_int, ctypes.c_char_p]
        self._lib.VrDiagInjectFaultAfter.restype = ctypes.c_int
        self._lib.VrDiagRaiseSignalAfter.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        self._lib.VrDiagRaiseSignalAfter.restype = ctypes.c_int
        self._lib.VrDiagClearFaults.argtypes = []
        self._lib.VrDiagClearFaults.restype = None
        self._lib.VrDiagLiveHandles.argtypes = [ctypes.c_int]
        self._lib.VrDiagLiveHandles.restype = ctypes.c_long

    def call_count(self, entry_point: str) -> int:
        """Calls of the entry point since the last reset."""
        count = self._lib.VrDiagCallCount(entry_point.encode())
        if count < 0:
            raise KeyError(f"the runtime has no entry point {entry_point}")
        return int(count)

    def reset_counts(self) -> None:
        self._lib.VrDiagResetCounts()

    def inject_fault(self, entry_point: str, calls: int, code: int, message: str,
                     after: int = 0) -> None:
        """After ``after`` more calls of the entry point are let through, the next ``calls``
        calls fail with ``code`` and ``message`` and do nothing else."""
        if not 0 <= calls <= _INT_MAX:
            raise ValueError(f"calls must lie between 0 and {_INT_MAX}")
        if not 0 <= after <= _INT_MAX:
            raise ValueError(f"after must lie between 0 and {_INT_MAX}")
        if not -_INT_MAX - 1 <= code <= _INT_MAX:
            raise ValueError(f"code {code} does not fit the runtime's int")
        if not self._lib.VrDiagInjectFaultAfter(entry_point.encode(), after, calls, code,
                                                message.encode()):
            raise KeyError(f"the runtime has no entry point {entry_point}")

    def raise_signal(self, entry_point: str, after: int = 0,
                     signum: int = signal.SIGINT) -> None:
        """After ``after`` more calls of the entry point have run, the next call raises
        ``signum`` (SIGINT, as Ctrl-C does) in the process once it has run."""
        if not 0 <= after <= _INT_MAX:
            raise ValueError(f"after must lie between 0 and {_INT_MAX}")
        if not 0 < signum <= _INT_MAX:
            raise ValueError(f"{signum} is not a signal number")
        if not self._lib.VrDiagRaiseSignalAfter(entry_point.encode(), after, int(signum)):
            raise KeyError(f"the runtime has no entry point {entry_point}")

    def clear_faults(self) -> None:
        """Clears injected faults and signals."""
        self._lib.VrDiagClearFaults()

    def live_identifier_handles(self) -> int:
        """Identifier and set handles created and not yet deleted in the open project."""
        return int(self._lib.VrDiagLiveHandles(0))

    def live_procedure_handles(self) -> int:
        """Procedure handles created and not yet deleted in the open project."""
        return int(self._lib.VrDiagLiveHandles(1))


_library: ctypes.CDLL | None = None


def _runtime() -> ctypes.CDLL:
    global _library
    if _library is None:
        _library = ctypes.CDLL(runtime_library(), mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    return _library


def diagnostics() -> Diagnostics:
    """The diagnostics of the runtime loaded in this process (loading it if needed)."""
    return Diagnostics(_runtime())


def open_project(command_line: str) -> int:
    """Opens a project in the runtime of this process, as a host application would before it
    hands control to Python (lead mode); returns the project handle."""
    library = _runtime()
    handle = ctypes.c_int(0)
    library.VeltoProjectOpenW.argtypes = [ctypes.c_wchar_p, ctypes.POINTER(ctypes.c_int)]
    library.VeltoProjectOpenW.restype = ctypes.c_int
    if library.VeltoProjectOpenW(command_line, ctypes.byref(handle)) != 1:
        code, message = _last_error(library)
        raise RuntimeError(f"Error code: {code}, message: {message}")
    return handle.value


def close_project(handle: int) -> None:
    """Closes a project opened with open_project."""
    library = _runtime()
    library.VeltoProjectClose.argtypes = [ctypes.c_int, ctypes.c_int]
    library.VeltoProjectClose.restype = ctypes.c_int
    if library.VeltoProjectClose(handle, 0) != 1:
        code, message = _last_error(library)
        raise RuntimeError(f"Error code: {code}, message: {message}")


def node_handle(name: str) -> int:
    """The model-editor handle of the node of that name in the project open in this process.
    Handles are numbered anew for every project: one of a closed project addresses nothing."""
    library = _runtime()
    handle = ctypes.c_int(0)
    library.VeltoMeOpenNodeW.argtypes = [ctypes.c_wchar_p, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_int)]
    library.VeltoMeOpenNodeW.restype = ctypes.c_int
    if library.VeltoMeOpenNodeW(name, 0, ctypes.byref(handle)) != 1:
        code, message = _last_error(library)
        raise RuntimeError(f"Error code: {code}, message: {message}")
    return handle.value


def _last_error(library: ctypes.CDLL) -> tuple[int, str]:
    error_buf_size = 4096
    code = ctypes.c_int(0)
    buffer = ctypes.create_unicode_buffer(error_buf_size)
    library.VeltoAPILastErrorW.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.c_wchar_p]
    library.VeltoAPILastErrorW.restype = ctypes.c_int
    library.VeltoAPILastErrorW(ctypes.byref(code), buffer)
    return code.value, buffer.value
