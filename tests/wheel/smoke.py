"""The installed wheel at work, run by scripts/wheel-check.sh with the venv's python and only
the venv's bin folder on PATH, once with the lowest versions of the extras' ranges and once with
the highest: the sample project opens, a table goes out and back (pyarrow, pandas and polars),
a procedure runs, scenarios run on a Dask cluster, the demo's plot is drawn, velto-host runs a
script with the venv's interpreter, and `velto info` and `velto export` work."""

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

# Worker processes of the Dask cluster import this module: the checks run only in main().


def main() -> None:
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

    # The data frame libraries both ways, at whichever versions of their ranges are installed.
    import pandas as pd
    import polars as pl

    with velto.Project.open(sample) as project:
        demand = project["Demand"]
        frame = demand.to_pandas()
        frame["Demand"] += 1.0
        demand.assign(frame)
        assert demand.to_pandas()["Demand"].tolist() == frame["Demand"].tolist()
        polars_frame = demand.to_polars().with_columns(pl.col("Demand") * 2)
        demand.assign(polars_frame)
        assert demand.to_polars()["Demand"].to_list() == polars_frame["Demand"].to_list()
        assert pl.DataFrame(demand).height == len(demand)
    print("pandas", pd.__version__, "and polars", pl.__version__, "round trips")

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

    # An export with a progress bar (tqdm), to a file named after the identifier.
    with tempfile.TemporaryDirectory() as folder:
        export = subprocess.run([str(bin_folder / "velto"), "export", sample, "Demand", "Products",
                                 "--to", folder + "/out", "--progress"],
                                capture_output=True, text=True, timeout=120)
        assert export.returncode == 0, export.stderr
        assert "100%" in export.stderr, export.stderr
        assert Path(folder, "out", "Demand.parquet").is_file()
    print("velto export with tqdm", importlib.metadata.version("tqdm"))
    plot_and_scenarios_on_dask(sample)
    print("smoke test passed with pyarrow", pa.__version__)


def plot_and_scenarios_on_dask(sample: str) -> None:
    """The demo's plot, and scenario runs on a local Dask cluster."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from dask.distributed import Client, LocalCluster

    figure, axes = plt.subplots()
    axes.plot([1, 2, 3])
    with tempfile.TemporaryDirectory() as folder:
        figure.savefig(Path(folder, "plot.png"))
    with velto.Project.open(sample) as project:
        table = project["Demand"].to_arrow()
    scenarios = [velto.Scenario(f"x{factor}", data={"Demand": table.set_column(
        2, "Demand", pc.multiply(table.column("Demand"), factor))}, args={"Factor": 1.0})
        for factor in (1, 2)]
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True) as cluster, \
            Client(cluster) as client:
        results = velto.run_scenarios(sample, scenarios, "PlanProduction", ["Cost"],
                                      client=client, progress=True)
    assert not results.failed, results.status
    costs = results.tables["Cost"].column("Cost").to_pylist()
    assert costs[1] == 2 * costs[0], costs
    print("matplotlib", matplotlib.__version__, "and dask", importlib.metadata.version("dask"),
          "at work")


if __name__ == "__main__":
    main()
