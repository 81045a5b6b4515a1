"""An isolated project (an engine process, reached over Arrow Flight on a Unix socket) beside the
in-process project of the same file, in the same run.

  read utf8 / read dictionary      parameter.to_arrow(categorical=...) of the 1,000,000-value
                                    grid P(i, j): isolated at most 2x in-process
  write utf8 / write dictionary    parameter.assign(table) of that table: at most 2x
  single value                     one value by element names, round trip: at most 100 us
  2x2 table                        to_arrow() of a 2x2 grid, round trip: at most 200 us
  engine start                     Project.open(sample, isolated=True) until it answers: at
                                    most 1 s, with the share of starting Python and its imports
  stream into DuckDB               10,000,000 values streamed out of an engine into DuckDB: the
                                    client's peak resident memory grows by at most 64 MiB
                                    (measured first, before anything else raised the peak)

Each case runs REPEATS times and gives the median. Run with the venv's python:
.venv/bin/python bench/python/bench_isolated.py
"""

from __future__ import annotations

import gc
import json
import os
import resource
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import velto
import veltopy_reference
from veltopy_reference.grid import write_grid_project

SIDE = 1_000
REPEATS = 7
RATIO_CEILING = 2.0
SINGLE_CEILING_US = 100.0
SMALL_TABLE_CEILING_US = 200.0
START_CEILING_S = 1.0
SMALL_CALLS = 2_000


def timed(call: Callable[[], object]) -> float:
    gc.collect()
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def compare(name: str, isolated: Callable[[], object], here: Callable[[], object]) -> bool:
    isolated_times, here_times, ratios = [], [], []
    for _ in range(REPEATS):
        here_time, isolated_time = timed(here), timed(isolated)
        here_times.append(here_time)
        isolated_times.append(isolated_time)
        ratios.append(isolated_time / here_time)
    ratio = statistics.median(ratios)
    ok = ratio <= RATIO_CEILING
    print(f"{name:<18} {statistics.median(isolated_times) * 1e3:>10.1f} ms "
          f"{statistics.median(here_times) * 1e3:>8.1f} ms {ratio:>6.2f}x "
          f"(at most {RATIO_CEILING}x)  {'ok' if ok else 'ABOVE'}")
    return ok


def per_call(name: str, call: Callable[[], object], ceiling_us: float,
             floor: Callable[[], object]) -> bool:
    def loop(body: Callable[[], object]) -> Callable[[], None]:
        def run() -> None:
            for _ in range(SMALL_CALLS):
                body()
        return run
    isolated = statistics.median(timed(loop(call)) for _ in range(REPEATS)) / SMALL_CALLS * 1e6
    here = statistics.median(timed(loop(floor)) for _ in range(REPEATS)) / SMALL_CALLS * 1e6
    ok = isolated <= ceiling_us
    print(f"{name:<18} {isolated:>10.1f} us {here:>8.1f} us in-process "
          f"(at most {ceiling_us:.0f} us)  {'ok' if ok else 'ABOVE'}")
    return ok


def engine_start() -> bool:
    sample = veltopy_reference.sample_project()
    starts = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        velto.Project.open(sample, isolated=True).close()
        starts.append(time.perf_counter() - start)
    imports = statistics.median(
        timed(lambda: subprocess.run(
            [sys.executable, "-c", "import veltopy, pyarrow.flight, velto._engine.server"],
            check=True)) for _ in range(REPEATS))
    median = statistics.median(starts)
    ok = median <= START_CEILING_S
    print(f"{'engine start':<18} {median * 1e3:>10.1f} ms, of which starting Python with "
          f"its imports {imports * 1e3:.1f} ms (at most {START_CEILING_S * 1e3:.0f} ms)  "
          f"{'ok' if ok else 'ABOVE'}")
    return ok


STREAM_SIDE = 3_163  # 10,004,569 values
STREAM_CEILING_MIB = 64


def stream_into_duckdb(folder: str) -> bool:
    import duckdb

    path = Path(folder, "big.json")
    path.write_text(json.dumps({"roots": [{"name": "Big", "nodes": [
        {"kind": "set", "name": "Rows", "index": ["i", "j"],
         "elements": [f"R{n}" for n in range(STREAM_SIDE)]},
        {"kind": "parameter", "name": "B", "domain": ["i", "j"]},
        {"kind": "procedure", "name": "Fill", "arguments": [], "body": "B(i, j) := 1\nreturn 1"},
    ]}]}), encoding="utf-8")
    with velto.Project.open(path, isolated=True) as project:
        project.run("Fill")
        gc.collect()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        start = time.perf_counter()
        stream = project.parameter("B")  # noqa: F841 (DuckDB finds it by name)
        ((count, total),) = duckdb.sql("select count(*), sum(B) from stream").fetchall()
        seconds = time.perf_counter() - start
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - before
    assert count == total == STREAM_SIDE * STREAM_SIDE
    ok = grown <= STREAM_CEILING_MIB
    print(f"{'stream into DuckDB':<18} {count:,} values in {seconds:.2f} s, peak resident "
          f"memory +{grown:.1f} MiB (at most {STREAM_CEILING_MIB} MiB)  "
          f"{'ok' if ok else 'ABOVE'}")
    return ok


def main() -> int:
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python "
          f"{platform.python_version()}, {SIDE * SIDE:,} values, median of {REPEATS} runs")
    results = []
    with tempfile.TemporaryDirectory() as folder:
        results.append(stream_into_duckdb(folder))
        grid, small = Path(folder, "grid.json"), Path(folder, "small.json")
        write_grid_project(grid, SIDE, SIDE)
        write_grid_project(small, 2, 2)
        with velto.Project.open(grid) as here, velto.Project.open(grid, isolated=True) as away:
            near, far = here.parameter("P"), away.parameter("P")
            for categorical, kind in ((False, "utf8"), (True, "dictionary")):
                table = near.to_arrow(categorical=categorical)
                assert far.to_arrow(categorical=categorical).equals(table)
                results.append(compare(f"read {kind}",
                                       lambda c=categorical: far.to_arrow(categorical=c),
                                       lambda c=categorical: near.to_arrow(categorical=c)))
                results.append(compare(f"write {kind}", lambda t=table: far.assign(t),
                                       lambda t=table: near.assign(t)))
            assert far.to_arrow().equals(near.to_arrow())
            results.append(per_call("single value", lambda: far["I7", "J13"],
                                    SINGLE_CEILING_US, lambda: near["I7", "J13"]))
        with velto.Project.open(small) as here, velto.Project.open(small, isolated=True) as away:
            near, far = here.parameter("P"), away.parameter("P")
            assert far.to_arrow().equals(near.to_arrow())
            results.append(per_call("2x2 table", far.to_arrow, SMALL_TABLE_CEILING_US,
                                    near.to_arrow))
    results.append(engine_start())
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
