"""Scenario runs: the same tables on local worker processes and on a Dask cluster, failures and a
dying worker recorded while the other scenarios complete, and arguments refused up front."""

import json
import signal
import threading
import time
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
    import dask

    # The scheduler gives up on a task after the first worker it kills (3 by default).
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        on_dask = velto.run_scenarios(study, scenarios(), "Plan", OUTPUTS, client=client)
        check_results(on_dask)
        for name in OUTPUTS:
            assert on_dask.tables[name].equals(local.tables[name]), name
        for column in ("scenario", "ok", "error", "code"):
            assert on_dask.status.column(column).equals(local.status.column(column))
        # A worker that dies fails its scenario; the nanny starts a new one for the rest.
        runs = [velto.Scenario(name, args={"factor": 1.0, "exit_code": code})
                for name, code in (("a", 0), ("dies", 3), ("b", 0))]
        dying = velto.run_scenarios(study, runs, plan_or_die, ["Cost"], client=client)
        assert dying.failed == ["dies"] and dying.tables["Cost"].num_rows == 2
        # A worker set-up that would hold two projects in one process is refused.
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address=":0") as threaded, \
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
    results = velto.run_scenarios(study, runs, plan_or_die, ["Cost"], workers=2,
                                  progress=False)
    status = results.status.to_pydict()
    assert status["ok"] == [True, True, False, True, True, True]
    assert status["error"][2].startswith("WorkerDied: ") and status["worker"][2] is None
    assert results.failed == ["dies"]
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
    (dict(outputs=["Plan"]), velto.UnknownIdentifierError, "Output Plan: Plan is a procedure"),
    (dict(procedure="Nope"), velto.UnknownIdentifierError, "No identifier named Nope"),
    (dict(outputs=["Cost", "Cost"]), ValueError, "twice"),
    (dict(timeout=0), ValueError, "timeout"),
    (dict(procedure=plan_or_die), velto.ProcedureError,
     r"scenario a\): missing a required argument: 'factor'"),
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


# -- every scenario starts from the file, whatever ran before it on its worker


def grow(project, element="Pie", price=None, leave=False, coast=False, open_scope=False):
    """Adds an element (to the subset Coast too), sets a price over it, and can take it out
    again or fail inside a journal scope of its own; reads back what it sees."""
    project["Products"].add(element)
    if coast:
        project["Coast"].add(element)
    if price is not None:
        project["Price"][element] = price
    project["Seen"].value = project["Price"].to_arrow().num_rows + \
        10 * len(project["Coast"].elements)
    if leave:
        project["Products"].remove(element)
    if open_scope:
        project.api.journal_begin()
        project["Bonus"].value = 5.0
        raise RuntimeError("failed inside its own scope")


GROWN = {"roots": [{"name": "Grow", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake"]},
    {"kind": "set", "name": "Coast", "subset_of": "Products", "index": ["c"],
     "elements": ["Bread"]},
    {"kind": "parameter", "name": "Price", "domain": ["p"], "data": [["Bread", 2.0]]},
    {"kind": "parameter", "name": "Bonus"},
    {"kind": "variable", "name": "Seen"},
]}]}


def test_every_scenario_starts_from_the_file_in_any_order(tmp_path):
    path = tmp_path / "grow.json"
    path.write_text(json.dumps(GROWN), encoding="utf-8")
    runs = [velto.Scenario("sets a price over Pie", args={"price": 100.0, "coast": True}),
            velto.Scenario("reads Pie", args={}),
            velto.Scenario("fails in its scope", args={"open_scope": True}),
            velto.Scenario("sets and leaves", args={"element": "Tart", "price": 7.0,
                                                     "leave": True}),
            velto.Scenario("reads Tart", args={"element": "Tart"})]
    outputs = ["Price", "Seen", "Bonus", "Products"]

    def tables(order):
        results = velto.run_scenarios(path, order, grow, outputs, workers=1, progress=False)
        return {name: results.tables[name].sort_by("scenario") for name in outputs}, \
            results.status.sort_by("scenario").select(["scenario", "ok", "error"])

    together = tables(runs)
    assert together == tables(runs[::-1])
    for run in runs:
        alone = tables([run])
        for name in outputs:
            mine = together[0][name].filter(pa.compute.equal(together[0][name]["scenario"],
                                                             run.name))
            assert mine.equals(alone[0][name]), (run.name, name)
    seen = dict(zip(*together[0]["Seen"].to_pydict().values()))
    assert seen["reads Pie"] == 1 + 10 and seen["reads Tart"] == 1 + 10
    assert together[1].column("ok").to_pylist() == [False, True, True, True, True]


def test_every_mistake_is_listed_before_any_scenario_runs(study):
    runs = [velto.Scenario("a", {"Demnd": 1.0}, {"Factor": 1.0}),
            velto.Scenario("b", {"Demnd": 1.0, "Price": {}}, {"factor": 1.0}),
            velto.Scenario("c", args={})]
    with pytest.raises(velto.UnknownIdentifierError) as refused:
        velto.run_scenarios(study, runs, "Plan", ["Cost", "Plan", "Costs"], workers=1,
                            progress=False)
    lines = str(refused.value).splitlines()
    assert lines[0] == "run_scenarios found 5 mistake(s) before running any scenario:"
    assert lines[1].startswith("- Output Plan: Plan is a procedure")
    assert lines[2].startswith("- Output Costs: No identifier named Costs in the model; "
                               "did you mean Cost")
    assert lines[3].startswith("- Data Demnd (scenarios a, b): No identifier named Demnd")
    assert lines[4:] == [
        "- Arguments (scenario b): no argument factor and argument Factor not given for the "
        "procedure Plan(Factor)",
        "- Arguments (scenario c): argument Factor not given for the procedure Plan(Factor)"]


def sleep_or_plan(project, factor, sleep=0.0, mark=None):
    if mark is not None:
        Path(mark, str(os.getpid())).touch()
    time.sleep(sleep)
    project.run("Plan", Factor=factor)


def test_a_scenario_past_its_time_fails_and_its_worker_is_replaced(study):
    runs = [velto.Scenario("slow", args={"factor": 1.0, "sleep": 60.0}),
            velto.Scenario("quick", args={"factor": 2.0})]
    start = time.monotonic()
    results = velto.run_scenarios(study, runs, sleep_or_plan, ["Cost"], workers=1, timeout=2,
                                  progress=False)
    assert time.monotonic() - start < 30
    status = results.status.to_pydict()
    assert status["ok"] == [False, True]
    assert status["error"][0].startswith("TimeoutError: the scenario ran longer than 2 s")
    assert results.tables["Cost"].column("scenario").to_pylist() == ["quick"]


def test_outputs_keep_their_columns_and_the_scenario_column_its_own_name(tmp_path):
    model = {"roots": [{"name": "M", "nodes": [
        {"kind": "set", "name": "Cases", "index": ["scenario"], "elements": ["x", "y"]},
        {"kind": "parameter", "name": "Load", "domain": ["scenario"], "data": [["x", 1.0]]},
        {"kind": "procedure", "name": "Refuse", "arguments": [], "body": 'fail "no"'},
        {"kind": "procedure", "name": "Nothing", "arguments": [], "body": "return 1"}]}]}
    path = tmp_path / "m.json"
    path.write_text(json.dumps(model), encoding="utf-8")
    runs = [velto.Scenario("a"), velto.Scenario("b")]
    ran = velto.run_scenarios(path, runs, "Nothing", ["Load"], workers=1, progress=False)
    assert ran.tables["Load"].to_pydict() == {"scenario_": ["a", "b"], "scenario": ["x", "x"],
                                              "Load": [1.0, 1.0]}
    failed = velto.run_scenarios(path, runs, "Refuse", ["Load"], workers=1, progress=False)
    assert failed.tables["Load"].num_rows == 0
    assert failed.tables["Load"].schema.equals(ran.tables["Load"].schema)


def test_data_that_cannot_be_sent_fails_its_scenario_alone(study):
    runs = [velto.Scenario("lock", {"Price": {"Bread": threading.Lock()}}, {"Factor": 1.0}),
            velto.Scenario("fine", args={"Factor": 1.0})]
    results = velto.run_scenarios(study, runs, "Plan", ["Cost"], workers=1, progress=False)
    assert results.failed == ["lock"]
    assert "cannot be sent to a worker process" in results.status.column("error")[0].as_py()


def test_a_project_a_worker_cannot_open_says_its_error_code_once(tmp_path):
    path = tmp_path / "broken.json"
    path.write_text("{not json", encoding="utf-8")
    with pytest.raises(velto.ProjectError) as refused:
        velto.run_scenarios(path, [velto.Scenario("a")], None, [], workers=1, progress=False)
    assert str(refused.value).count("error code") == 1
    assert str(refused.value).startswith("Worker ")


INTERRUPTED = """
import sys
import velto
sys.path.insert(0, {tests!r})
from test_scenarios import sleep_or_plan

def main(where):
    runs = [velto.Scenario(f"s{{i}}", args={{"factor": 1.0, "sleep": 600.0, "mark": {marks!r}}})
            for i in range(4)]
    runs.insert(0, velto.Scenario("quick", args={{"factor": 1.0}}))
    try:
        velto.run_scenarios({study!r}, runs, sleep_or_plan, ["Cost"], progress=False, **where)
    except velto.ScenariosInterrupted as stopped:
        print(stopped)
        print(stopped.results.status.column("error").to_pylist())
        sys.exit(130)


if __name__ == "__main__":
    if {dask!r}:
        from distributed import Client, LocalCluster

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0") as cluster, Client(cluster) as client:
            main(dict(client=client))
    else:
        main(dict(workers=2))
"""


@pytest.mark.parametrize("on_dask", [False, True], ids=["local", "dask"])
def test_ctrl_c_ends_the_workers_and_gives_the_statuses_so_far(study, tmp_path, on_dask):
    if on_dask:
        pytest.importorskip("distributed")
    marks = tmp_path / "marks"
    marks.mkdir()
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED.format(tests=str(Path(__file__).parent), study=str(study),
                                         marks=str(marks), dask=on_dask), encoding="utf-8")
    caller = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while len(list(marks.iterdir())) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        workers = [int(mark.name) for mark in marks.iterdir()]
        assert len(workers) == 2
        caller.send_signal(signal.SIGINT)
        out, err = caller.communicate(timeout=20)
    finally:
        caller.kill()
    assert caller.returncode == 130, err
    lines = out.splitlines()
    assert lines[0] == "The scenario run was interrupted: 1 of 5 scenarios finished"
    errors = eval(lines[1])
    assert errors[0] is None and all(error.startswith("Interrupted") for error in errors[1:])
    for pid in workers:   # ended, and reaped once their parent has seen them end
        for _ in range(100):
            if not Path(f"/proc/{pid}").exists():
                break
            time.sleep(0.1)
        assert not Path(f"/proc/{pid}").exists(), pid


def end_or_plan(project, factor, how=None):
    """Ends its worker (os._exit), exits politely (sys.exit), or plans."""
    if how == "_exit":
        os._exit(3)
    if how == "exit":
        sys.exit(0)
    project.run("Plan", Factor=factor)


def test_on_dask_each_failure_stays_with_its_own_scenario(study):
    distributed = pytest.importorskip("distributed")
    import dask

    runs = [velto.Scenario("dies", args={"factor": 1.0, "how": "_exit"}),
            velto.Scenario("queued behind", args={"factor": 1.0}),
            velto.Scenario("exits", args={"factor": 1.0, "how": "exit"}),
            velto.Scenario("lock", {"Price": {"Bread": threading.Lock()}}, {"factor": 1.0}),
            velto.Scenario("last", args={"factor": 2.0})]
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
        results = velto.run_scenarios(study, runs, end_or_plan, ["Cost"], client=client)
        errors = dict(zip(*results.status.select(["scenario", "error"]).to_pydict().values()))
        assert results.failed == ["dies", "exits", "lock"], errors
        assert errors["dies"].startswith("WorkerDied: ")
        assert errors["exits"] == "SystemExit: 0"
        assert "cannot be sent to a worker process" in errors["lock"]

        slow = [velto.Scenario("slow", args={"factor": 1.0, "sleep": 600.0}),
                velto.Scenario("quick", args={"factor": 1.0})]
        timed = velto.run_scenarios(study, slow, sleep_or_plan, ["Cost"], client=client,
                                    timeout=3)
        assert timed.failed == ["slow"]
        assert timed.status.column("error")[0].as_py().startswith("TimeoutError: ")

        # The worker keeps the project open between calls, and reopens it when the file's
        # content changes, even with the same size and time.
        before = velto.run_scenarios(study, [velto.Scenario("a", args={"Factor": 1.0})],
                                     "Plan", ["Cost"], client=client)
        stat = study.stat()
        study.write_text(study.read_text(encoding="utf-8").replace('["Bread", 2.0]',
                                                                   '["Bread", 3.0]'),
                         encoding="utf-8")
        os.utime(study, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        assert study.stat().st_size == stat.st_size
        after = velto.run_scenarios(study, [velto.Scenario("a", args={"Factor": 1.0})],
                                    "Plan", ["Cost"], client=client)
        assert after.tables["Cost"]["Cost"][0].as_py() == \
            before.tables["Cost"]["Cost"][0].as_py() + 10.0


def test_a_script_without_the_main_guard_is_told_at_once(study, tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text(f"import velto\nvelto.run_scenarios({str(study)!r}, "
                      "[velto.Scenario('a')], None, [], workers=1, progress=False)\n",
                      encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 1
    assert 'under `if __name__ == "__main__":`' in result.stderr.splitlines()[-1]
