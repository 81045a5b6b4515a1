"""The client's side: starting an engine process and the stand-in for the module's
connection that forwards velto's calls to it."""

from __future__ import annotations

import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import weakref
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.flight as flight

from ..errors import EngineDiedError, ProjectError
from . import wire
from .server import END_OF_WRITE, SMALL_CALLS

__all__ = ["Engine", "RemoteAPI", "start"]

# How long an engine may take to open its project before the client gives up.
_START_TIMEOUT = 60.0
# Lines of the engine's standard error an EngineDiedError quotes.
_TAIL_LINES = 20


class Engine:
    """An engine process of this client: its folder (socket, standard error), the pipe whose
    end ends it, and how it ended."""

    def __init__(self, runtime_dir: str, project_file: Path) -> None:
        self.project_file = project_file
        _sweep()
        # Mode 0700; named after this process, so that a later client can tell it is stale.
        self.folder = tempfile.mkdtemp(prefix=f"{_PREFIX}{os.getpid()}-")
        self.socket = os.path.join(self.folder, "engine.sock")
        self._stderr_path = os.path.join(self.folder, "engine.err")
        read_end, self._pipe = os.pipe()
        try:
            with open(self._stderr_path, "wb") as stderr:
                self.process = subprocess.Popen(
                    [sys.executable, "-m", "velto._engine", runtime_dir, str(project_file),
                     self.socket, "--pipe", str(read_end), "--parent", str(os.getpid())],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                    pass_fds=(read_end,), close_fds=True)
        except BaseException:
            os.close(self._pipe)
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        finally:
            os.close(read_end)
        # Whatever happens to the project object, the process and its folder go with it.
        self._finalizer = weakref.finalize(self, _stop, self.process, self._pipe, self.folder)

    def wait_ready(self) -> None:
        """Waits for the engine's first line; raises what it reports, or EngineDiedError."""
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], _START_TIMEOUT)
        line = self.process.stdout.readline() if ready else b""
        if not line:
            self.stop()
            raise self.died_error("while opening the project")
        message = json.loads(line)
        if "error" in message:
            self.stop()
            wire.raise_payload(json.dumps(message["error"]).encode())

    def ended(self, grace: float = 0.0) -> bool:
        """Whether the process has ended (waiting up to ``grace`` seconds for it)."""
        try:
            self.process.wait(grace)
        except subprocess.TimeoutExpired:
            return False
        return True

    def died_error(self, during: str) -> EngineDiedError:
        """The error that says the engine ended: how, and the last lines it wrote."""
        self.ended(5.0)
        code = self.process.returncode
        if code is None:
            how = "stopped answering"
        elif code < 0:
            how = f"was ended by signal {signal.Signals(-code).name}"
        else:
            how = f"exited with code {code}"
        try:
            with open(self._stderr_path, "rb") as stderr:
                lines = stderr.read().decode("utf-8", "replace").splitlines()[-_TAIL_LINES:]
        except OSError:
            lines = []
        return EngineDiedError(self.project_file, code, lines, f"{how} {during}")

    def stop(self) -> None:
        """Ends the process (if it still runs) and removes its folder; idempotent."""
        self._finalizer()


_PREFIX = "velto-engine-"


def _sweep() -> None:
    """Removes the folders of engines whose client ended without closing them (killed): the
    kernel ended those engines, but nobody was left to remove their socket."""
    root = tempfile.gettempdir()
    for name in os.listdir(root):
        client = name[len(_PREFIX):].split("-", 1)[0]
        if not name.startswith(_PREFIX) or not client.isdigit():
            continue
        path = os.path.join(root, name)
        try:
            if os.stat(path).st_uid != os.getuid():
                continue
            os.kill(int(client), 0)
        except ProcessLookupError:
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            continue


def _stop(process: subprocess.Popen[bytes], pipe: int, folder: str) -> None:
    os.close(pipe)  # end of file: the engine ends on its own
    try:
        process.wait(10.0)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    if process.stdout is not None:
        process.stdout.close()
    shutil.rmtree(folder, ignore_errors=True)


class RemoteAccessor:
    """Single values by element names, run by the engine's own accessor."""

    def __init__(self, api: RemoteAPI, name: str, index_sets: list[str], range_set: str):
        self._api = api
        self._bound = [name, list(index_sets), range_set]

    def get(self, key: object) -> object:
        return self._api._action("accessor", [*self._bound, "get", key])

    def set(self, key: object, value: object) -> object:
        return self._api._action("accessor", [*self._bound, "set", key, value])

    def number(self, value: object) -> object:
        """The number as the identifier stores it, by the engine's rule for numbers."""
        return self._api._action("accessor", [*self._bound, "number", value])


class RemoteAPI:
    """Stands in for ``veltopy.VeltoAPI`` in a session: each call velto makes runs in the
    engine; its errors come back as velto's, and an engine that ended raises
    :class:`EngineDiedError` now and on every later call."""

    def __init__(self, client: flight.FlightClient, engine: Engine | None,
                 options: flight.FlightCallOptions | None = None) -> None:
        self._client = client
        self._engine = engine
        self._options = options or flight.FlightCallOptions()
        self._died: EngineDiedError | None = None
        self._url: str | None = None
        # As the module's own attribute: what a table read gives when it names no choice.
        # Kept here and sent with each read, so that clients of one served project keep theirs.
        self.categorical_reads = False

    @classmethod
    def start(cls, runtime_dir: str, project_file: Path) -> RemoteAPI:
        """Starts an engine on the project file and connects to it."""
        engine = Engine(runtime_dir, project_file)
        try:
            engine.wait_ready()
            client = flight.connect(f"grpc+unix://{engine.socket}")
        except BaseException:
            engine.stop()
            raise
        return cls(client, engine)

    @classmethod
    def connect(cls, url: str, token: str | None,
                tls_root_certificates: bytes | None) -> RemoteAPI:
        """Connects to a served project (``velto serve``) at ``unix:PATH`` or
        ``tcp://HOST:PORT``; the token goes in a header of every call, never in the URL."""
        from .serve import TOKEN_HEADER, parse_listen

        try:
            listen = parse_listen(url)
        except ValueError as error:
            raise ProjectError(f"Cannot connect to {url}: {error}") from None
        location = listen.location(tls_root_certificates is not None)
        if listen.socket is None and listen.host in ("0.0.0.0", "::"):
            raise ProjectError(f"Cannot connect to {url}: name the server's address")
        options: dict[str, Any] = {}
        if tls_root_certificates is not None:
            options["tls_root_certs"] = tls_root_certificates
        client = flight.connect(location, **options)
        headers = [(TOKEN_HEADER.encode(), f"Bearer {token}".encode())] if token else []
        remote = cls(client, None, flight.FlightCallOptions(headers=headers))
        remote._url = url
        return remote

    @contextlib.contextmanager
    def _guard(self, what: str) -> Iterator[None]:
        if self._died is not None:
            raise self._died.again()
        try:
            yield
        except flight.FlightServerError as error:
            if error.extra_info:
                wire.raise_payload(error.extra_info)
            raise self._failed(what, error) from None
        except flight.FlightUnauthenticatedError:
            raise ProjectError(f"The project served at {self._url} refused the call: a "
                               "missing or wrong token; give the token it was started with "
                               "(token=... or VELTO_TOKEN)") from None
        except (flight.FlightError, pa.ArrowException, OSError) as error:
            raise self._failed(what, error) from None

    def _failed(self, what: str, error: Exception) -> Exception:
        if self._engine is None or not self._engine.ended(2.0):
            return ProjectError(f"The engine of {self._where()} refused {what}: {error}")
        self._died = self._engine.died_error(f"during {what}")
        self._engine.stop()
        return self._died

    def _where(self) -> str:
        if self._engine is not None:
            return str(self._engine.project_file)
        return f"the project served at {self._url}"

    def _action(self, kind: str, request: object) -> Any:
        with self._guard(kind if kind != "call" else str(request[0])):  # type: ignore[index]
            results = list(self._client.do_action(flight.Action(kind, wire.encode(request)),
                                                   self._options))
        return wire.decode(results[0].body.to_pybytes()) if results else None

    def __getattr__(self, method: str) -> Any:
        if method not in SMALL_CALLS:
            raise AttributeError(method)

        def call(*arguments: object, **keywords: object) -> Any:
            return self._action("call", [method, list(arguments), keywords])
        call.__name__ = method
        return call

    def _categorical(self, categorical: bool | None) -> bool:
        return self.categorical_reads if categorical is None else categorical

    def value_accessor(self, name: str, index_sets: list[str], range_set: str) -> RemoteAccessor:
        return RemoteAccessor(self, name, index_sets, range_set)

    def get_values_dataframe_arrow(self, name: str, columns: list[str],
                                   categorical: bool | None = None) -> pa.Table:
        ticket = flight.Ticket(wire.encode(["get_values_dataframe_arrow",
                                            [name, columns, self._categorical(categorical)], {}]))
        with self._guard(f"reading {name}"):
            table: pa.Table = self._client.do_get(ticket, self._options).read_all()
        return table

    def get_values_record_batches(self, name: str,
                                  categorical: bool | None = None) -> pa.RecordBatchReader:
        ticket = flight.Ticket(wire.encode(["get_values_record_batches",
                                            [name, self._categorical(categorical)], {}]))
        with self._guard(f"streaming {name}"):
            stream = self._client.do_get(ticket, self._options)
            schema = stream.schema
        return pa.RecordBatchReader.from_batches(schema, self._batches(stream, name))

    def _batches(self, stream: flight.FlightStreamReader,
                 name: str) -> Iterator[pa.RecordBatch]:
        while True:
            with self._guard(f"streaming {name}"):
                try:
                    chunk = stream.read_chunk()
                except StopIteration:
                    return
            yield chunk.data

    def add_values_dataframe_arrow(self, name: str, table: object,
                                   options: dict[str, object]) -> None:
        self._put("add_values_dataframe_arrow", [name, options], 1, table, name)

    def multi_add_values_dataframe_arrow(self, table: object,
                                         options: dict[str, object]) -> None:
        self._put("multi_add_values_dataframe_arrow", [options], 0, table, "several identifiers")

    def _put(self, method: str, arguments: list[object], place: int, table: object,
             what: str) -> None:
        whole = isinstance(table, pa.Table)
        if whole:
            assert isinstance(table, pa.Table)
            reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches())
        elif isinstance(table, pa.RecordBatchReader):
            reader = table
        elif hasattr(table, "__arrow_c_stream__"):
            reader = pa.RecordBatchReader.from_stream(table)
        else:
            raise TypeError(f"A table written to {what} is a pyarrow Table, RecordBatchReader "
                            f"or Arrow stream, not {type(table).__name__}")
        descriptor = flight.FlightDescriptor.for_command(
            wire.encode([method, arguments, {}, place, whole]))
        with self._guard(f"writing {what}"):
            writer, _ = self._client.do_put(descriptor, reader.schema, self._options)
            source_failed: Exception | None = None
            try:
                for batch in reader:
                    writer.write_batch(batch)
                writer.write_metadata(END_OF_WRITE)
            except flight.FlightError:
                pass  # the engine refused part-way: closing raises its refusal
            except Exception as error:
                source_failed = error  # the table's source failed on this side
            try:
                # Without the end's mark the engine takes the write as failed and puts back.
                writer.close()
            except flight.FlightServerError:
                if source_failed is None:
                    raise
            if source_failed is not None:
                raise source_failed

    def close(self) -> None:
        """Closes the engine (a served project: only this client's connection)."""
        if self._engine is not None and self._died is None:
            with contextlib.suppress(Exception):
                list(self._client.do_action(flight.Action("close", b"null"), self._options))
        self._client.close()
        if self._engine is not None:
            self._engine.stop()
