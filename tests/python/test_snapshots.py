"""Snapshots: taking, restoring only what moved, all-or-nothing restores, and the folder of
Parquet or CSV files."""

import json

import pyarrow as pa
import pytest

import velto

# Every kind of identifier, a chain of subsets, a subset in an order of its own, a name beyond
# ASCII and texts that CSV must quote.
MODEL = {"roots": [{"name": "Snap", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": ["Oslo", "Rome", "Lima"]},
    {"kind": "set", "name": "Coast", "subset_of": "Cities", "index": ["k"],
     "elements": ["Lima", "Oslo"]},
    {"kind": "set", "name": "Port", "subset_of": "Coast", "index": ["q"], "elements": ["Oslo"]},
    {"kind": "index", "name": "c2", "range": "Cities"},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-05"},
    {"kind": "parameter", "name": "Flow", "domain": ["c", "d"],
     "data": [["Oslo", "2024-01-02", 1.25], ["Lima", "2024-01-05", -3e-7]]},
    {"kind": "parameter", "name": "Distance", "domain": ["c", "c2"],
     "data": [["Oslo", "Rome", 2000]]},
    {"kind": "parameter", "name": "Count", "domain": ["k"], "storage": "integer",
     "default": 5, "data": [["Lima", 0], ["Oslo", 9]]},
    {"kind": "parameter", "name": "Open", "domain": ["q"], "storage": "binary",
     "data": [["Oslo", 1]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["c"], "range": "Cities",
     "data": [["Oslo", "Rome"]]},
    {"kind": "string_parameter", "name": "Note", "domain": ["c"],
     "data": [["Oslo", "fjord, \"deep\"\r\nline two"], ["Rome", " ünïcode "]]},
    {"kind": "string_parameter", "name": "Title", "data": "Snap"},
    {"kind": "parameter", "name": "Größe", "data": 2.5},
    {"kind": "variable", "name": "Total"},
    {"kind": "parameter", "name": "Later", "domain": ["c"]},
]}]}


@pytest.fixture
def project(runtime, open_project, tmp_path):
    path = tmp_path / "snap.json"
    path.write_text(json.dumps(MODEL), encoding="utf-8")
    with open_project(path) as opened:
        yield opened


def state(project):
    """Every set in its order and every identifier's table."""
    return {name: project[name].elements if name in project.sets()
            else project[name].to_arrow() for name in project.identifiers()
            if project[name].kind != "index"}


def assert_state(project, expected):
    for name, value in state(project).items():
        if isinstance(value, list):
            assert value == expected[name], name
        else:
            assert value.equals(expected[name]), (name, value, expected[name])


def change_everything(project):
    project["Open"]["Oslo"] = 0
    project["Count"].assign({})
    project["Cities"].replace(["Lima", "Oslo", "Quito"])   # Rome leaves, Quito joins
    project["Coast"].replace(["Oslo", "Quito", "Lima"])    # Port loses Oslo
    project["Flow"]["Lima", "2024-01-01"] = 7.0
    project["Twin"]["Lima"] = "Quito"
    project["Note"]["Oslo"] = "changed"
    project["Title"].value = ""
    project["Größe"].value = 0.0
    project["Total"].value = 12.0
    project["Later"]["Oslo"] = 3.0   # empty in the snapshot


def test_snapshot_round_trips_every_kind(project, tmp_path):
    original = state(project)
    snapshot = project.snapshot()
    assert "c2" not in snapshot and snapshot.elements("Coast") == ["Lima", "Oslo"]
    assert snapshot.names.index("Cities") < snapshot.names.index("Coast") < \
        snapshot.names.index("Port")
    folders = {fmt: snapshot.write(tmp_path / fmt, format=fmt) for fmt in ("parquet", "csv")}

    change_everything(project)
    project.restore(snapshot)
    assert_state(project, original)

    # Read back from files (no versions known for this project: everything is written), each
    # table exactly as taken.
    for fmt, folder in folders.items():
        change_everything(project)
        loaded = velto.Snapshot.read(folder)
        assert loaded.names == snapshot.names and loaded.versions == snapshot.versions
        for name in snapshot:
            assert loaded[name].equals(snapshot[name]), (fmt, name)
        project.restore(loaded)
        assert_state(project, original)
    assert velto.Snapshot.from_parquet(folders["parquet"]).names == snapshot.names
    with pytest.raises(ValueError, match="written as csv"):
        velto.Snapshot.from_parquet(folders["csv"])


@pytest.mark.in_process
def test_restore_writes_only_what_moved(project, runtime):
    snapshot = project.snapshot()
    api = project.api
    project["Flow"]["Oslo", "2024-01-03"] = 2.0
    versions = {name: api.data_version(name) for name in snapshot}
    runtime.reset()
    project.restore(snapshot)
    moved = [name for name in snapshot if api.data_version(name) != versions[name]]
    # Flow gained a value: its values are erased, then the snapshot's written.
    assert moved == ["Flow"] and runtime.calls("ValueAssignMulti") == 2
    # Restored again at once, nothing is written; a rewritten superset moves its subsets.
    versions = {name: api.data_version(name) for name in snapshot}
    project.restore(snapshot)
    assert versions == {name: api.data_version(name) for name in snapshot}
    project["Cities"].replace(["Rome", "Lima"])
    project.restore(snapshot)
    assert project["Port"].elements == ["Oslo"] and project["Coast"].elements == ["Lima", "Oslo"]
    assert project["Flow"]["Oslo", "2024-01-02"] == 1.25


def test_snapshot_of_some_names(project):
    snapshot = project.snapshot(["Flow", "Coast"])
    assert snapshot.names == ("Coast", "Flow") and snapshot["Flow"].num_rows == 2
    assert project.snapshot("Title")["Title"].column(0).to_pylist() == ["Snap"]
    for names, error in ((["c2"], velto.RefusedValueError), (["Nope"], KeyError),
                         (["Flow", "Flow"], velto.RefusedValueError)):
        with pytest.raises(error):
            project.snapshot(names)
    with pytest.raises(velto.RefusedValueError, match="not a set"):
        snapshot.elements("Flow")


def test_a_restore_refused_before_writing_changes_nothing(project, tmp_path):
    other = tmp_path / "other.json"
    other_model = json.loads(json.dumps(MODEL))
    other_model["roots"][0]["nodes"][5]["kind"] = "variable"   # Flow
    other.write_text(json.dumps(other_model), encoding="utf-8")
    path = project.path
    project.close()
    with velto.Project.open(other) as second:
        foreign = second.snapshot(["Flow", "Total"])
    with velto.Project.open(path) as project:
        change_everything(project)
        changed = state(project)
        with pytest.raises(velto.RefusedValueError, match="Flow is a variable"):
            project.restore(foreign)
        assert_state(project, changed)


def change_order_and_values(project):
    project["Cities"].replace(["Rome", "Lima", "Oslo", "Quito"])
    project["Coast"].replace(["Oslo", "Quito", "Lima"])
    project["Flow"]["Lima", "2024-01-01"] = 7.0
    project["Count"].assign({})
    project["Note"]["Oslo"] = "changed"


@pytest.mark.in_process
@pytest.mark.parametrize("change", [
    change_order_and_values,
    change_everything,
])
def test_a_restore_refused_part_way_is_put_back_whole(project, runtime, tmp_path, change):
    """The runtime refuses the first, second, ... table write of the restore, after the sets
    have been rewritten."""
    path = project.path
    files = project.snapshot().write(tmp_path / "files")
    project.close()
    for position in range(6):
        with velto.Project.open(path) as project:
            change(project)
            changed = state(project)
            runtime.inject("ValueAssignMulti", 902, "disk on fire", after=position)
            with pytest.raises(velto.VeltoError, match="disk on fire"):
                project.restore(velto.Snapshot.read(files))
            assert_state(project, changed)
            runtime.reset()


def test_snapshot_folder_errors(project, tmp_path):
    snapshot = project.snapshot(["Note"])
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "keep.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="not an empty folder"):
        snapshot.write(tmp_path / "full")
    with pytest.raises(ValueError, match="'parquet' or 'csv'"):
        snapshot.write(tmp_path / "x", format="json")
    with pytest.raises(FileNotFoundError, match="manifest.json is missing"):
        velto.Snapshot.read(tmp_path / "full")
    folder = snapshot.write(tmp_path / "good", format="csv")
    (folder / "Note.csv").unlink()
    with pytest.raises(FileNotFoundError, match="Note.csv' its manifest names is missing"):
        velto.Snapshot.read(folder)
    assert pa.table({"Title": ["Snap"]}).equals(project.snapshot(["Title"])["Title"])


def tamper(folder, change):
    """Rewrites the manifest's first identifier line with change(line, folder)."""
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    change(manifest["identifiers"][0], folder)
    (folder / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")


def outside(line, folder):
    (folder.parent / "secret.csv").write_text("Note\nSECRET\n", encoding="utf-8")
    line["file"] = "../secret.csv"


def absolute(line, folder):
    (folder.parent / "secret.csv").write_text("Note\nSECRET\n", encoding="utf-8")
    line["file"] = str(folder.parent / "secret.csv")


def linked(line, folder):
    (folder.parent / "secret.csv").write_text("Note\nSECRET\n", encoding="utf-8")
    (folder / "link.csv").symlink_to(folder.parent / "secret.csv")
    line["file"] = "link.csv"


def not_its_table(line, folder):
    (folder / line["file"]).write_text("Other\nSECRET\n", encoding="utf-8")


def unreadable_cell(line, folder):
    line["columns"][-1]["type"] = "double"
    (folder / line["file"]).write_text("c,Note\nOslo,SECRET\n", encoding="utf-8")


def null_element(line, folder):
    import pyarrow.parquet as pq

    pq.write_table(pa.table({"Cities": ["Oslo", None, "Lima"]}), folder / line["file"])


@pytest.mark.parametrize("change, problem", [
    (outside, "the file '../secret.csv' its manifest names is not a plain file name"),
    (absolute, "is not a plain file name inside the snapshot's folder"),
    (linked, "the file 'link.csv' its manifest names is a link"),
    (lambda line, _: line.pop("file"), "'file' is missing"),
    (lambda line, _: line.update(file=7), "'file' is missing or not a str"),
    (lambda line, _: line.update(file=None), "'file' is missing or not a str"),
    (lambda line, _: line.update(rows="3"), "'rows' is missing or not a int"),
    (lambda line, _: line.update(columns=[{"name": "Note"}]), "'columns' is not a list"),
    (lambda line, _: line.update(columns=[{"name": "Note", "type": "nope"}]),
     "'columns' is not a list"),
    (lambda line, _: line.update(rows=9), "holds 2 rows, and its manifest says 9"),
    (not_its_table, "does not hold the columns c, Note"),
    (unreadable_cell, "cannot be read as csv with the columns"),
])
def test_a_tampered_snapshot_is_refused_naming_folder_file_and_fault(project, tmp_path,
                                                                     change, problem):
    folder = project.snapshot(["Note"]).write(tmp_path / "snap", format="csv")
    tamper(folder, change)
    with pytest.raises(velto.RefusedValueError) as refused:
        velto.Snapshot.read(folder)
    text = str(refused.value)
    assert str(folder) in text and problem in text and "SECRET" not in text
    chained = (refused.value.__cause__, refused.value.__context__)
    assert not any("SECRET" in str(error) for error in chained)


def test_a_set_file_with_an_empty_element_is_refused(project, tmp_path):
    folder = project.snapshot(["Cities"]).write(tmp_path / "snap")
    tamper(folder, null_element)
    with pytest.raises(velto.RefusedValueError, match="has an empty element name"):
        velto.Snapshot.read(folder)


@pytest.mark.parametrize("manifest, problem", [
    ("[]", "is not a snapshot manifest"),
    ('{"format": "velto-snapshot", "version": 1, "data_format": "parquet", '
     '"identifiers": [{"name": "Note"}, {"name": "Note"}]}', "'kind' is missing"),
    ('{"format": "velto-snapshot", "version": 1, "data_format": "xml", "identifiers": []}',
     "data format 'xml'"),
    ('{"format": "velto-snapshot", "version": 2, "data_format": "csv", "identifiers": []}',
     "has version 2"),
    ("\\xff", "is not JSON text"),
])
def test_a_manifest_that_is_no_manifest_is_refused(tmp_path, manifest, problem):
    (tmp_path / "manifest.json").write_text(manifest, encoding="latin-1")
    with pytest.raises(velto.RefusedValueError, match=problem):
        velto.Snapshot.read(tmp_path)


def test_a_name_or_file_given_twice_is_refused(project, tmp_path):
    folder = project.snapshot(["Note", "Title"]).write(tmp_path / "snap")
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    manifest["identifiers"][1]["file"] = manifest["identifiers"][0]["file"]
    (folder / "manifest.json").write_text(json.dumps(manifest), encoding="utf-8")
    with pytest.raises(velto.RefusedValueError, match="names the file .* twice"):
        velto.Snapshot.read(folder)


@pytest.mark.parametrize("data_format", ["parquet", "csv"])
def test_a_snapshot_of_dictionary_encoded_reads_reads_back(project, tmp_path, data_format):
    project.api.categorical_reads = True
    snapshot = project.snapshot()
    assert pa.types.is_dictionary(snapshot["Flow"].schema.field(0).type)
    loaded = velto.Snapshot.read(snapshot.write(tmp_path / data_format, format=data_format))
    for name in snapshot:
        assert loaded[name].equals(snapshot[name]), name
    original = state(project)
    change_everything(project)
    project.restore(loaded)
    assert_state(project, original)


def test_files_are_named_after_their_identifiers_in_the_manifest_order(project, tmp_path):
    snapshot = project.snapshot()
    folder = snapshot.write(tmp_path / "files")
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    assert [record["name"] for record in manifest["identifiers"]] == list(snapshot.names)
    # The one name of the model that is not plain ASCII is percent-encoded.
    files = [f"{ {'Größe': 'Gr%C3%B6%C3%9Fe'}.get(name, name) }.parquet"
             for name in snapshot.names]
    assert [record["file"] for record in manifest["identifiers"]] == files
    assert sorted(path.name for path in folder.iterdir()) == sorted(files + ["manifest.json"])


@pytest.mark.parametrize("names, files", [
    # Plain names are the file names; a name ending another's is no clash (TotalDemand).
    (["Demand", "TotalDemand", "Sales_2024", "a-b"],
     ["Demand", "TotalDemand", "Sales_2024", "a-b"]),
    # Separators, dots, blanks and other characters are percent-encoded as UTF-8.
    (["a/b", "..", "x y", "Ü", "a~2"], ["a%2Fb", "%2E%2E", "x%20y", "%C3%9C", "a%7E2"]),
    # Names that differ only in case, or not after the cut to 80, keep apart in order.
    (["Demand", "demand", "DEMAND"], ["Demand", "demand~2", "DEMAND~3"]),
    (["x" * 90, "x" * 95], ["x" * 80, "x" * 80 + "~2"]),
])
def test_file_names_are_safe_and_never_clash(names, files):
    from velto.snapshot import _file_names

    assert _file_names(names, "csv") == {name: f"{file}.csv" for name, file in zip(names, files)}
