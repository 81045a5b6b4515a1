"""Properties over random small projects and data: add_values then get_values, and a table
written then read, give back the same data; a refused write changes nothing."""

import json
import tempfile
from pathlib import Path

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import veltopy
from conftest import RUNTIME_DIR, Project

# Any character but the null (refused by name) and lone surrogates (not UTF-8).
TEXT = st.characters(blacklist_categories=("Cs",), blacklist_characters="\0")
NAMES = st.lists(st.text(TEXT, min_size=1, max_size=6), min_size=1, max_size=6, unique=True)
VALUES = {
    "double": st.floats(allow_nan=False, allow_infinity=False).filter(bool),
    "integer": st.integers(-2**31, 2**31 - 1).filter(bool),
    "string": st.text(TEXT, min_size=1, max_size=12),
}
VALUES_EXAMPLE = {"double": 1.5, "integer": 3, "string": "x"}
SETTINGS = settings(max_examples=30, deadline=None,
                    suppress_health_check=[HealthCheck.too_slow])


@st.composite
def projects(draw, min_values=0):
    """A set of random element names, a parameter of a random kind over one or two indices of
    it, and data at random tuples of those elements."""
    names = draw(NAMES)
    kind = draw(st.sampled_from(sorted(VALUES)))
    dimension = draw(st.integers(1, 2))
    tuples = st.tuples(*[st.sampled_from(names)] * dimension)
    data = draw(st.dictionaries(tuples, VALUES[kind], min_size=min_values, max_size=8))
    data = {key if dimension > 1 else key[0]: value for key, value in data.items()}
    return names, kind, dimension, data


class Opened:
    """A project file for the drawn model and a connection to it, both gone on exit."""

    def __init__(self, names, kind, dimension, rows=()):
        parameter = {"name": "P", "domain": ["i", "j"][:dimension], "data": list(rows)}
        if kind == "string":
            parameter["kind"] = "string_parameter"
        else:
            parameter.update(kind="parameter", storage=kind)
        self.model = {"roots": [{"name": "Root", "nodes": [
            {"kind": "set", "name": "S", "index": ["i", "j"], "elements": names}, parameter]}]}

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory()
        path = Path(self.folder.name) / "project.json"
        path.write_text(json.dumps(self.model), encoding="utf-8")
        self.api = veltopy.VeltoAPI(RUNTIME_DIR, f'"{path}"', Project(), False)
        self.api.walk_model(0)
        return self.api

    def __exit__(self, *_):
        self.api.close()
        self.folder.cleanup()


def stored(kind, data):
    """The data as get_values gives it back: numbers as floats."""
    return {key: (value if kind == "string" else float(value)) for key, value in data.items()}


ARROW_TYPES = {"double": pa.float64(), "integer": pa.int64(), "string": pa.string()}


def table_of(kind, dimension, data):
    keys = [key if dimension > 1 else (key,) for key in data]
    columns = {name: pa.array([key[position] for key in keys], pa.string())
               for position, name in enumerate(["i", "j"][:dimension])}
    columns["P"] = pa.array(list(data.values()), ARROW_TYPES[kind])
    return pa.table(columns)


@pytest.mark.parametrize("kind", sorted(VALUES))
@pytest.mark.parametrize("update", [False, True])
def test_an_empty_dict_empties_any_identifier_or_with_update_changes_nothing(kind, update):
    with Opened(["a"], kind, 1, [["a", VALUES_EXAMPLE[kind]]]) as api:
        before = api.get_values("P")
        for data in ({}, {"a": None}):
            api.add_values("P", data, {"update": update})
            assert api.get_values("P") == (before if update else {})


@SETTINGS
@given(projects(min_values=1))
def test_values_written_as_a_dict_read_back_the_same(project):
    names, kind, dimension, data = project
    with Opened(names, kind, dimension) as api:
        api.add_values("P", data, {})
        assert api.get_values("P") == stored(kind, data)


@SETTINGS
@given(projects())
def test_a_table_written_reads_back_the_same(project):
    names, kind, dimension, data = project
    with Opened(names, kind, dimension) as api:
        api.add_values_dataframe_arrow("P", table_of(kind, dimension, data), {})
        read = api.get_values_dataframe_arrow("P", []).to_pydict()
        rows = zip(*read.values()) if read else []
        expected = table_of(kind, dimension, data).to_pydict()
        assert sorted(map(repr, rows)) == sorted(map(repr, zip(*expected.values())))


@SETTINGS
@given(projects(), st.booleans(), st.text(TEXT, min_size=1, max_size=6))
def test_a_refused_write_changes_nothing(project, update, stranger):
    names, kind, dimension, data = project
    assume(stranger not in names)
    rows = [[*(key if dimension > 1 else (key,)), value] for key, value in data.items()]
    with Opened(names, kind, dimension, rows) as api:
        before = api.get_values("P")
        # A name the set lacks, with checking on, anywhere in a batch of good values.
        bad_key = (stranger,) * dimension if dimension > 1 else stranger
        refused = dict(data)
        refused[bad_key] = next(iter(data.values()), VALUES_EXAMPLE[kind])
        try:
            api.add_values("P", refused, {"checking": True, "update": update})
        except RuntimeError as error:
            assert stranger in str(error)
        else:
            raise AssertionError("a name the set lacks was accepted with checking on")
        assert api.get_values("P") == before
        assert api.get_set_values("S") == names

