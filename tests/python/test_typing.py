"""A user's script passes `mypy --strict` with natural code and the typed accessors, and wrong
uses of those accessors are caught: the types say what each storage gives."""

import os
import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1] / "velto" / "python"

# Each line must be flagged, with the text mypy gives for it.
WRONG_USES = {
    'name: str = project.parameter("Demand")["Bread", "2024-01-01"]':
        'expression has type "float", variable has type "str"',
    'project.set("Products").value': 'Set" has no attribute "value"',
    'project.string_parameter("PlanName").value + 1': 'Unsupported operand types for +',
    'plant: str = project.element_parameter("MainPlant")["Bread"]':
        'expression has type "str | None", variable has type "str"',
    'project.parameter("Demand")["Bread", "2024-01-01"] = "many"':
        'Incompatible types in assignment',
    'project.procedure("Ping")(Rounds=[1])': 'Argument "Rounds"',
}


def test_a_typed_user_script_passes_mypy_strict_and_wrong_uses_fail(tmp_path):
    wrong = tmp_path / "wrong_uses.py"
    wrong.write_text("import velto\n\nwith velto.Project.open('plan.json') as project:\n"
                     + "".join(f"    {line}\n" for line in WRONG_USES), encoding="utf-8")
    # The layer comes from this source tree, found as an installed package is.
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [str(SOURCE), os.environ.get("PYTHONPATH", "")])}
    result = subprocess.run(
        # pyarrow's stubs are not in this environment (scripts/test.sh checks the script with
        # them): pyarrow is taken as it comes here.
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "--disable-error-code", "import-untyped",
         "--hide-error-context", str(HERE / "typed_user_script.py"), str(wrong)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path, env=environment)
    report = result.stdout.splitlines()
    assert not [line for line in report if "typed_user_script" in line], result.stdout
    flagged = {int(m.group(1)): line for line in report
               if (m := re.match(r"wrong_uses\.py:(\d+): error: ", line))}
    for number, (line, message) in enumerate(WRONG_USES.items(), start=4):
        assert message in flagged.get(number, ""), (line, result.stdout)


def test_the_typed_user_script_uses_every_public_name():
    import velto

    script = (HERE / "typed_user_script.py").read_text(encoding="utf-8")
    unused = [name for name in velto.__all__ if f"velto.{name}" not in script]
    assert not unused, f"the typed user script uses none of {unused}: add a use of each"


def test_the_typed_user_script_runs(runtime):
    result = subprocess.run([sys.executable, str(HERE / "typed_user_script.py")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1].startswith("3 0.0 ['Bread', 'Rolls', 'Cake', 'Pie']")
