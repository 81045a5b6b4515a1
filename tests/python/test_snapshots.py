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
    (folder / "0001-Note.csv").unlink()
    with pytest.raises(FileNotFoundError, match="0001-Note.csv is missing"):
        velto.Snapshot.read(folder)
    assert pa.table({"Title": ["Snap"]}).equals(project.snapshot(["Title"])["Title"])
