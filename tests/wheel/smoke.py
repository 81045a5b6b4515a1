"""The installed wheel at work, run by scripts/wheel-check.sh with the venv's python and only
the venv's bin folder on PATH: the sample project opens, a table goes out and back, a procedure
runs, velto-host runs a script with the venv's interpreter, and `velto info` lists the model."""

import importlib.metadata
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import sysconfig

import pyarrow as pa
import pyarrow.compute as pc

import velto
import veltopy
import veltopy_reference

bin_folder = Path(sys.executable).parent
sample = veltopy_reference.sample_project()

# Nothing to build with: no compiler on PATH and none of the build's Python packages.
for compiler in ("cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "ninja"):
    assert shutil.which(compiler) is None, f"{compiler} is on PATH: {shutil.which(compiler)}"
for package in ("scikit-build-core", "pybind11", "cmake", "ninja"):
    try:
        importlib.metadata.version(package)
    except importlib.metadata.PackageNotFoundError:
        continue
    raise AssertionError(f"the build package {package} is installed")

with velto.Project.open(sample) as project:
    demand = project["Demand"]
    table = demand.to_arrow()
    doubled = table.set_column(table.num_columns - 1, "Demand",
                               pc.multiply(table.column("Demand"), 2))
    demand.assign(doubled)
    assert demand.to_arrow().equals(doubled), "the table did not come back as written"
    assert project["Products"].elements == ["Bread", "Rolls", "Cake", "Pie"]
    result = project.run("ComputeTotals", Scale=1.0)
    print("procedure ComputeTotals:", result)
assert isinstance(veltopy.VeltoAPI, type)

with tempfile.TemporaryDirectory() as folder:
    script = Path(folder, "lead.py")
    script.write_text("import sys, velto\n"
                      "project = velto.Project.attach()\n"
                      "print(sys.prefix)\n"
                      "print(sys.executable)\n"
                      "print(project['PlanName'].value)\n"
                      "maps = open('/proc/self/maps').read().split()\n"
                      "print(*{w for w in maps if '/libpython3' in w})\n", encoding="utf-8")
    host = subprocess.run([str(bin_folder / "velto-host"), sample, str(script)],
                          capture_output=True, text=True, timeout=120)
    assert host.returncode == 0, host.stderr
    prefix, executable, plan, library = host.stdout.splitlines()
    assert Path(prefix) == Path(sys.prefix), (prefix, sys.prefix)
    assert Path(executable).parent == bin_folder, executable
    # The shared library of this venv's own interpreter, whichever the wheel was built with.
    assert Path(library).parent == Path(sysconfig.get_config_var("LIBDIR")), library
    print("velto-host:", plan, "with", executable, "and", library)

info = subprocess.run([str(bin_folder / "velto"), "info", sample], capture_output=True,
                      text=True, timeout=120)
assert info.returncode == 0, info.stderr
assert any(line.split()[:2] == ["Demand", "parameter"] for line in info.stdout.splitlines()), \
    info.stdout
print("velto info:", info.stdout.splitlines()[0])
print("smoke test passed with pyarrow", pa.__version__)
