"""The examples of docs/usage.md run as one program and print what their "# ->" comments
show; the demo runs on the sample project and writes its plot."""

import re
import subprocess
import sys
from pathlib import Path

from conftest import run_python

ROOT = Path(__file__).resolve().parents[2]


def test_the_usage_guide_runs():
    text = (ROOT / "docs" / "usage.md").read_text(encoding="utf-8")
    program = "\n".join(re.findall(r"```python\n(.*?)```", text, re.S))
    expected = re.findall(r"# -> (.*)$", program, re.M)
    result = run_python(program)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected


def test_the_readme_example_runs():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    example = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    result = run_python(example)
    assert result.returncode == 0, result.stderr
    printed = result.stdout.splitlines()
    assert printed[0].split() == ["p", "m", "Demand"]
    assert printed[-1] == re.findall(r"# (\S.*)$", example, re.M)[-1]


def test_the_planning_study_reports_and_plots(tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "examples" / "planning_study.py"),
                             str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    plot = tmp_path / "production.png"
    assert f"plot of production: {plot}" in result.stdout
    assert plot.read_bytes().startswith(b"\x89PNG")
    assert re.search(r"^Bread\s+\d", result.stdout, re.M)
    assert "Plan for Winter plan, 01 Jan to 31 Mar 2024" in result.stdout
