"""polars beside Arrow through the project layer, at 1,000,000 values.

The grid project (veltopy_reference.grid: sets I and J of 1,000 elements, a double parameter
P(i, j) with a value at every tuple) is opened with velto.Project.open, and in one run,
alternating, each pair of calls is timed:

  to_polars / to_arrow          project["P"].to_polars()  beside  project["P"].to_arrow()
  assign polars / assign table  project["P"].assign(polars frame)  beside  .assign(pyarrow table)

The polars frame is the one polars makes from the identifier (its element names as polars
keeps strings, string views) and the table the one to_arrow() gives. Each call runs REPEATS
times; the table gives the least time of each side and their ratio, and the target that ratio
is to stay under. Every result is checked outside the timed part.

    .venv/bin/python bench/python/bench_polars.py
"""

from __future__ import annotations

import gc
import os
import platform
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import polars as pl

import velto
from veltopy_reference.grid import write_grid_project

SIDE = 1_000
REPEATS = 7
TARGET = 1.2


def least(call: Callable[[], object], times: list[float]) -> None:
    gc.collect()
    start = time.perf_counter()
    call()
    times.append(time.perf_counter() - start)


def compare(name: str, polars_call: Callable[[], object],
            arrow_call: Callable[[], object]) -> bool:
    polars_times: list[float] = []
    arrow_times: list[float] = []
    for _ in range(REPEATS):
        least(arrow_call, arrow_times)
        least(polars_call, polars_times)
    ratio = min(polars_times) / min(arrow_times)
    verdict = "ok" if ratio <= TARGET else "ABOVE"
    print(f"{name:<30} {min(polars_times) * 1e3:>9.1f} {min(arrow_times) * 1e3:>9.1f} "
          f"{ratio:>6.2f} {TARGET:>6.2f}  {verdict}")
    return ratio <= TARGET


def main() -> int:
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python "
          f"{platform.python_version()}, polars {pl.__version__}, {SIDE * SIDE:,} values, "
          f"least of {REPEATS} runs")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "grid.json")
        write_grid_project(path, SIDE, SIDE)
        with velto.Project.open(path) as project:
            parameter = project["P"]
            table = parameter.to_arrow()
            frame = parameter.to_polars()
            assert frame.equals(pl.from_arrow(table))
            print(f"{'case':<30} {'polars ms':>9} {'arrow ms':>9} {'ratio':>6} {'target':>6}")
            results = [
                compare("to_polars / to_arrow", parameter.to_polars, parameter.to_arrow),
                compare("assign polars / assign table", lambda: parameter.assign(frame),
                        lambda: parameter.assign(table)),
            ]
            assert parameter.to_arrow().equals(table)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
