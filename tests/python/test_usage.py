"""The examples of docs/usage.md run as one program and print what their "# ->" comments
show, and the README's example runs."""

import re
from pathlib import Path

from conftest import run_python

ROOT = Path(__file__).resolve().parents[2]


def test_the_usage_guide_runs():
    text = (ROOT / "docs" / "usage.md").read_text(encoding="utf-8")
    program = "\n".join(re.findall(r"```python[^\n]*\n(.*?)```", text, re.S))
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
