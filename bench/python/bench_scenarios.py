"""Scenario runs and snapshot restores: speed-up, overhead per scenario, restoring what moved.

  speed-up     SCENARIOS planning scenarios (PlanProduction over PRODUCTS products and DAYS
               days, at least 100 ms of runtime work each) with run_scenarios on 1 and on 2
               local worker processes, and on a Dask LocalCluster of 2 single-threaded worker
               processes; wall time of the whole call (a local call starts its workers, which
               open the project; the Dask workers keep theirs open from a first run)
  overhead     empty scenarios (no data, no procedure, no output): the time per scenario of
               the machinery, as the difference between a run of many (EMPTY_MANY_LOCAL,
               EMPTY_MANY_DASK) and one of EMPTY_FEW scenarios divided by the difference in
               count, on 1 local worker and on the Dask cluster (2 workers: per scenario of
               wall time)
  restore      a project of 20 parameters of VALUES values each: restoring a snapshot after
               one of them changed, beside restoring all 20 (the same snapshot read from
               Parquet, which knows no data versions of the open project)

Prints the figures, their ratios and the load average before and after (the machine is
shared: a load above the core count slows the parallel runs). Run with the venv's python:
.venv/bin/python bench/python/bench_scenarios.py
"""

from __future__ import annotations

import datetime as dt
import json
import os
import platform
import random
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import velto

SCENARIOS = 64
PRODUCTS, DAYS = 1000, 1000
# Empty scenarios cost so little locally that the start of the workers would hide them in a
# short run: the local difference spans more of them.
EMPTY_FEW, EMPTY_MANY_LOCAL, EMPTY_MANY_DASK = 16, 1016, 144
RESTORE_IDENTIFIERS, VALUES = 20, 20_000
# Scenarios that each replace an identifier of VALUES values: fewer suffice.
RESET_MANY = 216
REPEATS = 5
# Goals on this 2-core machine.
SPEED_UP_GOAL = 1.7
LOCAL_OVERHEAD_GOAL, DASK_OVERHEAD_GOAL = 0.020, 0.050


def write_planning_project(path: Path) -> None:
    """The sample project's planning procedure over a larger grid, with dense demand."""
    names = [f"P{number:04d}" for number in range(PRODUCTS)]
    begin = dt.date(2024, 1, 1)
    days = [(begin + dt.timedelta(days=day)).isoformat() for day in range(DAYS)]
    rng = random.Random(7)
    model = {"roots": [{"name": "Main", "nodes": [
        {"kind": "set", "name": "Products", "index": ["p"], "elements": names},
        {"kind": "calendar", "name": "Days", "index": ["m"], "begin": days[0],
         "end": days[-1]},
        {"kind": "parameter", "name": "Demand", "domain": ["p", "m"],
         "data": [[p, day, round(rng.uniform(1, 100), 2)] for p in names for day in days]},
        {"kind": "parameter", "name": "UnitCost", "domain": ["p"],
         "data": [[p, 1.0 + number % 7] for number, p in enumerate(names)]},
        {"kind": "variable", "name": "Production", "domain": ["p", "m"]},
        {"kind": "variable", "name": "Cost"},
        {"kind": "procedure", "name": "PlanProduction",
         "arguments": [{"name": "Factor", "storage": "double"}],
         "body": "Production(p, m) := Factor * Demand(p, m)\n"
                 "Cost := sum(p, UnitCost(p) * sum(m, Production(p, m)))\nreturn 1"},
    ]}]}
    path.write_text(json.dumps(model), encoding="utf-8")


def write_restore_project(path: Path) -> None:
    """RESTORE_IDENTIFIERS parameters over one set, VALUES values each."""
    elements = [f"E{number}" for number in range(VALUES)]
    nodes: list[dict[str, object]] = [
        {"kind": "set", "name": "Items", "index": ["i"], "elements": elements}]
    for number in range(RESTORE_IDENTIFIERS):
        nodes.append({"kind": "parameter", "name": f"P{number:02d}", "domain": ["i"],
                      "data": [[element, float(position + number + 1)]
                               for position, element in enumerate(elements)]})
    path.write_text(json.dumps({"roots": [{"name": "Main", "nodes": nodes}]}),
                    encoding="utf-8")


def timed(call: Callable[[], object]) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def planning_scenarios(count: int) -> list[velto.Scenario]:
    return [velto.Scenario(f"s{number}", args={"Factor": 1.0 + number / 100})
            for number in range(count)]


def empty_scenarios(count: int) -> list[velto.Scenario]:
    return [velto.Scenario(f"e{number}") for number in range(count)]


def overhead(run: Callable[[list[velto.Scenario]], velto.ScenarioResults], many: int
             ) -> float:
    """Seconds per empty scenario, from the difference of two run sizes (median of
    REPEATS)."""
    figures = []
    for _ in range(REPEATS):
        few_time = timed(lambda: run(empty_scenarios(EMPTY_FEW)))
        many_time = timed(lambda: run(empty_scenarios(many)))
        figures.append((many_time - few_time) / (many - EMPTY_FEW))
    return statistics.median(figures)


def load() -> str:
    return ", ".join(f"{figure:.2f}" for figure in os.getloadavg())


def verdict(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def bench_runs(folder: Path) -> None:
    from distributed import Client, LocalCluster

    project = folder / "planning.json"
    write_planning_project(project)
    outputs = ["Cost"]

    def local(workers: int, scenarios: list[velto.Scenario]) -> velto.ScenarioResults:
        return velto.run_scenarios(project, scenarios, "PlanProduction", outputs,
                                   workers=workers, progress=False)

    local(1, planning_scenarios(1))  # starts the process that forks the workers
    results: dict[int, velto.ScenarioResults] = {}

    def run_on(workers: int) -> None:
        results[workers] = local(workers, planning_scenarios(SCENARIOS))

    one_time, two_time = timed(lambda: run_on(1)), timed(lambda: run_on(2))
    work = {workers: sum(result.status.column("seconds").to_pylist())
            for workers, result in results.items()}
    print(f"scenario work: median "
          f"{statistics.median(results[1].status.column('seconds').to_pylist()) * 1e3:.0f} ms "
          f"in the worker ({PRODUCTS} products x {DAYS} days); all scenarios' time in the "
          f"workers: {work[1]:.2f} s on 1 worker, {work[2]:.2f} s on 2")
    if work[2] > 1.3 * work[1]:
        print("  the two workers competed for cores (other load): the speed-up below shows "
              "the machine, not the runs")
    speed_up = one_time / two_time
    print(f"local:  1 worker {one_time:6.2f} s, 2 workers {two_time:6.2f} s, speed-up "
          f"{speed_up:.2f} (goal {SPEED_UP_GOAL}) {verdict(speed_up >= SPEED_UP_GOAL)}")

    empty_local = overhead(lambda scenarios: velto.run_scenarios(
        project, scenarios, None, [], workers=1, progress=False), EMPTY_MANY_LOCAL)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:

        def on_dask(scenarios: list[velto.Scenario], names: list[str] = outputs,
                    procedure: str | None = "PlanProduction") -> velto.ScenarioResults:
            return velto.run_scenarios(project, scenarios, procedure, names, client=client,
                                       progress=False)

        on_dask(planning_scenarios(4))  # the workers open the project
        dask_time = timed(lambda: on_dask(planning_scenarios(SCENARIOS)))
        dask_speed_up = one_time / dask_time
        print(f"dask:   2 workers {dask_time:6.2f} s, speed-up over 1 local worker "
              f"{dask_speed_up:.2f}")
        empty_dask = overhead(lambda scenarios: on_dask(scenarios, [], None), EMPTY_MANY_DASK)
    print(f"empty scenario: local {empty_local * 1e3:.1f} ms (goal "
          f"{LOCAL_OVERHEAD_GOAL * 1e3:.0f}) {verdict(empty_local <= LOCAL_OVERHEAD_GOAL)}, "
          f"dask {empty_dask * 1e3:.1f} ms (goal {DASK_OVERHEAD_GOAL * 1e3:.0f}) "
          f"{verdict(empty_dask <= DASK_OVERHEAD_GOAL)}")


def bench_restore(folder: Path) -> None:
    path = folder / "twenty.json"
    write_restore_project(path)
    with velto.Project.open(path) as project:
        api = project.api
        snapshot = project.snapshot()
        from_files = velto.Snapshot.from_parquet(snapshot.to_parquet(folder / "files"))
        one_times, all_times, moved = [], [], []
        # Through the table road: a single value by element names may also write the set.
        def change() -> None:
            project["P07"].assign({"i": ["E5"], "P07": [-1.0]}, update=True)

        for _ in range(REPEATS):
            change()
            before = {name: api.data_version(name) for name in snapshot}
            one_times.append(timed(lambda: project.restore(snapshot)))
            moved.append(sum(api.data_version(name) != before[name] for name in snapshot))
        for _ in range(REPEATS):
            change()
            # A snapshot read from files knows no versions of this project: all 20 written.
            fresh = velto.Snapshot.from_parquet(folder / "files")
            all_times.append(timed(lambda: project.restore(fresh)))
        assert project["P07"]["E5"] == 13.0 and len(from_files) == RESTORE_IDENTIFIERS + 1
    one_time, all_time = statistics.median(one_times), statistics.median(all_times)
    print(f"restore after 1 of {RESTORE_IDENTIFIERS} identifiers changed: "
          f"{one_time * 1e3:.1f} ms, writing {max(moved)} identifier(s); all "
          f"{RESTORE_IDENTIFIERS} written: {all_time * 1e3:.1f} ms; ratio "
          f"{all_time / one_time:.1f}")


def bench_reset(folder: Path) -> None:
    """What it costs that every scenario starts exactly from the file: the time per scenario
    on 1 local worker of empty scenarios, and of scenarios that each replace one of the 20
    identifiers (which the next scenario's restore empties and writes back whole)."""
    path = folder / "reset.json"
    write_restore_project(path)

    def run(scenarios: list[velto.Scenario]) -> velto.ScenarioResults:
        return velto.run_scenarios(path, scenarios, None, [], workers=1, progress=False)

    def changing(count: int) -> list[velto.Scenario]:
        return [velto.Scenario(f"c{number}", data={"P07": {"E5": float(number)}})
                for number in range(count)]

    def per_scenario(make: Callable[[int], list[velto.Scenario]], many: int) -> float:
        figures = []
        for _ in range(REPEATS):
            few_time = timed(lambda: run(make(EMPTY_FEW)))
            many_time = timed(lambda: run(make(many)))
            figures.append((many_time - few_time) / (many - EMPTY_FEW))
        return statistics.median(figures)

    run(empty_scenarios(1))  # starts the process that forks the workers
    empty = per_scenario(empty_scenarios, EMPTY_MANY_LOCAL)
    changed = per_scenario(changing, RESET_MANY)
    print(f"per scenario on 1 local worker: empty {empty * 1e3:.2f} ms; replacing 1 of "
          f"{RESTORE_IDENTIFIERS} identifiers of {VALUES} values (restored whole for the next) "
          f"{changed * 1e3:.2f} ms")


def main() -> None:
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, Python "
          f"{platform.python_version()}; load average {load()}")
    with tempfile.TemporaryDirectory() as folder:
        bench_reset(Path(folder))
        if "--reset" not in sys.argv:
            bench_restore(Path(folder))
            bench_runs(Path(folder))
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
