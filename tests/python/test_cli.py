"""The command line `velto`, run as the console script pip installed beside the interpreter."""

import json
import re
import subprocess
import sys
from pathlib import Path

import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest

import velto
import veltopy_reference

VELTO = Path(sys.executable).with_name("velto")
SAMPLE = veltopy_reference.sample_project()


def run_velto(*arguments, blocked_tqdm=False):
    if blocked_tqdm:
        # The same command line in an interpreter where tqdm cannot be imported.
        command = [sys.executable, "-c", "import sys; sys.modules['tqdm'] = None; "
                   "from velto.cli import main; sys.exit(main(sys.argv[1:]))", *arguments]
    else:
        command = [str(VELTO), *arguments]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


def test_info_lists_every_identifier_with_kind_indices_storage_and_size():
    result = run_velto("info", SAMPLE)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    rows = {cells[0]: cells for cells in (re.split(r"\s{2,}", line.strip())
                                          for line in lines[2:]
                                          if not line.startswith("procedure "))}
    with velto.Project.open(SAMPLE) as project:
        assert lines[0] == (f"{SAMPLE}: {len(project.identifiers())} identifier(s), "
                            f"{len(project.procedures())} procedure(s)")
        assert sorted(rows) == project.identifiers()
        for name in project.identifiers():
            identifier = project[name]
            assert rows[name] == [name, identifier.kind, ", ".join(identifier.index_names) or "-",
                                  identifier.storage or "-", str(identifier.card)]
        assert rows["Demand"][1:4] == ["parameter", "p, m", "double"]
        assert rows["Products"][1:] == ["set", "-", "-", "4"]
    assert "procedure ComputeTotals(Scale, Rounds)" in lines


def test_run_prints_the_result_of_the_procedure():
    result = run_velto("run", SAMPLE, "ComputeTotals", "Scale=1.5", "Rounds=2")
    assert (result.returncode, result.stdout, result.stderr) == (0, "6\n", "")


@pytest.mark.parametrize("arguments, message", [
    (("Refuse", "Reason=out of stock"), "out of stock"),
    (("ComputeTotals", "Scale=lots"), "Argument Scale of ComputeTotals is a number, not 'lots'"),
    (("ComputeTotals", "Scale=1", "Rounds=2.5"), "Rounds of ComputeTotals is an integer"),
    (("ComputeTotals", "Scale"), "Argument 'Scale' of ComputeTotals is not NAME=VALUE"),
    (("ComputeTotals", "Speed=1"), "has no argument Speed"),
    (("ComputeTotals",), "Procedure ComputeTotals needs its argument Scale"),
    (("Nowhere",), "No procedure named Nowhere in "),
])
def test_a_failing_run_exits_non_zero_with_the_error_on_stderr(arguments, message):
    result = run_velto("run", SAMPLE, *arguments)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("velto: ") and message in result.stderr


@pytest.mark.parametrize("arguments, code, message", [
    (("info", "/nonexistent/p.json"), 1, "velto: No project file at /nonexistent/p.json"),
    (("info", SAMPLE, "--runtime", "/nonexistent"), 1, "velto: "),
    (("export", SAMPLE), 2, "the following arguments are required: --to"),
    (("export", SAMPLE, "--to", "x", "--format", "xlsx"), 2, "invalid choice: 'xlsx'"),
    (("explode", SAMPLE), 2, "invalid choice: 'explode'"),
    ((), 2, "usage: velto"),
])
def test_command_lines_that_cannot_work_are_refused(arguments, code, message):
    result = run_velto(*arguments)
    assert result.returncode == code
    assert message in result.stderr


@pytest.mark.parametrize("command", [(), ("info",), ("export",), ("run",)])
def test_every_command_has_help(command):
    result = run_velto(*command, "--help")
    assert result.returncode == 0
    assert result.stdout.startswith(f"usage: velto {' '.join(command)}".rstrip())


needs_snapshots = pytest.mark.skipif(not hasattr(velto, "Snapshot"),
                                     reason="velto has no snapshots in this build")


def _exported(folder):
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    return manifest, {record["name"]: folder / record["file"]
                      for record in manifest["identifiers"]}


@needs_snapshots
def test_export_writes_one_parquet_file_per_identifier_that_reads_back_the_same(tmp_path):
    folder = tmp_path / "out"
    result = run_velto("export", SAMPLE, "Demand", "Products", "PlanName", "--to", str(folder))
    assert result.returncode == 0, result.stderr
    manifest, files = _exported(folder)
    assert sorted(files) == ["Demand", "PlanName", "Products"]
    with velto.Project.open(SAMPLE) as project:
        assert pq.read_table(files["Demand"]).equals(project["Demand"].to_arrow())
        assert pq.read_table(files["PlanName"]).equals(project["PlanName"].to_arrow())
        assert (pq.read_table(files["Products"]).column(0).to_pylist()
                == project["Products"].elements)
        everything = run_velto("export", SAMPLE, "--to", str(tmp_path / "all"))
        assert everything.returncode == 0, everything.stderr
        # Every identifier that holds data: all but the indices.
        assert sorted(_exported(tmp_path / "all")[1]) == [
            name for name in project.identifiers() if project[name].kind != "index"]


@needs_snapshots
@pytest.mark.parametrize("blocked_tqdm, shown", [(False, "100%"),
                                                 (True, "writing snapshot: 2/2")])
def test_export_as_csv_with_progress(tmp_path, blocked_tqdm, shown):
    folder = tmp_path / "out"
    result = run_velto("export", SAMPLE, "Demand", "Plants", "--to", str(folder),
                       "--format", "csv", "--progress", blocked_tqdm=blocked_tqdm)
    assert result.returncode == 0, result.stderr
    assert shown in result.stderr
    manifest, files = _exported(folder)
    assert {path.suffix for path in files.values()} == {".csv"}
    assert files["Plants"].read_text(encoding="utf-8").split() == ['"Plants"', '"North"',
                                                                   '"South"']


@needs_snapshots
def test_export_into_a_folder_that_holds_files_is_refused(tmp_path):
    (tmp_path / "kept.txt").write_text("mine")
    result = run_velto("export", SAMPLE, "Demand", "--to", str(tmp_path))
    assert result.returncode == 1
    assert "not an empty folder" in result.stderr
    assert [path.name for path in tmp_path.iterdir()] == ["kept.txt"]


def _table(path):
    return pa_csv.read_csv(path) if path.suffix == ".csv" else pq.read_table(path)


@pytest.mark.parametrize("command, expected_lines", [
    # The version, from the console script and from python -m velto.
    (("--version",), [f"velto {velto.__version__} (veltopy, CPython 3.11)"]),
    # An identifier: its description, then its table (a set's elements; a scalar's value).
    (("show", SAMPLE, "Products"), ["set Products: 4 elements", "Products", "Bread", "Rolls",
                                    "Cake", "Pie"]),
    (("show", SAMPLE, "PlanName"), ["string_parameter PlanName: 1 value", "PlanName",
                                    "Winter plan"]),
])
@pytest.mark.parametrize("as_module", [False, True])
def test_version_and_show_print_what_they_say(command, expected_lines, as_module):
    if as_module:
        result = subprocess.run([sys.executable, "-m", "velto", *command], capture_output=True,
                                text=True, timeout=120)
    else:
        result = run_velto(*command)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == expected_lines


def test_show_prints_every_row_of_an_identifier_under_its_columns():
    result = run_velto("show", SAMPLE, "Demand")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "parameter Demand(p, m): 5 values"
    assert lines[1].split() == ["p", "m", "Demand"]
    with velto.Project.open(SAMPLE) as project:
        rows = project["Demand"].to_arrow().to_pylist()
    assert [line.split()[0] for line in lines[2:]] == [row["p"] for row in rows]
    assert lines[2].split()[-1] == str(rows[0]["Demand"])


@needs_snapshots
@pytest.mark.parametrize("target, options", [
    ("Demand.parquet", ()),
    ("demand.csv", ()),
    ("Demand.PARQUET", ("--format", "parquet")),
])
def test_export_of_one_identifier_to_a_file_name_writes_that_file(tmp_path, target, options):
    path = tmp_path / target
    result = run_velto("export", SAMPLE, "Demand", "--to", str(path), *options)
    assert result.returncode == 0, result.stderr
    assert [entry.name for entry in tmp_path.iterdir()] == [target]
    with velto.Project.open(SAMPLE) as project:
        expected = project["Demand"].to_arrow()
    table = _table(path)
    assert table.column("Demand").to_pylist() == expected.column("Demand").to_pylist()
    assert table.column("p").to_pylist() == expected.column("p").to_pylist()


@needs_snapshots
@pytest.mark.parametrize("arguments, message", [
    (("export", SAMPLE, "Demand", "Products", "--to", "{tmp}/two.parquet"),
     "is one file, for one identifier, and 2 identifiers would be written"),
    (("export", SAMPLE, "--to", "{tmp}/all.csv"), "and every identifier would be written"),
    (("export", SAMPLE, "Demand", "--to", "{tmp}/d.csv", "--format", "parquet"),
     "is a csv file, and --format says parquet"),
    (("export", SAMPLE, "Demand", "--to", "{tmp}/kept.parquet"), "kept.parquet exists"),
    (("run", SAMPLE, "PlanProduction", "Factor=2", "--export", "Production"),
     "--export needs --to"),
    (("show", SAMPLE, "Demnad"), "No identifier named Demnad"),
])
def test_exports_that_cannot_be_written_as_asked_are_refused_and_write_nothing(
        tmp_path, arguments, message):
    (tmp_path / "kept.parquet").write_bytes(b"mine")
    result = run_velto(*(argument.format(tmp=tmp_path) for argument in arguments))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith("velto: ") and message in result.stderr, result.stderr
    assert [entry.name for entry in tmp_path.iterdir()] == ["kept.parquet"]
    assert (tmp_path / "kept.parquet").read_bytes() == b"mine"


@needs_snapshots
@pytest.mark.parametrize("names, target", [(("Production", "Cost"), "out"),
                                           (("Production",), "Production.parquet")])
def test_run_with_export_writes_what_the_procedure_changed(tmp_path, names, target):
    result = run_velto("run", SAMPLE, "PlanProduction", "Factor=2", "--export", *names,
                       "--to", str(tmp_path / target))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "1"
    with velto.Project.open(SAMPLE) as project:
        assert len(project["Production"]) == 0  # the project file is left as it was
        project.run("PlanProduction", Factor=2.0)
        expected = project["Production"].to_arrow()
    written = (_exported(tmp_path / target)[1]["Production"] if target == "out"
               else tmp_path / target)
    assert written.name == "Production.parquet"
    assert pq.read_table(written).equals(expected)


def test_help_of_velto_host_says_what_it_does():
    result = subprocess.run([str(VELTO.with_name("velto-host")), "--help"], capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith("usage: velto-host [--runtime FOLDER] PROJECT SCRIPT.py")
    assert "velto.Project.attach()" in result.stdout


def test_export_of_a_procedure_is_refused_naming_it(tmp_path):
    result = run_velto("export", SAMPLE, "Demand", "ComputeTotals", "--to", str(tmp_path / "out"))
    assert (result.returncode, result.stdout) == (1, "")
    assert "ComputeTotals is a procedure, which holds no data" in result.stderr
    assert not (tmp_path / "out").exists()
