"""Isolated projects: each in an engine process of its own, several at once, and an engine that
dies raises EngineDiedError without taking this process with it. (The project layer's behaviour
tables run against isolated projects too, through the open_project fixture.)"""

import os
import signal
import tempfile
import threading

import pyarrow as pa
import pytest

import velto

SIZE = 1500  # Big holds SIZE * SIZE values once Fill has run: a procedure that takes a while

MODEL = {"roots": [{"name": "Plan", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake"]},
    {"kind": "set", "name": "Rows", "index": ["i", "j"],
     "elements": [f"R{n}" for n in range(SIZE)]},
    {"kind": "parameter", "name": "Demand", "domain": ["p"], "data": [["Bread", 95]]},
    {"kind": "parameter", "name": "Big", "domain": ["i", "j"]},
    {"kind": "procedure", "name": "Fill", "arguments": [],
     "body": "Big(i, j) := Big(i, j) + 1\nreturn 1"},
]}]}


@pytest.fixture
def project_file(model_file):
    return model_file(MODEL)


@pytest.fixture
def project(project_file):
    with velto.Project.open(project_file, isolated=True) as opened:
        yield opened


def engine_of(project):
    return project._session.api._engine


def engine_folders(client=None):
    """The folders of the engines of a client process (default: this one)."""
    prefix = f"velto-engine-{client or os.getpid()}-"
    return {name for name in os.listdir(tempfile.gettempdir()) if name.startswith(prefix)}


def kill(project):
    os.kill(engine_of(project).process.pid, signal.SIGKILL)


def test_projects_of_one_file_hold_their_own_data(project_file):
    with velto.Project.open(project_file) as here, \
            velto.Project.open(project_file, isolated=True) as first, \
            velto.Project.open(project_file, isolated=True) as second:
        assert first.isolated and not here.isolated
        for value, opened in enumerate((here, first, second)):
            opened.parameter("Demand")["Cake"] = value
        assert [p.parameter("Demand")["Cake"] for p in (here, first, second)] == [0, 1, 2]
        assert engine_of(first).process.pid != engine_of(second).process.pid


def _stream_then_kill(project):
    reader = pa.RecordBatchReader.from_stream(project.parameter("Big"))
    kill(project)
    try:
        reader.read_all()
    except pa.ArrowException as error:
        # A stream's consumer (Arrow's C++, DuckDB) sees the error as its own kind, with the
        # text of EngineDiedError; the project's next call raises it as itself.
        assert "project.reopen()" in str(error)
        project.parameter("Demand").to_arrow()


def _write_killing_mid_way(project):
    schema = pa.schema([("p", pa.string()), ("Demand", pa.float64())])

    def batches():
        yield pa.record_batch([["Bread"], [1.0]], schema=schema)
        kill(project)
        yield pa.record_batch([["Cake"], [2.0]], schema=schema)

    project.parameter("Demand").assign(pa.RecordBatchReader.from_batches(schema, batches()))


def _procedure_killed_while_it_runs(project):
    timer = threading.Timer(0.3, kill, (project,))
    timer.start()
    try:
        project.run("Fill")
    finally:
        timer.cancel()


def _read_after_kill(project):
    kill(project)
    project.parameter("Demand").to_arrow()


@pytest.mark.parametrize("road", [_read_after_kill, _stream_then_kill, _write_killing_mid_way,
                                  _procedure_killed_while_it_runs])
def test_an_engine_killed_during_a_call_raises_engine_died(project, project_file, road):
    before = engine_folders()
    with velto.Project.open(project_file, isolated=True) as other:
        engine = engine_of(project)
        project.run("Fill")  # Big now holds values to stream, and Fill takes a while
        with pytest.raises(velto.EngineDiedError, match="signal SIGKILL") as raised:
            road(project)
        assert raised.value.exit_code == -signal.SIGKILL
        assert str(project_file) in str(raised.value)
        # Every later call says so too, and the other project goes on.
        with pytest.raises(velto.EngineDiedError):
            project.parameter("Demand")["Bread"]
        assert other.parameter("Demand")["Bread"] == 95
        assert engine.process.poll() is not None
        project.reopen()
        assert project.parameter("Demand")["Bread"] == 95
        assert len(project.parameter("Big")) == 0
    project.close()
    assert engine_folders() <= before


def test_engine_died_quotes_the_last_lines_the_engine_wrote(project):
    engine = engine_of(project)
    # Lines the engine wrote to its standard error (which goes to a file in its folder).
    with open(os.path.join(engine.folder, "engine.err"), "a", encoding="utf-8") as stderr:
        stderr.write("".join(f"line {n}\n" for n in range(40)))
    os.kill(engine.process.pid, signal.SIGTERM)
    with pytest.raises(velto.EngineDiedError, match="signal SIGTERM") as raised:
        project.parameter("Demand").to_dict()
    assert raised.value.stderr == [f"line {n}" for n in range(20, 40)]
    assert "line 39" in str(raised.value) and "line 19" not in str(raised.value)


def test_opening_and_closing_many_engines_leaves_nothing(project_file):
    before_folders = engine_folders()
    before_fds = len(os.listdir("/proc/self/fd"))
    processes = []
    for _ in range(20):
        with velto.Project.open(project_file, isolated=True) as opened:
            processes.append(engine_of(opened).process)
            assert opened.parameter("Demand")["Bread"] == 95
    assert all(process.poll() is not None for process in processes)
    assert engine_folders() <= before_folders
    assert len(os.listdir("/proc/self/fd")) <= before_fds


def test_an_engine_that_cannot_open_its_project_raises_project_error(tmp_path):
    broken = tmp_path / "broken.json"
    broken.write_text("{not json", encoding="utf-8")
    before = engine_folders()
    with pytest.raises(velto.ProjectError):
        velto.Project.open(broken, isolated=True)
    assert engine_folders() <= before


def test_engines_end_with_their_client(project_file, tmp_path):
    # A client killed with SIGKILL: its engine ends too (the pipe's end and the death signal),
    # and the next client that starts an engine removes the folder left behind.
    script = (f"import os, velto\n"
              f"p = velto.Project.open({str(project_file)!r}, isolated=True)\n"
              f"print(os.getpid(), p._session.api._engine.process.pid, flush=True)\n"
              f"os.kill(os.getpid(), 9)\n")
    import subprocess
    import sys
    import time
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    client, engine = map(int, done.stdout.split())
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(engine, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        pytest.fail(f"engine {engine} outlived its client")
    assert engine_folders(client)
    velto.Project.open(project_file, isolated=True).close()
    assert not engine_folders(client)


def test_a_stream_that_fails_part_way_writes_nothing(project):
    demand = project.parameter("Demand")
    before = demand.to_arrow()
    schema = pa.schema([("p", pa.string()), ("Demand", pa.float64())])

    def batches():
        yield pa.record_batch([["Bread"], [1.0]], schema=schema)
        raise RuntimeError("the source failed")

    with pytest.raises(Exception, match="the source failed"):
        demand.assign(pa.RecordBatchReader.from_batches(schema, batches()))
    assert demand.to_arrow().equals(before)
