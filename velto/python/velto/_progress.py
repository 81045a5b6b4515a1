"""A progress bar for long runs: tqdm's (on a terminal or in a notebook) when it is installed,
otherwise a plain line on standard error."""

from __future__ import annotations

import sys
from types import TracebackType
from typing import Any

__all__ = ["Progress", "wanted"]


def wanted(progress: bool | None) -> bool:
    """Whether to show progress: True, False, or None for on a terminal or in a notebook."""
    if progress is not None:
        if not isinstance(progress, bool):
            raise TypeError(f"progress is True, False or None, not {progress!r}")
        return progress
    return _in_notebook() or _terminal()


def _terminal() -> bool:
    isatty = getattr(sys.stderr, "isatty", None)
    return bool(isatty is not None and isatty())


def _in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    get_ipython = getattr(shell, "get_ipython", None)
    return get_ipython is not None and "ipykernel" in sys.modules and get_ipython() is not None


class Progress:
    """Counts finished items of a known total, and failed ones, as a bar or a line."""

    def __init__(self, total: int, description: str, progress: bool | None) -> None:
        self._total = total
        self._description = description
        self._done = 0
        self._failed = 0
        self._bar: Any = None
        self._shown = wanted(progress) and total > 0
        self._line = False
        self._step = max(total // 10, 1)
        if self._shown:
            try:
                from tqdm.auto import tqdm
            except ImportError:
                self._line = True
            else:
                self._bar = tqdm(total=total, desc=description, file=sys.stderr)

    def advance(self, failed: bool = False) -> None:
        self._done += 1
        self._failed += failed
        if self._bar is not None:
            if failed:
                self._bar.set_postfix(failed=self._failed, refresh=False)
            self._bar.update(1)
        elif self._line:
            if _terminal():
                self._write("\r" + self._text())
            elif self._done % self._step == 0 or self._done == self._total:
                self._write(self._text() + "\n")

    def _text(self) -> str:
        failed = f", {self._failed} failed" if self._failed else ""
        return f"{self._description}: {self._done}/{self._total}{failed}"

    @staticmethod
    def _write(text: str) -> None:
        sys.stderr.write(text)
        sys.stderr.flush()

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None
        elif self._line and _terminal():
            self._write("\n")
        self._line = False

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()
