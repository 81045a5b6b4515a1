"""The project layer's modules import one way: each only from those below it, so that each can
be read and tested without the ones above."""

import ast
from pathlib import Path

import pytest
import velto

PACKAGE = Path(velto.__file__).parent
# Lowest first: a module may import those before it, never one after it.
LAYERS = ["_session", "identifiers", "snapshot", "project"]


def imported_siblings(module):
    """The package's modules that a module imports anywhere in it (under TYPE_CHECKING and
    inside functions too)."""
    tree = ast.parse((PACKAGE / f"{module}.py").read_text(encoding="utf-8"))
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
    return found


@pytest.mark.parametrize("position", range(len(LAYERS)))
def test_each_module_imports_only_the_layers_below_it(position):
    module = LAYERS[position]
    above = set(LAYERS[position:])
    assert not imported_siblings(module) & above

