"""Running a project over many scenarios: on local worker processes, or as tasks on a Dask
cluster, with every output gathered into one Arrow table keyed by scenario.

Each worker process opens the project once, takes a snapshot of it, and for each scenario puts
the snapshot back exactly (writing only what the previous scenario moved), assigns the
scenario's data, runs the procedure and reads the outputs. Scenario data and outputs travel as
Arrow IPC streams. Before the first scenario one worker checks every name and argument against
the model. A scenario that fails, or runs past its time, is recorded in the status table and
the others go on; a worker process that dies takes only its own scenario with it.
"""

from __future__ import annotations

import hashlib
import inspect
import math
import multiprocessing
import multiprocessing.connection
import os
import pickle
import signal
import socket
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import pyarrow as pa
import pyarrow.compute as pc

import veltopy

from . import _tables
from ._progress import Progress
from .errors import ProjectError, UnknownIdentifierError, VeltoError

if TYPE_CHECKING:
    from .identifiers import Identifier
    from .project import Project
    from .snapshot import Snapshot

__all__ = ["Scenario", "ScenarioResults", "ScenariosInterrupted", "run_scenarios"]

Argument = Union[float, int, str]
# What a scenario's procedure is: a procedure of the model by name, or a Python function run in
# the worker as function(project, **args).
ProcedureLike = Union[str, Callable[..., object], None]


@dataclass(frozen=True)
class Scenario:
    """One scenario: a name, data to assign (identifier name to anything
    :meth:`Identifier.assign` takes, or a plain number or text for a scalar identifier) and the
    procedure's arguments by name."""

    name: str
    data: Mapping[str, object] | None = None
    args: Mapping[str, Argument] | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not self.name:
            raise TypeError(f"A scenario's name is a non-empty str, not {self.name!r}")
        for what, given in (("data", self.data), ("args", self.args)):
            if given is None:
                continue
            if not isinstance(given, Mapping):
                raise TypeError(f"Scenario {self.name}: {what} maps names to values, not "
                                f"{type(given).__name__}")
            wrong = [key for key in given if not isinstance(key, str)]
            if wrong:
                raise TypeError(f"Scenario {self.name}: {what} is keyed by names (str), not "
                                f"{wrong[0]!r}")


@dataclass(frozen=True)
class ScenarioResults:
    """What a scenario run gives: ``tables`` maps each output to one ``pyarrow.Table`` with a
    leading ``scenario`` column (the rows of the scenarios that succeeded, in the order the
    scenarios were given; the output's own columns keep their types when none succeeded);
    ``status`` has one row per scenario, in that order, with the columns ``scenario``, ``ok``,
    ``error`` (the failure's type and text), ``code`` (the runtime's error code, 0 for other
    failures), ``seconds`` (the scenario's own time in its worker) and ``worker`` (host/process
    id; null when the worker died or was ended)."""

    tables: dict[str, pa.Table]
    status: pa.Table

    @property
    def failed(self) -> list[str]:
        """The names of the scenarios that failed."""
        names: list[str] = self.status.filter(
            pc.invert(self.status.column("ok"))).column("scenario").to_pylist()
        return names

    def __repr__(self) -> str:
        return (f"<velto.ScenarioResults of {self.status.num_rows} scenario(s), "
                f"{len(self.failed)} failed; outputs {', '.join(self.tables) or 'none'}>")


class ScenariosInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped :func:`run_scenarios`: the worker processes (or the Dask workers running
    its tasks) were ended, and ``results`` holds every scenario's status, those that did not
    finish failed with the error ``Interrupted``. A ``KeyboardInterrupt``, so that a program
    that does not catch it stops as on any Ctrl-C."""

    def __init__(self, results: ScenarioResults) -> None:
        done = results.status.num_rows - sum(
            (error or "").startswith("Interrupted") for error in
            results.status.column("error").to_pylist())
        super().__init__(f"The scenario run was interrupted: {done} of "
                         f"{results.status.num_rows} scenarios finished")
        self.results = results


# -- what travels between the caller and the workers


@dataclass(frozen=True)
class _ArrowData:
    """A table as an Arrow IPC stream."""

    ipc: bytes


@dataclass(frozen=True)
class _Study:
    path: str
    # The project file's content hash: a worker reopens whenever the file it holds differs.
    digest: str
    procedure: ProcedureLike
    outputs: tuple[str, ...]
    on_dask: bool = False


@dataclass(frozen=True)
class _Task:
    index: int
    name: str
    # The scenario's data and arguments, pickled once by the caller; None when they cannot be
    # sent, and refusal says why (that scenario fails, the others go on).
    payload: bytes | None
    data_names: tuple[str, ...]
    args: dict[str, object]
    refusal: str | None = None


@dataclass
class _Outcome:
    index: int
    ok: bool
    seconds: float = 0.0
    worker: str | None = None
    error: str | None = None
    code: int | None = None
    tables: dict[str, _ArrowData] = field(default_factory=dict)
    # The worker could not take part at all (the project does not open): the run stops with
    # this error instead of failing every scenario alike.
    setup_error: tuple[str, str, int] | None = None


@dataclass
class _Checked:
    """What the check before the first scenario found: the mistakes (class name and text)
    and the schema of each output."""

    mistakes: list[tuple[str, str]] = field(default_factory=list)
    schemas: dict[str, pa.Schema] = field(default_factory=dict)
    setup_error: tuple[str, str, int] | None = None


class _Stopped(Exception):
    """Ctrl-C in a run: the outcomes so far, the workers already ended."""

    def __init__(self, outcomes: list[_Outcome]) -> None:
        super().__init__("interrupted")
        self.outcomes = outcomes


def _to_ipc(table: pa.Table) -> _ArrowData:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return _ArrowData(sink.getvalue().to_pybytes())


def _from_ipc(data: _ArrowData) -> pa.Table:
    with pa.ipc.open_stream(pa.py_buffer(data.ipc)) as reader:
        table: pa.Table = reader.read_all()
    return table


def _shipped(name: str, value: object) -> object:
    """Scenario data as it travels: tables as Arrow (a pandas frame keeps its index, to be
    matched in the worker as ``assign`` does), dicts of values and scalars as they are."""
    if isinstance(value, (str, int, float)) or (
            isinstance(value, Mapping) and not _tables.is_column_dict(value)):
        return value  # a scalar's value, or values keyed by element names
    pandas = sys.modules.get("pandas")
    try:
        if pandas is not None and isinstance(value, pandas.Series):
            value = value.to_frame(name=name if value.name is None else value.name)
        if pandas is not None and isinstance(value, pandas.DataFrame):
            return _to_ipc(pa.Table.from_pandas(value))
        if isinstance(value, pa.RecordBatch):
            return _to_ipc(pa.Table.from_batches([value]))
        polars = sys.modules.get("polars")
        if polars is not None and isinstance(value, polars.DataFrame):
            return _to_ipc(value.to_arrow())
        if isinstance(value, pa.Table) or hasattr(value, "__arrow_c_stream__") or \
                isinstance(value, Mapping):
            return _to_ipc(pa.table(value))
    except (pa.ArrowException, TypeError, ValueError):
        pass  # sent as it is: the worker's assign() refuses it with its own message
    return value


def _received(value: object) -> object:
    if not isinstance(value, _ArrowData):
        return value
    table = _from_ipc(value)
    index = (table.schema.pandas_metadata or {}).get("index_columns", [])
    if any(isinstance(column, str) for column in index):
        # A pandas frame with an index of columns: assign() decides which levels are data.
        return table.to_pandas()
    return table


# -- the worker side


class _WorkerProject:
    """The project a worker process holds open, the hash of the file it came from, and its
    base snapshot."""

    def __init__(self, path: str) -> None:
        from .project import Project

        self.digest = _digest(path)
        self.project = Project.open(path, replace=False)
        try:
            self.base: Snapshot = self.project.snapshot()
        except BaseException:
            self.project.close()
            raise


_worker_project: _WorkerProject | None = None
# One scenario at a time per process: a worker set-up that would run two at once is refused.
_one_at_a_time = threading.Lock()


def _digest(path: str) -> str:
    with open(path, "rb") as file:
        return hashlib.file_digest(file, "sha256").hexdigest()


def _worker_name() -> str:
    return f"{socket.gethostname()}/{os.getpid()}"


def _setup_error(worker: str, error: Exception) -> tuple[str, str, int]:
    # A VeltoError's str() ends with its code, which the error raised for it shows again.
    text = error.message if isinstance(error, VeltoError) else str(error)
    code = error.code if isinstance(error, VeltoError) else 0
    return type(error).__name__, f"Worker {worker}: {text}", code


def _drop_worker_project() -> None:
    """Closes the worker's project, so that the next scenario opens the file again."""
    global _worker_project
    held, _worker_project = _worker_project, None
    if held is not None:
        held.project.close()


def _open_for(study: _Study) -> _WorkerProject:
    global _worker_project
    if study.on_dask:
        from distributed import get_worker

        threads = get_worker().state.nthreads
        if threads != 1:
            raise ProjectError(f"Dask worker {get_worker().address} runs {threads} threads: "
                               "each worker process holds one project, so start the workers "
                               "with one thread each (nthreads=1)")
    held = _worker_project
    if held is None or held.project.closed or held.digest != study.digest or \
            held.project.path != Path(study.path):
        _drop_worker_project()
        held = _WorkerProject(study.path)
        if held.digest != study.digest:
            held.project.close()
            raise ProjectError(f"Project file {study.path} changed after run_scenarios read "
                               "it: run the scenarios again")
        _worker_project = held
    return held


def _check(study: _Study, scenarios: list[tuple[str, tuple[str, ...], tuple[str, ...]]]
           ) -> _Checked:
    """Checks the outputs, every scenario's data names and a model procedure's arguments
    against the model (the function the first worker runs before any scenario)."""
    checked = _Checked()
    try:
        held = _open_for(study)
    except Exception as error:
        checked.setup_error = _setup_error(_worker_name(), error)
        return checked
    try:
        _check_names(held, study, scenarios, checked)
    except Exception as error:
        checked.setup_error = _setup_error(_worker_name(), error)
    return checked


def _identifier(project: Project, name: str) -> Identifier:
    """The identifier of that name; a procedure's name is refused as unknown ones are."""
    from .identifiers import Identifier

    found = project[name]
    if not isinstance(found, Identifier):
        raise UnknownIdentifierError(f"{name} is a {found.kind}, not an identifier")
    return found


def _check_names(held: _WorkerProject, study: _Study,
                 scenarios: list[tuple[str, tuple[str, ...], tuple[str, ...]]],
                 checked: _Checked) -> None:
    project = held.project
    for name in study.outputs:
        try:
            identifier = _identifier(project, name)
        except VeltoError as error:
            checked.mistakes.append((type(error).__name__, f"Output {name}: {error.message}"))
            continue
        checked.schemas[name] = held.base[name].schema if \
            name in held.base and identifier.kind not in ("set", "calendar") else \
            identifier.to_arrow().schema
    used: dict[str, list[str]] = {}
    for scenario, data_names, _ in scenarios:
        for name in data_names:
            used.setdefault(name, []).append(scenario)
    for name, where in used.items():
        try:
            _identifier(project, name)
        except VeltoError as error:
            checked.mistakes.append((type(error).__name__,
                                     f"Data {name} ({_scenarios_named(where)}): "
                                     f"{error.message}"))
    if isinstance(study.procedure, str):
        try:
            procedure = project.procedure(study.procedure)
        except VeltoError as error:
            checked.mistakes.append((type(error).__name__, f"Procedure {study.procedure}: "
                                     f"{error.message}"))
        else:
            from . import _codes

            declared = procedure.arguments
            needed = [name for name, kind in zip(declared, procedure._argument_types)
                      if not kind & _codes.ARGUMENT_OPTIONAL]
            checked.mistakes += _argument_mistakes(
                f"procedure {procedure.name}({', '.join(declared)})",
                [(scenario, [name for name in args if name not in declared],
                  [name for name in needed if name not in args])
                 for scenario, _, args in scenarios])


def _argument_mistakes(what: str, found: list[tuple[str, list[str], list[str]]]
                       ) -> list[tuple[str, str]]:
    """One line per kind of argument mistake, naming the scenarios that make it."""
    alike: dict[tuple[tuple[str, ...], tuple[str, ...]], list[str]] = {}
    for scenario, unknown, missing in found:
        if unknown or missing:
            alike.setdefault((tuple(unknown), tuple(missing)), []).append(scenario)
    mistakes = []
    for (strangers, absent), scenarios in alike.items():
        parts = ([f"no argument {', '.join(strangers)}"] if strangers else []) + \
            ([f"argument {', '.join(absent)} not given"] if absent else [])
        mistakes.append(("ProcedureError", f"Arguments ({_scenarios_named(scenarios)}): "
                         f"{' and '.join(parts)} for the {what}"))
    return mistakes


def _scenarios_named(names: list[str]) -> str:
    shown = ", ".join(names[:3])
    return f"scenario {shown}" if len(names) == 1 else \
        f"scenarios {shown}" + (f" and {len(names) - 3} more" if len(names) > 3 else "")


def _run_task(study: _Study, index: int, payload: bytes) -> _Outcome:
    """Runs one scenario in this worker process (the function the local workers and the
    cluster run)."""
    worker = _worker_name()
    if not _one_at_a_time.acquire(blocking=False):
        return _Outcome(index, False, worker=worker, setup_error=(
            "ProjectError", f"Worker {worker} was given a second scenario while it runs one: "
            "each worker process holds one project and runs one scenario at a time", 0))
    try:
        try:
            held = _open_for(study)
        except Exception as error:
            return _Outcome(index, False, worker=worker,
                            setup_error=_setup_error(worker, error))
        start = time.perf_counter()
        outcome = _Outcome(index, True, worker=worker)
        try:
            _run_scenario(held, study, payload, outcome)
        except (Exception, SystemExit) as error:
            # SystemExit too: a procedure's sys.exit() fails its scenario, not the worker.
            outcome.ok = False
            outcome.tables = {}
            outcome.error = f"{type(error).__name__}: {error}"
            outcome.code = error.code if isinstance(error, VeltoError) else 0
        outcome.seconds = time.perf_counter() - start
        return outcome
    finally:
        _one_at_a_time.release()


def _run_scenario(held: _WorkerProject, study: _Study, payload: bytes,
                  outcome: _Outcome) -> None:
    project = held.project
    try:
        # A journal scope the last scenario's Python procedure left open would refuse the
        # restore's own: put back what it wrote, the restore does the rest.
        try:
            project.api.journal_rollback()
        except veltopy.NestedCallError:
            pass  # none was open
        held.base._restore(project._open_registry, drop_hidden=True)
    except Exception:
        _drop_worker_project()  # not known to be as the file: the next scenario reopens
        raise
    data, args = pickle.loads(payload)
    for name, value in data.items():
        value = _received(value)
        identifier = project[name]
        if isinstance(value, (str, int, float)):
            identifier.value = value
        else:
            identifier.assign(value)
    if isinstance(study.procedure, str):
        project.run(study.procedure, **args)
    elif study.procedure is not None:
        study.procedure(project, **args)
    outcome.tables = {name: _to_ipc(project[name].to_arrow()) for name in study.outputs}


# -- the caller's side


def run_scenarios(project: str | os.PathLike[str], scenarios: Iterable[Scenario],
                  procedure: ProcedureLike, outputs: Iterable[str] | str, *,
                  client: Any = None, workers: int | None = None,
                  timeout: float | None = None, progress: bool | None = None
                  ) -> ScenarioResults:
    """Runs the project file ``project`` once per scenario and gathers the outputs.

    For each scenario a worker puts the project's data back exactly as the file holds it,
    assigns the scenario's ``data``, runs ``procedure`` (a procedure of the model by name,
    with the scenario's ``args``; a module-level Python function, called in the worker as
    ``procedure(project, **args)``; or None) and reads each of ``outputs`` (identifier names).

    Before the first scenario, one worker checks the outputs, every scenario's data names and
    the procedure's arguments against the model, and the call refuses with one error that
    lists every mistake.

    Without ``client`` the scenarios run on ``workers`` local processes (by default one per
    core), each holding the project open; given a ``dask.distributed.Client``, they run as tasks
    on its cluster, whose workers must each run one thread. Returns a
    :class:`ScenarioResults`: a failing scenario is recorded there and the others go on; a
    worker process that dies fails only the scenario it was running. A scenario that runs
    longer than ``timeout`` seconds fails and its worker process is ended and replaced.
    Ctrl-C ends the workers and raises :class:`ScenariosInterrupted` with the statuses so
    far. ``progress`` shows a bar: True, False, or None for on a terminal or in a notebook only.

    Raises :class:`ProjectError` when the project cannot be opened (by a worker too),
    :class:`UnknownIdentifierError` or :class:`ProcedureError` for names and arguments the
    model does not have, and ``ValueError`` or ``TypeError`` for arguments that cannot work.
    """
    path = Path(project).expanduser().resolve()
    if not path.is_file():
        raise ProjectError(f"No project file at {path}")
    names = (outputs,) if isinstance(outputs, str) else tuple(outputs)
    wrong = [name for name in names if not isinstance(name, str)]
    if wrong:
        raise TypeError(f"Outputs are identifier names (str), not {wrong[0]!r}")
    if len(set(names)) != len(names):
        raise ValueError(f"Outputs name an identifier twice: {', '.join(names)}")
    if procedure is not None and not isinstance(procedure, str) and not callable(procedure):
        raise TypeError(f"procedure is a procedure name, a function or None, not "
                        f"{type(procedure).__name__}")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(
            timeout, (int, float)) or not timeout > 0 or not math.isfinite(timeout)):
        raise ValueError(f"timeout is a number of seconds above 0, or None, not {timeout!r}")
    tasks = _tasks(scenarios)
    if callable(procedure):
        _check_function(procedure, tasks)
    study = _Study(str(path), _digest(str(path)), procedure, names, on_dask=client is not None)
    checks = [(task.name, task.data_names, tuple(task.args)) for task in tasks]
    if client is not None:
        if workers is not None:
            raise ValueError("workers is for local runs; the size of a Dask cluster is set on "
                             "the cluster")
        runner: _Runner = _DaskRun(client, study, timeout)
    else:
        runner = _LocalRun(study, _worker_count(workers, len(tasks)), timeout)
    refused = [_Outcome(task.index, False, error=task.refusal, code=0)
               for task in tasks if task.refusal is not None]
    with Progress(len(tasks), "scenarios", progress) as bar:
        for outcome in refused:
            bar.advance(failed=True)
        try:
            schemas, outcomes = runner.run(checks, [task for task in tasks
                                                    if task.refusal is None], bar)
        except _Stopped as stopped:
            raise ScenariosInterrupted(_results(tasks, refused + stopped.outcomes, names,
                                                runner.schemas)) from None
    return _results(tasks, refused + outcomes, names, schemas)


def _tasks(scenarios: Iterable[Scenario]) -> list[_Task]:
    tasks = []
    seen: set[str] = set()
    for index, scenario in enumerate(scenarios):
        if not isinstance(scenario, Scenario):
            raise TypeError(f"Scenarios are velto.Scenario objects, not "
                            f"{type(scenario).__name__}")
        if scenario.name in seen:
            raise ValueError(f"Scenario name {scenario.name} is given twice: the tables are "
                             "keyed by scenario name")
        seen.add(scenario.name)
        data = {name: _shipped(name, value) for name, value in (scenario.data or {}).items()}
        args: dict[str, object] = dict(scenario.args or {})
        payload, refusal = None, None
        try:
            payload = pickle.dumps((data, args), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as error:
            refusal = (f"{type(error).__name__}: the scenario's data or arguments cannot be "
                       f"sent to a worker process ({error})")
        tasks.append(_Task(index, scenario.name, payload, tuple(data), args, refusal))
    return tasks


def _check_function(procedure: Callable[..., object], tasks: list[_Task]) -> None:
    """Refuses, before anything runs, arguments a Python procedure cannot take."""
    try:
        signature = inspect.signature(procedure)
    except (TypeError, ValueError):
        return  # a callable whose parameters Python cannot tell
    mistakes = []
    alike: dict[str, list[str]] = {}
    for task in tasks:
        try:
            signature.bind(None, **task.args)
        except TypeError as error:
            alike.setdefault(str(error), []).append(task.name)
    for text, scenarios in alike.items():
        mistakes.append(("ProcedureError", f"Arguments ({_scenarios_named(scenarios)}): "
                         f"{text} for {getattr(procedure, '__qualname__', procedure)}"
                         f"{signature}"))
    _refuse(mistakes)


def _refuse(mistakes: list[tuple[str, str]]) -> None:
    """Raises one error that lists every mistake, of the class of the first."""
    if not mistakes:
        return
    from . import errors

    error_type = getattr(errors, mistakes[0][0], None)
    if not (isinstance(error_type, type) and issubclass(error_type, VeltoError)):
        error_type = VeltoError
    lines = "\n".join(f"- {text}" for _, text in mistakes)
    raise error_type(f"run_scenarios found {len(mistakes)} mistake(s) before running any "
                     f"scenario:\n{lines}")


def _worker_count(workers: int | None, scenarios: int) -> int:
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else \
            os.cpu_count() or 1
    elif isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers is a number of processes of at least 1, not {workers!r}")
    return max(1, min(workers, scenarios))


def _key_column(schema: pa.Schema) -> str:
    """The leading column's name: ``scenario``, with underscores added while the output has a
    column of that name (an index called scenario)."""
    key = "scenario"
    while key in schema.names:
        key += "_"
    return key


def _results(tasks: list[_Task], outcomes: list[_Outcome], outputs: tuple[str, ...],
             schemas: dict[str, pa.Schema]) -> ScenarioResults:
    by_index = {outcome.index: outcome for outcome in outcomes}
    interrupted = _Outcome(-1, False, error="Interrupted: the run was stopped before this "
                           "scenario finished", code=0)
    ordered = [by_index.get(task.index, interrupted) for task in tasks]
    tables = {}
    for name in outputs:
        parts = []
        for task, outcome in zip(tasks, ordered):
            if outcome.ok:
                parts.append((task.name, _from_ipc(outcome.tables[name])))
        schema = schemas.get(name, parts[0][1].schema if parts else pa.schema([]))
        key = _key_column(schema)
        keyed = [table.add_column(0, key, pa.array([scenario] * table.num_rows, pa.string()))
                 for scenario, table in parts]
        tables[name] = pa.concat_tables(keyed) if keyed else \
            pa.schema([pa.field(key, pa.string()), *schema]).empty_table()
    status = pa.table({
        "scenario": pa.array([task.name for task in tasks], pa.string()),
        "ok": pa.array([outcome.ok for outcome in ordered], pa.bool_()),
        "error": pa.array([outcome.error for outcome in ordered], pa.string()),
        "code": pa.array([outcome.code for outcome in ordered], pa.int32()),
        "seconds": pa.array([outcome.seconds for outcome in ordered], pa.float64()),
        "worker": pa.array([outcome.worker for outcome in ordered], pa.string()),
    })
    return ScenarioResults(tables, status)


def _raise_setup_error(setup_error: tuple[str, str, int]) -> None:
    kind, message, code = setup_error
    from . import errors

    error_type = getattr(errors, kind, None)
    if not (isinstance(error_type, type) and issubclass(error_type, VeltoError)):
        error_type = ProjectError
    raise error_type(message, code)


_DIED = ("WorkerDied: the worker process died while running this scenario (a crash of the "
         "runtime or of the procedure); it was replaced and the other scenarios went on")


def _died(task: _Task) -> _Outcome:
    return _Outcome(task.index, False, error=_DIED, code=0)


def _timed_out(task: _Task, timeout: float) -> _Outcome:
    return _Outcome(task.index, False, seconds=timeout, code=0,
                    error=f"TimeoutError: the scenario ran longer than {timeout:g} s; its "
                    "worker process was ended and replaced")


class _Runner:
    """Runs the check, then the scenarios; ``schemas`` are the outputs' once checked."""

    schemas: dict[str, pa.Schema]

    def run(self, checks: list[tuple[str, tuple[str, ...], tuple[str, ...]]],
            tasks: list[_Task], bar: Progress) -> tuple[dict[str, pa.Schema], list[_Outcome]]:
        raise NotImplementedError

    def _checked(self, checked: _Checked) -> None:
        if checked.setup_error is not None:
            _raise_setup_error(checked.setup_error)
        _refuse(checked.mistakes)
        self.schemas = checked.schemas


# -- local worker processes


def _worker_main(connection: multiprocessing.connection.Connection, study: bytes) -> None:
    """A local worker process: checks and runs what the caller sends, one at a time, until
    the caller closes the connection."""
    # Ctrl-C at a terminal reaches the whole process group: the caller decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        loaded: _Study = pickle.loads(study)
    except Exception as error:
        connection.send(("unloadable", f"{type(error).__name__}: {error}"))
        return
    connection.send(("ready", _worker_name()))
    while True:
        try:
            kind, payload = connection.recv()
        except EOFError:
            return
        try:
            if kind == "check":
                reply: tuple[str, object] = ("checked", _check(loaded, payload))
            else:
                index, data = payload
                reply = ("done", _run_task(loaded, index, data))
        except Exception as error:  # a fault of this module: the caller says so and stops
            reply = ("broken", f"{type(error).__name__}: {error}")
        connection.send(reply)


class _Worker:
    """One local worker process, the connection to it and what it runs."""

    def __init__(self, context: Any, study: bytes) -> None:
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=_worker_main, args=(theirs, study), daemon=True,
                                       name="velto scenario worker")
        self.process.start()
        theirs.close()
        self.name: str | None = None  # host/pid, once the worker is ready
        self.task: _Task | None = None
        self.checking = False
        self.deadline = math.inf

    @property
    def idle(self) -> bool:
        return self.name is not None and self.task is None and not self.checking

    def end(self) -> None:
        """Ends the process at once (a scenario past its time, Ctrl-C, a broken pipe)."""
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.connection.close()

    def stop(self) -> None:
        """Lets the process end by itself: it exits when its connection closes."""
        self.connection.close()
        self.process.join(5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


class _LocalRun(_Runner):
    """The scenarios on worker processes of this machine, one scenario at a time each, so
    that a worker that dies or runs past its time fails exactly its own scenario."""

    def __init__(self, study: _Study, workers: int, timeout: float | None) -> None:
        procedure = study.procedure
        if procedure is not None and not isinstance(procedure, str):
            main = sys.modules.get("__main__")
            if getattr(procedure, "__module__", None) == "__main__" and \
                    not hasattr(main, "__file__"):
                # Worker processes find functions by module and name, and a notebook's main
                # module is no file they can import.
                raise TypeError(f"procedure {procedure!r} is defined in a notebook or an "
                                "interactive session, where worker processes cannot find it: "
                                "define it in a module (a .py file) and import it")
        try:
            self._study = pickle.dumps(study)
        except (pickle.PicklingError, AttributeError, TypeError) as error:
            raise TypeError(f"procedure {procedure!r} cannot be sent to worker processes: "
                            f"give a function defined at module level ({error})") from error
        self._count = workers
        self._path = study.path
        self._timeout = math.inf if timeout is None else float(timeout)
        self.schemas = {}
        # forkserver and spawn start workers from a clean process: never a copy of a caller
        # that has a project open.
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() \
            else "spawn"
        self._context = multiprocessing.get_context(method)

    def run(self, checks: list[tuple[str, tuple[str, ...], tuple[str, ...]]],
            tasks: list[_Task], bar: Progress) -> tuple[dict[str, pa.Schema], list[_Outcome]]:
        outcomes: list[_Outcome] = []
        workers: list[_Worker] = []
        try:
            workers = [_Worker(self._context, self._study) for _ in range(self._count)]
            self._loop(workers, checks, deque(tasks), outcomes, bar)
        except KeyboardInterrupt:
            for worker in workers:
                worker.end()
            workers = []
            raise _Stopped(outcomes) from None
        except BaseException:
            for worker in workers:
                worker.end()
            workers = []
            raise
        finally:
            for worker in workers:
                worker.stop()
        return self.schemas, outcomes

    def _loop(self, workers: list[_Worker], checks: list[tuple[str, tuple[str, ...],
                                                                 tuple[str, ...]]],
              queue: deque[_Task], outcomes: list[_Outcome], bar: Progress) -> None:
        checked = False
        ever_ready = False
        unstarted = 0  # workers in a row that ended before they were ready

        def record(outcome: _Outcome) -> None:
            if outcome.setup_error is not None:
                _raise_setup_error(outcome.setup_error)
            outcomes.append(outcome)
            bar.advance(failed=not outcome.ok)

        while not checked or queue or any(worker.task for worker in workers):
            for worker in workers:
                if not worker.idle:
                    continue
                try:
                    if not checked:
                        if not any(other.checking for other in workers):
                            worker.checking = True
                            worker.connection.send(("check", checks))
                    elif queue:
                        worker.task = queue.popleft()
                        worker.deadline = time.monotonic() + self._timeout
                        worker.connection.send(("run", (worker.task.index,
                                                        worker.task.payload)))
                except OSError:
                    # It died before it took the work: the work goes to the next worker, and
                    # the process's end shows below.
                    if worker.task is not None:
                        queue.appendleft(worker.task)
                    worker.task, worker.checking = None, False
            deadline = min((worker.deadline for worker in workers if worker.task), default=None)
            wait = None if deadline is None or math.isinf(deadline) else \
                max(0.0, deadline - time.monotonic())
            handles: dict[Any, _Worker] = {}
            for worker in workers:
                handles[worker.connection] = worker
                handles[worker.process.sentinel] = worker
            ready = multiprocessing.connection.wait(list(handles), wait)
            gone: list[_Worker] = []
            for handle in ready:
                worker = handles[handle]
                if worker in gone:
                    continue
                try:
                    # What it sent before it ended is read first.
                    if not worker.connection.poll():
                        raise EOFError  # the process ended
                    kind, payload = worker.connection.recv()
                except (EOFError, OSError):
                    gone.append(worker)
                    unstarted = unstarted + 1 if worker.name is None else 0
                    if worker.name is None and not ever_ready:
                        raise RuntimeError(
                            "Scenario worker processes exit before they run anything: a "
                            "script that calls run_scenarios() must do so under "
                            "`if __name__ == \"__main__\":`, as worker processes import it")
                    if unstarted > 2 * self._count:
                        raise RuntimeError(f"{unstarted} scenario worker processes in a row "
                                           "ended before they were ready: the machine cannot "
                                           "start them (memory, process limits)")
                    if worker.checking:
                        raise ProjectError(f"A worker process died while opening the project "
                                           f"{self._path}")
                    if worker.task is not None:
                        record(_died(worker.task))
                    continue
                if kind == "ready":
                    worker.name = payload
                    ever_ready = True
                elif kind == "unloadable":
                    raise TypeError(f"A worker process cannot load the procedure: {payload}")
                elif kind == "broken":
                    raise RuntimeError(f"A scenario worker failed: {payload}")
                elif kind == "checked":
                    worker.checking = False
                    self._checked(payload)
                    checked = True
                else:
                    worker.task = None
                    record(payload)
            now = time.monotonic()
            for worker in workers:
                if worker.task is not None and worker.deadline <= now and worker not in gone:
                    record(_timed_out(worker.task, self._timeout))
                    gone.append(worker)
            for worker in gone:
                worker.end()
                if queue or not checked:
                    workers[workers.index(worker)] = _Worker(self._context, self._study)
                else:
                    workers.remove(worker)


# -- a Dask cluster


async def _end_worker_process() -> None:
    """Run on a Dask worker to end its process at once (a scenario past its time, Ctrl-C):
    its nanny starts a new one. (A coroutine: the client need not wait for it.)"""
    os._exit(1)


class _DaskRun(_Runner):
    """The scenarios as tasks on a Dask cluster, at most one per worker at a time: a task
    queued on a worker behind one that kills it would be reported as killed too."""

    def __init__(self, client: Any, study: _Study, timeout: float | None) -> None:
        try:
            from distributed import Client
        except ImportError as error:
            raise ImportError("run_scenarios(client=...) needs dask.distributed: pip install "
                              "'veltopy[dask]'") from error
        if not isinstance(client, Client):
            raise TypeError(f"client is a dask.distributed.Client, not "
                            f"{type(client).__name__}")
        self._client: Any = client
        self._workers = _check_dask_workers(client)
        self._study = study
        self._timeout = math.inf if timeout is None else float(timeout)
        self.schemas = {}
        self._prefix = f"velto-scenario-{os.getpid()}-{time.monotonic_ns()}"

    def run(self, checks: list[tuple[str, tuple[str, ...], tuple[str, ...]]],
            tasks: list[_Task], bar: Progress) -> tuple[dict[str, pa.Schema], list[_Outcome]]:
        import distributed

        wait: Any = distributed.wait  # untyped
        client = self._client
        outcomes: list[_Outcome] = []
        running: dict[Any, tuple[_Task, float]] = {}
        queue = deque(tasks)
        check = client.submit(_check, self._study, checks, key=f"{self._prefix}-check",
                              pure=False, retries=0)
        try:
            checked: _Checked = check.result()
        except KeyboardInterrupt:
            self._end([check])
            raise _Stopped(outcomes) from None
        self._checked(checked)
        try:
            while queue or running:
                while queue and len(running) < self._workers:
                    task = queue.popleft()
                    future = client.submit(_run_task, self._study, task.index, task.payload,
                                           key=f"{self._prefix}-{task.index}", pure=False,
                                           retries=0)
                    running[future] = (task, time.monotonic() + self._timeout)
                deadline = min(until for _, until in running.values())
                try:
                    done, _ = wait(
                        list(running), return_when="FIRST_COMPLETED",
                        timeout=None if math.isinf(deadline) else
                        max(0.01, deadline - time.monotonic()))
                except (TimeoutError, distributed.TimeoutError):
                    done = set()
                for future in done:
                    task, _ = running.pop(future)
                    outcomes.append(self._outcome_of(future, task))
                    bar.advance(failed=not outcomes[-1].ok)
                now = time.monotonic()
                late = [future for future, (_, until) in running.items() if until <= now]
                if late:
                    self._end(late, wait=True)
                    for future in late:
                        task, _ = running.pop(future)
                        outcomes.append(_timed_out(task, self._timeout))
                        bar.advance(failed=True)
        except KeyboardInterrupt:
            self._end(list(running))
            running.clear()
            raise _Stopped(outcomes) from None
        finally:
            if running:
                client.cancel(list(running))
        return self.schemas, outcomes

    def _outcome_of(self, future: Any, task: _Task) -> _Outcome:
        import distributed

        try:
            outcome: _Outcome = future.result()
        except distributed.KilledWorker:
            # The workers running it died as many times as the scheduler allows.
            outcome = _died(task)
        except Exception as error:
            outcome = _Outcome(task.index, False, error=f"{type(error).__name__}: {error}",
                               code=0)
        finally:
            future.release()
        if outcome.setup_error is not None:
            _raise_setup_error(outcome.setup_error)
        return outcome

    def _end(self, futures: list[Any], wait: bool = False) -> None:
        """Cancels the tasks and ends the worker processes that run them, whose nannies start
        new ones (a running task cannot be stopped otherwise). With ``wait``, returns once
        they are back, so that no later task goes to a worker about to end."""
        keys = {future.key for future in futures}
        client = self._client
        try:
            processing = client.processing()
        except Exception:
            processing = {}
        client.cancel(futures)
        workers = [address for address, held in processing.items() if keys & set(held)]
        if workers and wait:
            client.restart_workers(workers, raise_for_error=False)
        elif workers:
            client.run(_end_worker_process, workers=workers, wait=False)


def _check_dask_workers(client: Any) -> int:
    """Refuses a cluster whose workers would run two projects in one process: more than one
    thread in a worker, or two workers in one process; returns the number of workers. (Workers
    that join later are checked by the task itself.)"""
    workers = client.scheduler_info(n_workers=-1)["workers"]
    for address, info in workers.items():
        if info.get("nthreads", 1) != 1:
            raise ValueError(f"Dask worker {address} runs {info['nthreads']} threads: each "
                             "worker process holds one project and runs one scenario at a time, "
                             "so start the workers with one thread each (LocalCluster("
                             "threads_per_worker=1), dask worker --nthreads 1)")
    if len(workers) > 1:
        processes = client.run(lambda: (socket.gethostname(), os.getpid()))
        if len(set(processes.values())) < len(processes):
            raise ValueError("Two Dask workers run in one process, which holds one project: "
                             "start the workers as processes (LocalCluster(processes=True))")
    return max(1, len(workers))
