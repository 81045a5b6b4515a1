"""velto-host runs a script inside the runtime with the project open (lead mode) and exits
with the script's exit code."""

import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import veltopy_reference
from veltopy.codes import ErrorCode

HOST = Path(sys.executable).with_name("velto-host")
SAMPLE = veltopy_reference.sample_project()

LEAD_SCRIPT = """
    import sys
    import velto

    project = velto.Project.attach()
    assert project.lead and velto.Project.attach() is project
    print(project["PlanName"].value, sys.argv[1:])
    project["Capacity"]["South"] = 260
    print(project.run("ComputeTotals", Scale=1.0, Rounds=2), project["Capacity"]["South"])
    project.close()  # leaves the runtime's project open
    print(velto.Project.attach()["Horizon"].value)
    sys.exit(int(sys.argv[2]))
"""


def run_host(*arguments, script=None, tmp_path=None):
    command = [str(HOST), *arguments]
    if script is not None:
        path = tmp_path / "a script.py"
        path.write_text(textwrap.dedent(script), encoding="utf-8")
        command.insert(2 if arguments and arguments[0] != "--runtime" else 4, str(path))
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def test_a_script_runs_in_lead_mode_with_its_arguments_and_exit_code(tmp_path):
    result = run_host(SAMPLE, "first", "3", script=LEAD_SCRIPT, tmp_path=tmp_path)
    assert result.stdout.splitlines() == ["Winter plan ['first', '3']", "6 260", "90"]
    assert result.returncode == 3, result.stderr
    assert result.stderr == ""


@pytest.mark.parametrize("script, code, message", [
    ("raise ValueError('bad input')", 1, "ValueError: bad input"),
    ("import sys; sys.exit('stopped early')", 1, "stopped early"),
    ("import sys; sys.exit()", 0, ""),
    ("import velto; velto.Project.attach()['Nowhere']", 1, "UnknownIdentifierError"),
    # A project kept alive past the script is closed before the runtime's project.
    ("import builtins, velto; builtins.kept = velto.Project.attach(); kept['Demand'].card", 0,
     ""),
])
def test_script_failures_give_a_traceback_and_a_non_zero_exit(tmp_path, script, code, message):
    result = run_host(SAMPLE, "0", script=script, tmp_path=tmp_path)
    assert result.returncode == code
    assert message in result.stderr
    if not code:
        assert result.stderr == ""
    if code and message != "stopped early":
        # The traceback starts at the script's own line, not in the runner that ran it.
        lines = result.stderr.splitlines()
        assert lines[0] == "Traceback (most recent call last):", result.stderr
        assert lines[1].startswith('  File "') and "script.py" in lines[1], result.stderr
        assert "runpy" not in result.stderr


# The script's end as python gives it: every sys.exit value maps to the same exit code, and the
# script's threads and atexit handlers still have the project.
THREAD_AND_ATEXIT = """
    import atexit, sys, threading, time
    import velto

    project = velto.Project.attach()

    def late():
        time.sleep(0.2)
        project["Capacity"]["South"] = 271
        print("thread", project["Capacity"]["South"], flush=True)

    threading.Thread(target=late).start()
    atexit.register(lambda: print("atexit", project["Capacity"]["South"], flush=True))
    sys.exit({value})
"""


@pytest.mark.parametrize("value", ["2**40", "2**70", "-1", "256 + 3", "True", "None", "'text'",
                                   "(1, 2)"])
def test_the_script_ends_as_python_ends_it(tmp_path, value):
    script = textwrap.dedent(THREAD_AND_ATEXIT).replace("{value}", value)
    expected = subprocess.run(
        [sys.executable, "-c", f"import sys; sys.exit({value})"], capture_output=True, text=True)
    result = run_host(SAMPLE, script=script, tmp_path=tmp_path)
    assert result.returncode == expected.returncode, result.stderr
    assert result.stdout.splitlines() == ["thread 271", "atexit 271"]
    assert expected.stderr in result.stderr and "ProjectClosedError" not in result.stderr


@pytest.mark.parametrize("arguments, code, message", [
    ((), 2, "usage: velto-host"),
    (("only-project.json",), 2, "usage: velto-host"),
    # A script that cannot be opened is told in one line, as python tells it, before anything.
    (("/nonexistent/p.json", "/nonexistent/s.py"), 2,
     "velto-host: can't open file '/nonexistent/s.py': [Errno 2] No such file or directory\n"),
    (("/nonexistent/p.json", "{script}"), 1,
     f"did not open the project: Error code: {ErrorCode.PROJECT_FILE_MISSING.value}, message: "),
    (("--runtime", "/nonexistent", SAMPLE, "{script}"), 1, "No usable Velto runtime"),
])
def test_host_refuses_bad_arguments(tmp_path, arguments, code, message):
    script = tmp_path / "s.py"
    script.write_text("print('ran')\n")
    result = run_host(*(argument.format(script=script) for argument in arguments))
    assert result.returncode == code
    assert message in result.stderr and "ran" not in result.stdout
    if code == 2:
        assert result.stderr == message or result.stderr.startswith("usage: ")


def test_a_missing_script_is_named_as_python_names_it(tmp_path):
    python = subprocess.run([sys.executable, "missing.py"], capture_output=True, text=True,
                            cwd=tmp_path)
    result = subprocess.run([str(HOST), SAMPLE, "missing.py"], capture_output=True, text=True,
                            cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stderr.replace("velto-host", "python", 1)) == (
        python.returncode, python.stderr.replace(sys.executable, "python", 1))


def test_runtime_folder_can_be_given(tmp_path):
    result = run_host("--runtime", veltopy_reference.runtime_dir(), SAMPLE,
                      script="import velto; print(velto.Project.attach().sets())",
                      tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Products" in result.stdout


def test_the_host_runs_the_interpreter_of_its_environment(tmp_path):
    """The venv's sys.prefix and python, and the shared library of the venv's own CPython
    (not whichever the system has)."""
    script = ("import sys, sysconfig\n"
              "print(sys.prefix, sys.executable, sep='\\n')\n"
              "maps = open('/proc/self/maps').read().split()\n"
              "print(*{w for w in maps if '/libpython3' in w})\n")
    result = run_host(SAMPLE, script=script, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    prefix, executable, library = result.stdout.splitlines()
    assert prefix == sys.prefix
    assert Path(executable).parent.samefile(HOST.parent)
    assert Path(executable).samefile(sys.executable)
    assert Path(library).parent == Path(sysconfig.get_config_var("LIBDIR"))


FAKE_CONFIG = "build_time_vars = {{'Py_ENABLE_SHARED': {shared}, 'LIBDIR': {folder!r}, " \
              "'INSTSONAME': 'libpython3.11.so.1.0', 'LDLIBRARY': {library!r}}}\n"


@pytest.mark.parametrize("shared, folder, library, message", [
    # A CPython built without --enable-shared.
    (0, "/usr/lib", "libpython3.11.a", "has no shared library"),
    (1, "/nonexistent", "libpython3.11.so", "cannot load /nonexistent/libpython3.11.so.1.0"),
])
def test_an_interpreter_without_a_usable_shared_library_is_named(tmp_path, shared, folder,
                                                                 library, message):
    # velto-host in a folder of its own beside an interpreter whose configuration says so.
    (tmp_path / "bin").mkdir()
    host = tmp_path / "bin" / "velto-host"
    shutil.copy(HOST, host)
    (tmp_path / "_sysconfigdata_fake.py").write_text(
        FAKE_CONFIG.format(shared=shared, folder=folder, library=library))
    python = tmp_path / "bin" / "python3.11"
    python.write_text(f"#!/bin/sh\nPYTHONPATH={tmp_path} _PYTHON_SYSCONFIGDATA_NAME="
                      f"_sysconfigdata_fake exec {sys.executable} \"$@\"\n")
    python.chmod(0o755)
    result = subprocess.run([str(host), SAMPLE, "s.py"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith("velto-host: ")
    assert message in result.stderr and str(python) in result.stderr


def test_without_an_interpreter_beside_it_the_host_says_so(tmp_path):
    host = tmp_path / "velto-host"
    shutil.copy(HOST, host)
    result = subprocess.run([str(host), SAMPLE, "s.py"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert f"no Python interpreter beside {tmp_path}" in result.stderr
