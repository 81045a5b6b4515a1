"""A project served to other processes and machines: ``velto serve PROJECT --listen URL``.

Over TCP every call must carry the token (``authorization: Bearer TOKEN``), compared in
constant time by a middleware before the call reaches the project; the token comes from a
file or the environment, never from the command line, and is never logged. TLS takes the
user's certificate and key. A served project is never closed by its clients."""

from __future__ import annotations

import hmac
import signal
import sys
import threading
from dataclasses import dataclass
from typing import Any

import pyarrow.flight as flight
import veltopy

from .server import EngineServer

__all__ = ["Listen", "TOKEN_HEADER", "parse_listen", "serve"]

TOKEN_HEADER = "authorization"
_LOOPBACK = "127.0.0.1"


@dataclass(frozen=True)
class Listen:
    """Where a served project listens: a Unix socket's path, or a TCP host and port."""

    socket: str | None = None
    host: str = _LOOPBACK
    port: int = 0

    def location(self, tls: bool) -> str:
        if self.socket is not None:
            return f"grpc+unix://{self.socket}"
        return f"grpc+{'tls' if tls else 'tcp'}://{self.host}:{self.port}"


def parse_listen(text: str) -> Listen:
    """``unix:PATH`` or ``tcp://HOST:PORT`` (an empty host is the loopback address)."""
    if text.startswith("unix:"):
        path = text[len("unix:"):]
        if not path:
            raise ValueError("unix: needs the socket's path, as in unix:/run/velto/plan.sock")
        return Listen(socket=path)
    if text.startswith("tcp://"):
        host, colon, port = text[len("tcp://"):].rpartition(":")
        if not colon or not port.isdigit() or not 0 < int(port) < 65536:
            raise ValueError(f"{text} is not tcp://HOST:PORT with a port from 1 to 65535")
        return Listen(host=host.strip("[]") or _LOOPBACK, port=int(port))
    raise ValueError(f"{text} is neither unix:PATH nor tcp://HOST:PORT")


class _TokenCheck(flight.ServerMiddlewareFactory):  # type: ignore[misc]
    """Refuses a call without the token before any handler runs."""

    def __init__(self, token: str) -> None:
        super().__init__()
        self._expected = f"Bearer {token}".encode()

    def start_call(self, info: flight.CallInfo, headers: dict[str, list[str]]) -> None:
        given = headers.get(TOKEN_HEADER, [""])[0]
        given_bytes = given.encode() if isinstance(given, str) else bytes(given)
        if not hmac.compare_digest(given_bytes, self._expected):
            raise flight.FlightUnauthenticatedError(
                "The served project refused the call: a missing or wrong token")
        return None


def serve(project_file: str, runtime_dir: str, listen: Listen, token: str | None,
          tls: tuple[bytes, bytes] | None) -> int:
    """Serves the project until SIGINT or SIGTERM; says where on standard error."""
    if listen.socket is None and not token:
        raise ValueError("A project served over TCP needs a token: give --token-file FILE or "
                         "set VELTO_TOKEN")
    options: dict[str, Any] = {}
    if token:
        options["middleware"] = {"token": _TokenCheck(token)}
    if tls is not None:
        options["tls_certificates"] = [flight.CertKeyPair(cert=tls[0], key=tls[1])]
    api = veltopy.VeltoAPI(runtime_dir, f'"{project_file}"', None, False)
    try:
        server = EngineServer(api, listen.location(tls is not None), owned=False, **options)
        where = listen.socket if listen.socket is not None else \
            f"{'tls' if tls else 'tcp'}://{listen.host}:{server.port}"
        stop = threading.Event()
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signal_number, lambda *_: stop.set())
        threading.Thread(target=server.serve, daemon=True).start()
        print(f"velto: serving {project_file} on {where}", file=sys.stderr, flush=True)
        # A signal may reach one of the server's threads, which wakes no waiting main thread:
        # look now and then.
        while not stop.wait(0.2):
            pass
        server.shutdown()
    finally:
        api.close()
    return 0
