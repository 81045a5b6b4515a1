"""The grid project that the tests and benchmarks share: sets I and J (indices i and j) of
``rows`` and ``columns`` elements named I0, I1, ... and J0, J1, ..., and a double parameter
P(i, j) holding ``grid_value(r, c)`` at every tuple (or no data); with ``checkered``, a second
parameter Q(i, j) holding the same values at the tuples where r + c is even."""

from __future__ import annotations

import json
from pathlib import Path


def grid_value(row: int, column: int, columns: int) -> float:
    """The value the grid project holds at (I<row>, J<column>); never the default 0."""
    return row * columns + column + 0.5


def write_grid_project(path: str | Path, rows: int, columns: int, *, data: bool = True,
                       checkered: bool = False) -> str:
    """Writes the grid project to path and returns its command line for ``VeltoAPI``."""
    row_names = [f"I{r}" for r in range(rows)]
    column_names = [f"J{c}" for c in range(columns)]
    parameter: dict[str, object] = {"kind": "parameter", "name": "P", "domain": ["i", "j"]}
    if data:
        parameter["data"] = [
            [row_names[r], column_names[c], grid_value(r, c, columns)]
            for r in range(rows)
            for c in range(columns)
        ]
    nodes = [
        {"kind": "set", "name": "I", "index": ["i"], "elements": row_names},
        {"kind": "set", "name": "J", "index": ["j"], "elements": column_names},
        parameter,
    ]
    if checkered:
        nodes.append({"kind": "parameter", "name": "Q", "domain": ["i", "j"], "data": [
            [row_names[r], column_names[c], grid_value(r, c, columns)]
            for r in range(rows)
            for c in range(columns)
            if (r + c) % 2 == 0
        ]})
    model = {"roots": [{"name": "Grid", "nodes": nodes}]}
    Path(path).write_text(json.dumps(model), encoding="utf-8")
    return f'"{path}"'
