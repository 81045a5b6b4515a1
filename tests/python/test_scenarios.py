"""Scenario runs: the same tables on local worker processes and on a Dask cluster, failures and a
dying worker recorded while the other scenarios complete, and arguments refused up front."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pytest

import velto

MODEL = {"roots": [{"name": "Study", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake"]},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-03"},
    {"kind": "parameter", "name": "Demand", "domain": ["p", "d"],
     "data": [["Bread", "2024-01-01", 10], ["Cake", "2024-01-02", 4]]},
    {"kind": "parameter", "name": "Price", "domain": ["p"],
     "data": [["Bread", 2.0], ["Cake", 5.0]]},
    {"kind": "parameter", "name": "Bonus"},
    {"kind": "variable", "name": "Production", "domain": ["p", "d"]},
    {"kind": "variable", "name": "Cost"},
    {"kind": "procedure", "name": "Plan",
     "arguments": [{"name": "Factor", "storage": "double"}],
     "body": "Production(p, d) := Factor * Demand(p, d)\n"
             "Cost := sum(p, Price(p) * sum(d, Production(p, d))) + Bonus"},
    {"kind": "procedure", "name": "Refuse", "arguments": [], "body": "fail \"no plan\""},
]}]}
OUTPUTS = ["Production", "Cost", "Price"]


@pytest.fixture
def study(tmp_path):
    path = tmp_path / "study.json"
    path.write_text(json.dumps(MODEL), encoding="utf-8")
    return path


def scenarios():
    """Data in each form assign() takes, and scenarios that leave data alone: a worker must put
    back what the scenario before it changed."""
    import pandas as pd

    frame = pd.DataFrame({"p": ["Bread", "Cake"], "Price": [3.0, 7.0]}).set_index("p")
    return [
        velto.Scenario("arrow", {"Price": pa.table({"p": ["Cake"], "Price": [9.5]})},
                       {"Factor": 1.0}),
        velto.Scenario("plain", args={"Factor": 2.0}),
        velto.Scenario("pandas", {"Price": frame["Price"], "Bonus": 100}, {"Factor": 1.5}),
        velto.Scenario("plain again", args={"Factor": 2.0}),
        velto.Scenario("by element", {"Demand": {("Cake", "2024-01-03"): 1.0}}, {"Factor": 3.0}),
        velto.Scenario("columns", {"Price": {"p": ["Bread"], "Price": [1.0]}}, {"Factor": 0.5}),
        velto.Scenario("refused data", {"Price": {"p": ["Bread"], "Price": ["text"]}},
                       {"Factor": 1.0}),
        velto.Scenario("bad argument", args={"Factor": float("inf")}),
    ]


def expected_cost(prices, demand, factor, bonus=0.0):
    return sum(prices.get(p, 0.0) * amount * factor for p, amount in demand.items()) + bonus


def check_results(results):
    status = results.status.to_pydict()
    assert status["scenario"] == [s.name for s in scenarios()]
    assert status["ok"] == [True] * 6 + [False, False]
    assert status["error"][6].startswith("RefusedValueError: ")
    assert status["error"][7].startswith("ProcedureError: ") and status["code"][7] == 125
    assert status["error"][:6] == [None] * 6 and all(status["worker"])
    cost = dict(zip(*results.tables["Cost"].select(["scenario", "Cost"]).to_pydict().values()))
    demand = {"Bread": 10.0, "Cake": 4.0}
    assert cost == {
        "arrow": expected_cost({"Cake": 9.5}, demand, 1.0),
        "plain": expected_cost({"Bread": 2.0, "Cake": 5.0}, demand, 2.0),
        "pandas": expected_cost({"Bread": 3.0, "Cake": 7.0}, demand, 1.5, 100.0),
        "plain again": expected_cost({"Bread": 2.0, "Cake": 5.0}, demand, 2.0),
        "by element": 1.0 * 5.0 * 3,
        "columns": expected_cost({"Bread": 1.0}, demand, 0.5),
    }
    production = results.tables["Production"]
    assert production.column_names == ["scenario", "p", "d", "Production"]
    assert production.schema.field("d").type == pa.timestamp("ms")
    assert production.column("scenario").to_pylist() == [
        "arrow", "arrow", "plain", "plain", "pandas", "pandas", "plain again", "plain again",
        "by element", "columns", "columns"]


def test_local_and_dask_runs_give_the_same_tables(study):
    local = velto.run_scenarios(study, scenarios(), "Plan", OUTPUTS, workers=2, progress=False)
    check_results(local)
    assert len(set(local.status.column("worker").to_pylist())) <= 2

    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        on_dask = velto.run_scenarios(study, scenarios(), "Plan", OUTPUTS, client=client)
        check_results(on_dask)
        for name in OUTPUTS:
            assert on_dask.tables[name].equals(local.tables[name]), name
        for column in ("scenario", "ok", "error", "code"):
            assert on_dask.status.column(column).equals(local.status.column(column))
        # A worker set-up that would hold two projects in one process is refused.
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address=None) as threaded, \
                distributed.Client(threaded) as two_threads:
            with pytest.raises(ValueError, match="runs 2 threads.*one thread each"):
                velto.run_scenarios(study, scenarios(), "Plan", OUTPUTS, client=two_threads)


def plan_or_die(project, factor, exit_code=0):
    """A procedure in Python: the test's way to kill the worker process mid-scenario."""
    project["Bonus"].value = 1.0
    if exit_code:
        os._exit(exit_code)
    project.run("Plan", Factor=factor)


def test_failures_and_a_dying_worker_leave_the_others_complete(study):
    runs = [velto.Scenario(f"s{i}", args={"factor": float(i)}) for i in range(5)]
    runs.insert(2, velto.Scenario("dies", args={"factor": 1.0, "exit_code": 3}))
    runs.append(velto.Scenario("unknown identifier", {"Nope": 1.0}, {"factor": 1.0}))
    results = velto.run_scenarios(study, runs, plan_or_die, ["Cost"], workers=2,
                                  progress=False)
    status = results.status.to_pydict()
    assert status["ok"] == [True, True, False, True, True, True, False]
    assert status["error"][2].startswith("WorkerDied: ") and status["worker"][2] is None
    assert status["error"][6].startswith("UnknownIdentifierError: No identifier named Nope")
    assert results.failed == ["dies", "unknown identifier"]
    assert results.tables["Cost"].column("Cost").to_pylist() == [
        expected_cost({"Bread": 2.0, "Cake": 5.0}, {"Bread": 10.0, "Cake": 4.0}, i, 1.0)
        for i in range(5)]

    failing = velto.run_scenarios(study, [velto.Scenario("a"), velto.Scenario("b")], "Refuse",
                                  ["Cost"], workers=1, progress=False)
    assert failing.status.column("code").to_pylist() == [171, 171]
    assert all("no plan" in text for text in failing.status.column("error").to_pylist())
    assert failing.tables["Cost"].num_rows == 0


@pytest.mark.parametrize("call, error, match", [
    (dict(outputs=["Nope"]), velto.UnknownIdentifierError, "Output Nope"),
    (dict(procedure="Nope"), velto.UnknownIdentifierError, "No identifier named Nope"),
    (dict(project="missing.json"), velto.ProjectError, "No project file"),
    (dict(scenarios=[velto.Scenario("a"), velto.Scenario("a")]), ValueError, "given twice"),
    (dict(workers=0), ValueError, "at least 1"),
    (dict(procedure=lambda project: None), TypeError, "module level"),
    (dict(scenarios=["a"]), TypeError, "velto.Scenario"),
])
def test_arguments_refused_before_any_scenario_runs(study, call, error, match):
    arguments = dict(project=study, scenarios=[velto.Scenario("a")], procedure=None,
                     outputs=["Cost"], workers=1, progress=False)
    arguments.update(call)
    with pytest.raises(error, match=match):
        velto.run_scenarios(**arguments)


def test_the_scenario_study_plots_cost_and_production(tmp_path):
    study = Path(__file__).resolve().parents[2] / "examples" / "scenario_study.py"
    result = subprocess.run([sys.executable, str(study), str(tmp_path), "6"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    plot = tmp_path / "scenarios.png"
    assert f"plot of cost and production: {plot}" in result.stdout
    assert plot.read_bytes().startswith(b"\x89PNG")
    assert re.search(r"^6 scenarios on [12] worker\(s\)", result.stdout, re.M)
