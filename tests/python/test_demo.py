"""The demos run on the sample project: the module's walk shows the results of its writes and
procedures; the planning study reports the plan per product and draws it at slide size."""

import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
DEMO = EXAMPLES / "demo.py"


def test_the_demo_runs_on_the_sample_project():
    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    for expected in ("set Products: ['Bread', 'Rolls', 'Cake', 'Pie']",
                     "PlanName = 'Winter plan'",
                     "Capacity(East) = 320",
                     "ComputeTotals(Scale=1.0, Rounds=2) returned 6",
                     "TotalDemand = 536.5, Revenue = 1016.75"):
        assert expected in lines


def test_the_planning_study_reports_and_plots(tmp_path):
    result = subprocess.run([sys.executable, str(EXAMPLES / "planning_study.py"), str(tmp_path)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:2] == ["Winter plan: 1 January to 31 March 2024",
                         "total demand 38,035 units, revenue at these prices 74,521.54"]
    # What each column holds, over its unit; products in the order of their set.
    assert re.split(r"\s{3,}", lines[3].strip()) == [
        "demand", "planned production", "production per day", "peak day", "share of demand",
        "price"]
    assert lines[4].split() == ["units", "units", "units/day", "units", "%", "per", "unit"]
    rows = {line.split()[0]: [float(cell.replace(",", "")) for cell in line.split()[1:]]
            for line in lines[6:10]}
    assert list(rows) == ["Bread", "Rolls", "Cake", "Pie"]
    for demand, production, per_day, peak, share, price in rows.values():
        assert production == pytest.approx(1.1 * demand, abs=1)  # planned at 1.1 times demand
        assert per_day == pytest.approx(production / 91, abs=0.1) and peak > per_day
    assert sum(row[4] for row in rows.values()) == pytest.approx(100, abs=0.2)
    plot = tmp_path / "production.png"
    assert lines[-1] == f"plot of production: {plot}"
    header = plot.read_bytes()[:24]
    assert header.startswith(b"\x89PNG") and struct.unpack(">II", header[16:24]) == (1600, 900)
