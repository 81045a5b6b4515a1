"""The engine process: ``python -m velto._engine RUNTIME_DIR PROJECT_FILE SOCKET --pipe FD``.

Opens the project, serves it on the Unix socket, says so with one line on standard output
(``{"ready": ...}`` or ``{"error": ...}``) and runs until its client closes it or ends: the
client holds the write end of the pipe, whose end of file ends the engine, and the kernel ends
it when its parent does."""

from __future__ import annotations

import argparse
import ctypes
import os
import signal
import sys
import threading

import veltopy

from . import wire
from .server import EngineServer

_PR_SET_PDEATHSIG = 1


def _end_with_parent(parent: int) -> None:
    # Linux only; elsewhere the pipe alone ends the engine.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:  # the parent ended before the line above
        os._exit(1)


def _end_on_eof(fd: int, socket_path: str) -> None:
    while os.read(fd, 4096):
        pass
    _remove(socket_path)
    os._exit(0)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def main() -> int:
    parser = argparse.ArgumentParser(prog="python -m velto._engine")
    parser.add_argument("runtime_dir")
    parser.add_argument("project_file")
    parser.add_argument("socket")
    parser.add_argument("--pipe", type=int, required=True)
    parser.add_argument("--parent", type=int, required=True)
    arguments = parser.parse_args()
    _end_with_parent(arguments.parent)
    threading.Thread(target=_end_on_eof, args=(arguments.pipe, arguments.socket),
                     daemon=True).start()
    try:
        api = veltopy.VeltoAPI(arguments.runtime_dir, f'"{arguments.project_file}"', None, False)
    except Exception as error:
        print('{"error": ' + wire.error_payload(error).decode() + "}", flush=True)
        return 1
    server = EngineServer(api, f"grpc+unix://{arguments.socket}", owned=True)
    print('{"ready": true}', flush=True)
    threading.Thread(target=server.serve, daemon=True).start()
    server.closed.wait()
    server.shutdown()
    api.close()
    _remove(arguments.socket)
    return 0


if __name__ == "__main__":
    sys.exit(main())
