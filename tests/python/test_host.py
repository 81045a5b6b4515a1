"""velto-host runs a script inside the runtime with the project open (lead mode) and exits
with the script's exit code."""

import subprocess
import sys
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
    if code:
        assert "Traceback" in result.stderr or message == "stopped early"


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
    (("/nonexistent/p.json", "s.py"), 1,
     f"did not open the project: Error code: {ErrorCode.PROJECT_FILE_MISSING.value}, message: "),
    (("--runtime", "/nonexistent", SAMPLE, "s.py"), 1, "No usable Velto runtime"),
])
def test_host_refuses_bad_arguments(arguments, code, message):
    result = run_host(*arguments)
    assert result.returncode == code
    assert message in result.stderr


def test_runtime_folder_can_be_given(tmp_path):
    result = run_host("--runtime", veltopy_reference.runtime_dir(), SAMPLE,
                      script="import velto; print(velto.Project.attach().sets())",
                      tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Products" in result.stdout
