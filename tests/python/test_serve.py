"""A project served by `velto serve` and reached with velto.Project.connect: the token on every
call over TCP, TLS with a certificate the test makes, a Unix socket; loopback addresses only."""

import os
import socket
import subprocess
import sys

import pytest

import velto

MODEL = {"roots": [{"name": "Plan", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake"]},
    {"kind": "parameter", "name": "Demand", "domain": ["p"], "data": [["Bread", 95]]},
]}]}
TOKEN = "s3cret-token-of-the-test"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def project_file(model_file):
    return model_file(MODEL)


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text(TOKEN + "\n", encoding="utf-8")
    path.chmod(0o600)
    return path


@pytest.fixture
def serve(tmp_path):
    """Starts `velto serve` with arguments; returns the process once it serves."""
    started = []

    def start(*arguments):
        log = open(tmp_path / f"serve{len(started)}.log", "w+")
        process = subprocess.Popen([sys.executable, "-m", "velto.cli", "serve", *map(str, arguments)],
                                   stdout=subprocess.DEVNULL, stderr=log, text=True)
        started.append((process, log))
        for _ in range(600):
            log.seek(0)
            if "serving" in log.read() or process.poll() is not None:
                break
            __import__("time").sleep(0.05)
        log.seek(0)
        return process, log.read()

    yield start
    for process, log in started:
        process.terminate()
        process.wait(10)
        log.close()


def test_served_over_tcp_with_the_token(serve, project_file, token_file):
    port = free_port()
    process, said = serve(project_file, "--listen", f"tcp://:{port}", "--token-file", token_file)
    assert f"on tcp://127.0.0.1:{port}" in said and TOKEN not in said
    with velto.Project.connect(f"tcp://127.0.0.1:{port}", token=TOKEN) as first, \
            velto.Project.connect(f"tcp://127.0.0.1:{port}", token=TOKEN) as second:
        first.parameter("Demand")["Cake"] = 7
        # One project, two clients: each sees what the other wrote.
        assert second.parameter("Demand").to_dict() == {"Bread": 95.0, "Cake": 7.0}
    # Closing a client leaves the served project open.
    with velto.Project.connect(f"tcp://127.0.0.1:{port}", token=TOKEN) as again:
        assert again.parameter("Demand")["Cake"] == 7
    assert process.poll() is None


@pytest.mark.parametrize("token", [None, "wrong", TOKEN + "x", ""])
def test_a_missing_or_wrong_token_is_refused(serve, project_file, token_file, token,
                                             monkeypatch):
    monkeypatch.delenv("VELTO_TOKEN", raising=False)
    port = free_port()
    serve(project_file, "--listen", f"tcp://127.0.0.1:{port}", "--token-file", token_file)
    with pytest.raises(velto.ProjectError, match="missing or wrong token"):
        velto.Project.connect(f"tcp://127.0.0.1:{port}", token=token)


def test_tcp_without_a_token_does_not_start(serve, project_file, monkeypatch):
    monkeypatch.delenv("VELTO_TOKEN", raising=False)
    process, said = serve(project_file, "--listen", f"tcp://127.0.0.1:{free_port()}")
    assert process.wait(30) == 1 and "needs a token" in said


def test_served_over_tls(serve, project_file, token_file, tmp_path, monkeypatch):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    monkeypatch.setenv("VELTO_TOKEN", TOKEN)  # the server's and the client's
    port = free_port()
    _, said = serve(project_file, "--listen", f"tcp://127.0.0.1:{port}", "--tls-cert", cert,
                    "--tls-key", key)
    assert "on tls://" in said
    with velto.Project.connect(f"tcp://127.0.0.1:{port}",
                               tls_root_certificates=cert.read_bytes()) as project:
        assert project.parameter("Demand")["Bread"] == 95


def test_served_on_a_unix_socket(serve, project_file, tmp_path):
    path = tmp_path / "plan.sock"
    serve(project_file, "--listen", f"unix:{path}")
    with velto.Project.connect(f"unix:{path}") as project:
        assert project.parameter("Demand").to_dict() == {"Bread": 95.0}
        assert project.isolated and not project.lead
