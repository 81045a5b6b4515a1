"""Completion of names in IPython and Jupyter where IPython's own key completion does not reach:
the names in ``project.parameter("De``, ``project.set(``, ``project.run(`` and the other
accessors, and the elements at every position of a key (``demand["Bread", "2024-``).

The matcher reads what is typed up to the cursor, looks the object up by name in the user's
namespace (never evaluating code), and offers names the model holds."""

from __future__ import annotations

import inspect
import re
import sys
from typing import Any

from . import _codes
from .identifiers import Identifier, Parameter, Procedure, Registry

__all__ = ["install"]

# The node types each accessor of a project takes.
_ACCESSOR_TYPES: dict[str, frozenset[int]] = {
    "parameter": frozenset({_codes.NODE_PARAMETER, _codes.NODE_VARIABLE}),
    "scalar": frozenset({_codes.NODE_PARAMETER, _codes.NODE_VARIABLE}),
    "string_parameter": frozenset({_codes.NODE_STRING_PARAMETER, _codes.NODE_PARAMETER}),
    "element_parameter": frozenset({_codes.NODE_ELEMENT_PARAMETER}),
    "set": frozenset({_codes.NODE_SET, _codes.NODE_INDEX}),
    "procedure": frozenset({_codes.NODE_PROCEDURE}),
    "run": frozenset({_codes.NODE_PROCEDURE}),
}
_NAME = r"[A-Za-z_]\w*(?:\s*\.\s*[A-Za-z_]\w*)*"
_STRING = r"""(?:'[^'\\]*'|"[^"\\]*")"""
_CALL = re.compile(rf"(?P<object>{_NAME})\s*\.\s*(?P<accessor>{'|'.join(_ACCESSOR_TYPES)})"
                   rf"\s*\(\s*['\"](?P<prefix>[^'\"]*)$")
# A key after its first item: what IPython's key completion does not offer.
_KEY = re.compile(rf"(?P<object>{_NAME})\s*\[(?P<before>(?:\s*(?:{_STRING}|:)\s*,)+)"
                  rf"\s*['\"](?P<prefix>[^'\"]*)$")


def install() -> None:
    """Adds the matcher to the running IPython shell, once; nothing outside IPython."""
    if "IPython" not in sys.modules:
        return
    shell = sys.modules["IPython"].get_ipython()
    completer = getattr(shell, "Completer", None)
    matchers = getattr(completer, "custom_matchers", None)
    if isinstance(matchers, list) and not any(
            getattr(m, "__name__", "") == _velto_matcher.__name__ for m in matchers):
        matchers.append(_velto_matcher)


def candidates(text: str, namespace: dict[str, Any]) -> list[str]:
    """The names to offer for the text before the cursor, given the user's namespace."""
    call = _CALL.search(text)
    if call is not None:
        # A project is what holds a registry and is neither an identifier nor a procedure
        # (the layer below the project knows it so, without importing it).
        found = _look_up(call["object"], namespace)
        registry = None if isinstance(found, (Identifier, Procedure)) else _static(
            found, "_registry")
        if isinstance(registry, Registry) and not registry.session.closed:
            names = registry.session.names(_ACCESSOR_TYPES[call["accessor"]])
            return [name for name in names if name.startswith(call["prefix"])]
        return []
    key = _KEY.search(text)
    if key is not None:
        identifier = _look_up(key["object"], namespace)
        position = len(re.findall(rf"{_STRING}|:", key["before"]))
        if isinstance(identifier, Parameter) and position < identifier.dimension:
            try:
                elements = identifier._registry.set(identifier.index_names[position]).elements
            except Exception:  # a closed project: nothing to offer, and no error in a completion
                return []
            return [name for name in elements if name.startswith(key["prefix"])]
    return []


def _look_up(dotted: str, namespace: dict[str, Any]) -> object:
    """The object a dotted name stands for, by plain attribute reads of what the namespace
    holds (no call, no property run)."""
    parts = [part.strip() for part in dotted.split(".")]
    found: object = namespace.get(parts[0])
    for part in parts[1:]:
        found = _static(found, part)
    return found


def _static(found: object, name: str) -> object:
    try:
        return inspect.getattr_static(found, name)
    except AttributeError:
        return None


def _velto_matcher(context: Any) -> dict[str, Any]:
    from IPython.core.completer import SimpleCompletion

    shell = sys.modules["IPython"].get_ipython()
    try:
        names = candidates(context.text_until_cursor, shell.user_ns)
    except Exception:  # a completion must never raise into the front end
        names = []
    return {"completions": [SimpleCompletion(name, type="velto") for name in names],
            "suppress": bool(names)}


_velto_matcher.matcher_api_version = 2  # type: ignore[attr-defined]
