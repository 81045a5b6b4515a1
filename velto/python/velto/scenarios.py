"""Running a project over many scenarios: on local worker processes, or as tasks on a Dask
cluster, with every output gathered into one Arrow table keyed by scenario.

Each worker process opens the project once, takes a snapshot of it, and for each scenario puts
the snapshot back (writing only what the previous scenario moved), assigns the scenario's
data, runs the procedure and reads the outputs. Scenario data and outputs travel as Arrow IPC
streams. A scenario that fails is recorded in the status table and the others go on; a worker
process that dies takes only its own scenario with it.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import os
import pickle
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Union

import pyarrow as pa
import pyarrow.compute as pc

from . import _tables
from ._progress import Progress
from .errors import ProjectError, UnknownIdentifierError, VeltoError

if TYPE_CHECKING:
    from .project import Project
    from .snapshot import Snapshot

__all__ = ["Scenario", "ScenarioResults", "run_scenarios"]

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
    scenarios were given); ``status`` has one row per scenario, in that order, with the columns
    ``scenario``, ``ok``, ``error`` (the failure's type and text), ``code`` (the runtime's error
    code, 0 for other failures), ``seconds`` (the scenario's own time in its worker) and ``worker`` (host/process id; null
    when the worker died)."""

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


# -- what travels between the caller and the workers


@dataclass(frozen=True)
class _ArrowData:
    """A table as an Arrow IPC stream."""

    ipc: bytes


@dataclass(frozen=True)
class _Study:
    path: str
    procedure: ProcedureLike
    outputs: tuple[str, ...]
    on_dask: bool = False


@dataclass(frozen=True)
class _Task:
    index: int
    name: str
    data: dict[str, object]
    args: dict[str, Argument]


@dataclass
class _Outcome:
    index: int
    ok: bool
    seconds: float = 0.0
    worker: str | None = None
    error: str | None = None
    code: int | None = None
    tables: dict[str, _ArrowData] = field(default_factory=dict)
    # The worker could not take part at all (the project does not open, an output is unknown):
    # the run stops with this error instead of failing every scenario alike.
    setup_error: tuple[str, str, int] | None = None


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
    """The project a worker process holds open, and its base snapshot."""

    def __init__(self, path: str) -> None:
        from .project import Project

        self.key = _file_key(path)
        self.project = Project.open(path, replace=False)
        try:
            self.base: Snapshot = self.project.snapshot()
        except BaseException:
            self.project.close()
            raise


_worker_project: _WorkerProject | None = None
# One scenario at a time per process: a worker set-up that would run two at once is refused.
_one_at_a_time = threading.Lock()


def _file_key(path: str) -> tuple[str, int, int]:
    status = os.stat(path)
    return path, status.st_mtime_ns, status.st_size


def _worker_name() -> str:
    return f"{socket.gethostname()}/{os.getpid()}"


def _run_task(study: _Study, task: _Task) -> _Outcome:
    """Runs one scenario in this worker process (the function the pool and the cluster run)."""
    worker = _worker_name()
    if not _one_at_a_time.acquire(blocking=False):
        return _Outcome(task.index, False, worker=worker, setup_error=(
            "ProjectError", f"Worker {worker} was given a second scenario while it runs one: "
            "each worker process holds one project and runs one scenario at a time", 0))
    try:
        try:
            project = _open_for(study)
        except Exception as error:
            code = error.code if isinstance(error, VeltoError) else 0
            return _Outcome(task.index, False, worker=worker, setup_error=(
                type(error).__name__, f"Worker {worker}: {error}", code))
        start = time.perf_counter()
        outcome = _Outcome(task.index, True, worker=worker)
        try:
            _run_scenario(project, study, task, outcome)
        except Exception as error:
            outcome.ok = False
            outcome.tables = {}
            outcome.error = f"{type(error).__name__}: {error}"
            outcome.code = error.code if isinstance(error, VeltoError) else 0
        outcome.seconds = time.perf_counter() - start
        return outcome
    finally:
        _one_at_a_time.release()


def _open_for(study: _Study) -> Project:
    global _worker_project
    if study.on_dask:
        from distributed import get_worker

        threads = get_worker().state.nthreads
        if threads != 1:
            raise ProjectError(f"Dask worker {get_worker().address} runs {threads} threads: "
                               "each worker process holds one project, so start the workers "
                               "with one thread each (nthreads=1)")
    held = _worker_project
    if held is None or held.project.closed or held.key != _file_key(study.path):
        if held is not None:
            _worker_project = None
            held.project.close()
        _worker_project = held = _WorkerProject(study.path)
    project = held.project
    for name in study.outputs:
        if name not in project:
            raise UnknownIdentifierError(f"Output {name} is not an identifier of the project "
                                         f"{study.path}")
    if isinstance(study.procedure, str):
        project.procedure(study.procedure)  # refuses an unknown procedure
    return project


def _run_scenario(project: Project, study: _Study, task: _Task, outcome: _Outcome) -> None:
    assert _worker_project is not None
    project.restore(_worker_project.base)
    for name, value in task.data.items():
        value = _received(value)
        identifier = project[name]
        if isinstance(value, (str, int, float)):
            identifier.value = value
        else:
            identifier.assign(value)
    if isinstance(study.procedure, str):
        project.run(study.procedure, **task.args)
    elif study.procedure is not None:
        study.procedure(project, **task.args)
    outcome.tables = {name: _to_ipc(project[name].to_arrow()) for name in study.outputs}


# -- the caller's side


def run_scenarios(project: str | os.PathLike[str], scenarios: Iterable[Scenario],
                  procedure: ProcedureLike, outputs: Iterable[str] | str, *,
                  client: Any = None, workers: int | None = None,
                  progress: bool | None = None) -> ScenarioResults:
    """Runs the project file ``project`` once per scenario and gathers the outputs.

    For each scenario a worker puts the project's data back as it was when the worker opened
    it, assigns the scenario's ``data``, runs ``procedure`` (a procedure of the model by name,
    with the scenario's ``args``; a module-level Python function, called in the worker as
    ``procedure(project, **args)``; or None) and reads each of ``outputs`` (identifier names).

    Without ``client`` the scenarios run on ``workers`` local processes (by default one per
    core), each holding the project open; given a ``dask.distributed.Client``, they run as tasks
    on its cluster, whose workers must each run one thread. Returns a
    :class:`ScenarioResults`: a failing scenario is recorded there and the others go on; a
    worker process that dies fails only the scenario it was running. ``progress`` shows a bar:
    True, False, or None for on a terminal or in a notebook only.

    Raises :class:`ProjectError` when the project cannot be opened (by a worker too),
    :class:`UnknownIdentifierError` for an unknown output, and ``ValueError`` or ``TypeError``
    for arguments that cannot work.
    """
    path = Path(project).resolve()
    if not path.is_file():
        raise ProjectError(f"No project file at {path}")
    names = (outputs,) if isinstance(outputs, str) else tuple(outputs)
    wrong = [name for name in names if not isinstance(name, str)]
    if wrong:
        raise TypeError(f"Outputs are identifier names (str), not {wrong[0]!r}")
    if procedure is not None and not isinstance(procedure, str) and not callable(procedure):
        raise TypeError(f"procedure is a procedure name, a function or None, not "
                        f"{type(procedure).__name__}")
    tasks = _tasks(scenarios)
    study = _Study(str(path), procedure, names, on_dask=client is not None)
    if client is not None:
        if workers is not None:
            raise ValueError("workers is for local runs; the size of a Dask cluster is set on "
                             "the cluster")
        run: Callable[[_Study, list[_Task], Progress], list[_Outcome]] = _run_on_dask(client)
    else:
        run = _run_locally(_worker_count(workers, len(tasks)))
    with Progress(len(tasks), "scenarios", progress) as bar:
        outcomes = run(study, tasks, bar)
    return _results(tasks, outcomes, names)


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
        tasks.append(_Task(index, scenario.name, data, dict(scenario.args or {})))
    return tasks


def _worker_count(workers: int | None, scenarios: int) -> int:
    if workers is None:
        workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else \
            os.cpu_count() or 1
    elif isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers is a number of processes of at least 1, not {workers!r}")
    return max(1, min(workers, scenarios))


def _results(tasks: list[_Task], outcomes: list[_Outcome], outputs: tuple[str, ...]
             ) -> ScenarioResults:
    by_index = {outcome.index: outcome for outcome in outcomes}
    ordered = [by_index[task.index] for task in tasks]
    tables = {}
    for name in outputs:
        parts = []
        for task, outcome in zip(tasks, ordered):
            if outcome.ok:
                table = _from_ipc(outcome.tables[name])
                parts.append(table.add_column(0, "scenario",
                                              pa.array([task.name] * table.num_rows, pa.string())))
        tables[name] = pa.concat_tables(parts) if parts else \
            pa.table({"scenario": pa.array([], pa.string())})
    status = pa.table({
        "scenario": pa.array([task.name for task in tasks], pa.string()),
        "ok": pa.array([outcome.ok for outcome in ordered], pa.bool_()),
        "error": pa.array([outcome.error for outcome in ordered], pa.string()),
        "code": pa.array([outcome.code for outcome in ordered], pa.int32()),
        "seconds": pa.array([outcome.seconds for outcome in ordered], pa.float64()),
        "worker": pa.array([outcome.worker for outcome in ordered], pa.string()),
    })
    return ScenarioResults(tables, status)


def _raise_setup_error(outcome: _Outcome) -> None:
    assert outcome.setup_error is not None
    kind, message, code = outcome.setup_error
    from . import errors

    error_type = getattr(errors, kind, None)
    if not (isinstance(error_type, type) and issubclass(error_type, VeltoError)):
        error_type = ProjectError
    raise error_type(message, code)


_DIED = ("WorkerDied: the worker process died while running this scenario (a crash of the "
         "runtime or of the procedure); it was replaced and the other scenarios went on")


def _died(task: _Task) -> _Outcome:
    return _Outcome(task.index, False, error=_DIED, code=0)


# -- local worker processes


def _run_locally(workers: int) -> Callable[[_Study, list[_Task], Progress], list[_Outcome]]:
    def run(study: _Study, tasks: list[_Task], bar: Progress) -> list[_Outcome]:
        if study.procedure is not None and not isinstance(study.procedure, str):
            try:
                pickle.dumps(study.procedure)
            except (pickle.PicklingError, AttributeError, TypeError) as error:
                raise TypeError(f"procedure {study.procedure!r} cannot be sent to worker "
                                f"processes: give a function defined at module level "
                                f"({error})") from error
        return _LocalRun(study, bar).run(tasks, workers)

    return run


class _LocalRun:
    """The scenarios on a process pool. A pool whose worker dies is broken for every scenario
    it holds: those that were running are suspects and run again one by one, a suspect that
    kills its worker alone fails, and the rest go on in a new pool."""

    def __init__(self, study: _Study, bar: Progress) -> None:
        self._study = study
        self._bar = bar
        self._outcomes: list[_Outcome] = []
        # forkserver and spawn start workers from a clean process: never a copy of a caller
        # that has a project open.
        method = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() \
            else "spawn"
        self._context = multiprocessing.get_context(method)

    def run(self, tasks: list[_Task], workers: int) -> list[_Outcome]:
        waiting = list(tasks)
        while waiting:
            suspects = self._pool_run(waiting, workers, 2 * workers)
            while suspects:
                # One at a time on one worker, the scenario that kills it again is the one.
                for task in self._pool_run(suspects, 1, 1, probe=not self._outcomes):
                    self._record(_died(task))
                suspects = self._unfinished(suspects)
            waiting = self._unfinished(waiting)
        return self._outcomes

    def _unfinished(self, tasks: list[_Task]) -> list[_Task]:
        finished = {outcome.index for outcome in self._outcomes}
        return [task for task in tasks if task.index not in finished]

    def _record(self, outcome: _Outcome) -> None:
        if outcome.setup_error is not None:
            _raise_setup_error(outcome)
        self._outcomes.append(outcome)
        self._bar.advance(failed=not outcome.ok)

    def _pool_run(self, tasks: list[_Task], workers: int, window: int, probe: bool = False
                  ) -> list[_Task]:
        """Runs the tasks, at most ``window`` at once (two per worker keep every worker busy
        and bound the suspects of a break), until done or the pool breaks; returns the tasks
        that were running when it broke. With ``probe`` a worker must first run nothing, to
        tell a worker that cannot start from a scenario that kills it."""
        queue = iter(tasks)
        running: dict[cf.Future[_Outcome], _Task] = {}
        with cf.ProcessPoolExecutor(workers, mp_context=self._context) as pool:
            if probe:
                try:
                    pool.submit(_worker_name).result()
                except cf.process.BrokenProcessPool as error:
                    raise RuntimeError(
                        "Scenario worker processes exit before they run anything: a script "
                        "that calls run_scenarios() must do so under "
                        "`if __name__ == \"__main__\":`, as worker processes import it") \
                        from error
            try:
                while True:
                    for task in queue:
                        running[pool.submit(_run_task, self._study, task)] = task
                        if len(running) >= window:
                            break
                    if not running:
                        return []
                    done, _ = cf.wait(running, return_when=cf.FIRST_COMPLETED)
                    for future in done:
                        task = running.pop(future)
                        failure = future.exception()
                        if isinstance(failure, cf.process.BrokenProcessPool):
                            running[future] = task
                            return list(running.values())
                        self._record(future.result() if failure is None else _Outcome(
                            task.index, False, error=f"{type(failure).__name__}: {failure}",
                            code=0))
            except BaseException:
                pool.shutdown(wait=False, cancel_futures=True)
                raise


# -- a Dask cluster


def _run_on_dask(client: Any) -> Callable[[_Study, list[_Task], Progress], list[_Outcome]]:
    try:
        from distributed import Client
    except ImportError as error:
        raise ImportError("run_scenarios(client=...) needs dask.distributed: pip install "
                          "'veltopy[dask]'") from error
    if not isinstance(client, Client):
        raise TypeError(f"client is a dask.distributed.Client, not {type(client).__name__}")
    _check_dask_workers(client)

    def run(study: _Study, tasks: list[_Task], bar: Progress) -> list[_Outcome]:
        import distributed

        as_completed: Any = distributed.as_completed  # untyped
        cluster: Any = client

        prefix = f"velto-scenario-{os.getpid()}-{time.monotonic_ns()}"
        futures = {cluster.submit(_run_task, study, task, key=f"{prefix}-{task.index}",
                                 pure=False, retries=0): task for task in tasks}
        outcomes = []
        try:
            for future in as_completed(futures):
                task = futures[future]
                try:
                    outcome = future.result()
                except distributed.KilledWorker:
                    # The workers running it died as many times as the scheduler allows.
                    outcome = _died(task)
                except Exception as error:
                    outcome = _Outcome(task.index, False, error=f"{type(error).__name__}: "
                                       f"{error}", code=0)
                if outcome.setup_error is not None:
                    _raise_setup_error(outcome)
                outcomes.append(outcome)
                bar.advance(failed=not outcome.ok)
                future.release()
        finally:
            cluster.cancel(list(futures))
        return outcomes

    return run


def _check_dask_workers(client: Any) -> None:
    """Refuses a cluster whose workers would run two projects in one process: more than one
    thread in a worker, or two workers in one process. (Workers that join later are checked
    by the task itself.)"""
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
