"""What the project layer `velto` adds to the module's table road, on the million-value grid.

The grid project (veltopy_reference.grid: sets I and J of 1,000 elements, a double parameter
P(i, j) with a value at every tuple) is opened with velto.Project.open. Each case times the
layer's call beside the least the same result costs without it, in the same run, alternating:

  to_arrow     project["P"].to_arrow()  beside  api.get_values_dataframe_arrow("P", [])
  to_pandas    project["P"].to_pandas() beside  the module's table, then Arrow's to_pandas()
  to_polars    project["P"].to_polars() beside  the module's table, then polars.from_arrow()
  assign table project["P"].assign(table)  beside  api.add_values_dataframe_arrow(...)
  assign pandas project["P"].assign(frame) beside  pa.Table.from_pandas(frame), then the module
  assign polars project["P"].assign(frame) beside  frame.to_arrow(), then the module
  read value   project["P"][i, j] over SINGLE keys  beside  api.get_value("P", tuple) with the
               element numbers looked up in Python dicts and the tuple built per call
  write value  project["P"][i, j] = v over SINGLE keys  beside  api.add_value(...) likewise

Every result is checked outside the timed part. Each case runs REPEATS times; the table gives
the median of each side, the median of the per-run ratios, and the floor that ratio must stay
under. Run with the venv's python: .venv/bin/python bench/python/bench_project.py
"""

from __future__ import annotations

import gc
import os
import platform
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import polars as pl
import pyarrow as pa

import velto
import veltopy
from veltopy_reference.grid import write_grid_project

SIDE = 1_000
REPEATS = 7
# The layer may add at most this much to the road it stands on.
CEILING_RATIO = 1.3
# Single values by names take at most this share of the module's per-value call.
SINGLE_CEILING = 0.5
# Keys of the single-value cases, spread over the grid.
SINGLE = 20_000


def timed(call: Callable[[], object]) -> float:
    gc.collect()
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(name: str, layer: Callable[[], object], road: Callable[[], object],
            ceiling: float = CEILING_RATIO) -> bool:
    layer_times, road_times, ratios = [], [], []
    for _ in range(REPEATS):
        road_time = timed(road)
        layer_time = timed(layer)
        road_times.append(road_time)
        layer_times.append(layer_time)
        ratios.append(layer_time / road_time)
    ratio = statistics.median(ratios)
    verdict = "ok" if ratio <= ceiling else "ABOVE"
    print(f"{name:<14} {statistics.median(layer_times) * 1e3:>9.1f} "
          f"{statistics.median(road_times) * 1e3:>9.1f} {ratio:>7.2f} {ceiling:>7.2f}  "
          f"{verdict}")
    return ratio <= ceiling


def main() -> int:
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python "
          f"{platform.python_version()}, {SIDE * SIDE:,} values, median of {REPEATS} runs")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "grid.json")
        write_grid_project(path, SIDE, SIDE)
        with velto.Project.open(path) as project:
            return run_cases(project)


def run_cases(project: velto.Project) -> int:
    api, parameter = project.api, project["P"]
    reference = api.get_values_dataframe_arrow("P", [])
    assert parameter.to_arrow().equals(reference)
    frame, polars_frame = reference.to_pandas(), pl.from_arrow(reference)
    assert parameter.to_pandas().equals(frame)
    assert parameter.to_polars().equals(polars_frame)

    print(f"{'case':<14} {'layer ms':>9} {'road ms':>9} {'ratio':>7} {'ceiling':>7}")
    results = [
        measure("to_arrow", parameter.to_arrow, lambda: api.get_values_dataframe_arrow("P", [])),
        measure("to_pandas", parameter.to_pandas,
                lambda: api.get_values_dataframe_arrow("P", []).to_pandas()),
        measure("to_polars", parameter.to_polars,
                lambda: pl.from_arrow(api.get_values_dataframe_arrow("P", []))),
        measure("assign table", lambda: parameter.assign(reference),
                lambda: api.add_values_dataframe_arrow("P", reference, {})),
        measure("assign pandas", lambda: parameter.assign(frame),
                lambda: api.add_values_dataframe_arrow(
                    "P", pa.Table.from_pandas(frame, preserve_index=False), {})),
        measure("assign polars", lambda: parameter.assign(polars_frame),
                lambda: api.add_values_dataframe_arrow("P", polars_frame.to_arrow(), {})),
        *single_value_cases(project),
    ]
    parameter.assign(reference)
    assert parameter.to_arrow().equals(reference)
    return 0 if all(results) else 1


def single_value_cases(project: velto.Project) -> list[bool]:
    """Reading and writing SINGLE values one at a time by element names, beside the module's
    per-value call with what a user's own loop needs: element numbers from Python dicts and the
    tuple built per call."""
    api, parameter = project.api, project.parameter("P")
    keys = [(f"I{(k * 7) % SIDE}", f"J{(k * 13) % SIDE}") for k in range(SINGLE)]
    number_of = {name: api.get_setelement_number(set_name, name)
                 for set_name in ("I", "J") for name in api.get_set_values(set_name)}
    expected = [api.get_value("P", veltopy.int_vector([number_of[i], number_of[j]]))
                for i, j in keys]
    assert [parameter[key] for key in keys] == expected

    def read_layer() -> None:
        for key in keys:
            parameter[key]

    def read_road() -> None:
        for i, j in keys:
            api.get_value("P", veltopy.int_vector([number_of[i], number_of[j]]))

    def write_layer() -> None:
        for key in keys:
            parameter[key] = 1.5

    def write_road() -> None:
        for i, j in keys:
            api.add_value("P", veltopy.int_vector([number_of[i], number_of[j]]), 1.5,
                          {"update": True})

    results = [measure("read value", read_layer, read_road, SINGLE_CEILING),
               measure("write value", write_layer, write_road, SINGLE_CEILING)]
    assert all(parameter[key] == 1.5 for key in keys)
    return results


if __name__ == "__main__":
    sys.exit(main())
