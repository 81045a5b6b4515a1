"""Identifiers as mappings and frames: keys, items, values, get and `in`; keys with ':' at some
indices; update and replace; the dense view and pivots; descriptions; and what a user meets in
a notebook (one traceback, a stale identifier named as such, completion, a clean namespace)."""

import datetime as dt
import traceback
import warnings

import pandas as pd
import pytest

import velto
from velto import _completion

D1, D2, D3 = (dt.datetime(2024, 1, day) for day in (1, 2, 3))

MODEL = {"roots": [{"name": "Plan", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake", "Pie"]},
    {"kind": "set", "name": "Regions", "index": ["r"], "elements": ["North", "South"]},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-03"},
    {"kind": "parameter", "name": "Demand", "domain": ["p", "d"],
     "data": [["Bread", "2024-01-01", 5], ["Bread", "2024-01-03", 7], ["Cake", "2024-01-02", 3]]},
    {"kind": "parameter", "name": "Flow", "domain": ["p", "r", "d"],
     "data": [["Bread", "North", "2024-01-01", 1], ["Bread", "South", "2024-01-01", 2],
              ["Cake", "North", "2024-01-02", 4]]},
    {"kind": "parameter", "name": "Capacity", "domain": ["p"], "storage": "integer",
     "default": 100, "comment": "Units a line makes in a day", "data": [["Bread", 400]]},
    {"kind": "parameter", "name": "Crates", "domain": ["p", "r"], "storage": "integer",
     "data": [["Bread", "North", 3], ["Cake", "South", 4]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["p", "r"], "range": "Products",
     "data": [["Bread", "North", "Cake"], ["Pie", "North", "Bread"]]},
    {"kind": "string_parameter", "name": "Label", "domain": ["p"],
     "data": [["Bread", "Sourdough"]]},
    {"kind": "procedure", "name": "Noop", "body": "return 0"},
]}]}


@pytest.fixture
def project_file(model_file):
    return model_file(MODEL)


@pytest.fixture
def project(runtime, project_file):
    with velto.Project.open(project_file) as opened:
        yield opened


# Keys with ':' at some indices give the stored values over those, keyed by their elements.
@pytest.mark.parametrize("name, key, expected", [
    ("Demand", ("Bread", slice(None)), {D1: 5.0, D3: 7.0}),
    ("Demand", (slice(None), "2024-01-02"), {"Cake": 3.0}),
    ("Demand", (slice(None), dt.date(2024, 1, 2)), {"Cake": 3.0}),
    ("Demand", ("Pie", slice(None)), {}),
    ("Demand", (slice(None), slice(None)), {("Bread", D1): 5.0, ("Bread", D3): 7.0,
                                            ("Cake", D2): 3.0}),
    ("Flow", ("Bread", slice(None), "2024-01-01"), {"North": 1.0, "South": 2.0}),
    ("Flow", (slice(None), "North", slice(None)), {("Bread", D1): 1.0, ("Cake", D2): 4.0}),
    ("Capacity", slice(None), {"Bread": 400}),
    ("Crates", (slice(None), "North"), {"Bread": 3}),
    ("Twin", (slice(None), "North"), {"Bread": "Cake", "Pie": "Bread"}),
    ("Label", slice(None), {"Bread": "Sourdough"}),
])
def test_keys_with_colons_give_the_values_over_the_other_indices(project, name, key, expected):
    found = project[name][key]
    assert found == expected
    # Typed as to_dict() types them (an int for integer storage).
    assert [type(value) for value in found.values()] == [type(value) for value in
                                                          expected.values()]


@pytest.mark.parametrize("key, error, match", [
    (("Rye", slice(None)), velto.UnknownElementError, "Rye"),
    ((slice(None), "2025-01-01"), velto.UnknownElementError, "2025-01-01"),
    ((slice("Bread", "Cake"), slice(None)), velto.RefusedValueError, "not the range"),
    (("Bread", slice(None), slice(None)), velto.RefusedValueError, "has 3 element"),
    ((3, slice(None)), velto.RefusedValueError, "not an element name"),
])
def test_refused_slices_name_what_is_wrong(project, key, error, match):
    with pytest.raises(error, match=match):
        project["Demand"][key]


def test_an_identifier_reads_as_a_mapping_of_its_stored_values(project):
    demand, capacity = project["Demand"], project["Capacity"]
    stored = demand.to_dict()
    assert list(demand) == list(demand.keys()) == list(stored)
    assert list(demand.values()) == list(stored.values())
    assert dict(demand.items()) == dict(demand) == stored
    assert len(demand) == len(stored) == 3
    assert ("Bread", D3) in demand and ("Pie", D1) not in demand
    assert [demand.get(key) for key in (("Bread", "2024-01-01"), ("Pie", "2024-01-01"),
                                        ("Rye", "2024-01-01"))] == [5.0, None, None]
    assert demand.get(("Pie", D1), -1.0) == -1.0
    # Where nothing is stored get() gives the given default, not the identifier's.
    assert (capacity["Cake"], capacity.get("Cake"), capacity.get("Cake", 0)) == (100, None, 0)


def test_update_changes_and_adds_and_replace_makes_the_whole_data(project):
    capacity = project.parameter("Capacity")
    capacity.update({"p": ["Cake", "Pie"], "Capacity": [50, 60]})
    assert capacity.to_dict() == {"Bread": 400, "Cake": 50, "Pie": 60}
    capacity.update({"Bread": 10})
    assert capacity.to_dict() == {"Bread": 10, "Cake": 50, "Pie": 60}
    capacity.replace(pd.DataFrame({"p": ["Cake"], "Capacity": [70]}))
    assert capacity.to_dict() == {"Cake": 70}
    capacity.replace({"units": [1], "line": ["Pie"]}, columns={"line": "p", "units": "Capacity"})
    assert capacity.to_dict() == {"Pie": 1}
    # assign keeps its meaning: it replaces unless told to update.
    capacity.assign({"Bread": 2})
    assert capacity.to_dict() == {"Bread": 2}
    capacity.assign({"Cake": 3}, update=True)
    assert capacity.to_dict() == {"Bread": 2, "Cake": 3}


def test_a_refused_update_changes_nothing_and_shows_its_message_once(project):
    capacity = project["Capacity"]
    with pytest.raises(velto.UnknownElementError) as raised:
        capacity.update({"p": ["Cake", "Rye"], "Capacity": [1, 2]}, checking=True)
    assert capacity.to_dict() == {"Bread": 400}
    shown = "".join(traceback.format_exception(raised.value))
    assert "direct cause" not in shown and "During handling" not in shown
    assert shown.count("is not in set Products") == 1
    with pytest.raises(TypeError, match="update\\(\\) of Capacity: checking is True or False"):
        capacity.update({"Cake": 1}, checking="yes")


def test_the_dense_view_holds_every_element_with_defaults(project):
    dense = project["Demand"].to_dense()
    assert list(dense.index.names) == ["p", "d"]
    assert list(dense.items()) == [
        (("Bread", D1), 5.0), (("Bread", D2), 0.0), (("Bread", D3), 7.0),
        (("Cake", D1), 0.0), (("Cake", D2), 3.0), (("Cake", D3), 0.0),
        (("Pie", D1), 0.0), (("Pie", D2), 0.0), (("Pie", D3), 0.0)]
    capacity = project["Capacity"].to_dense()
    assert capacity.to_dict() == {"Bread": 400, "Cake": 100, "Pie": 100}
    assert project["Label"].to_dense().to_dict() == {"Bread": "Sourdough", "Cake": "",
                                                     "Pie": ""}
    with pytest.raises(velto.RefusedValueError, match="has 18 values.*max_size=17"):
        project["Flow"].to_dense(max_size=17)
    assert len(project["Flow"].to_dense(max_size=18)) == 18
    series = project["Demand"].to_series()
    assert series.name == "Demand" and series.to_dict() == project["Demand"].to_dict()


def test_pivots_put_indices_down_and_across_in_the_sets_order(project):
    demand = project["Demand"].pivot()
    assert list(demand.index) == ["Bread", "Cake", "Pie"]
    assert list(demand.columns) == [D1, D2, D3]
    assert demand.loc["Bread"].tolist() == [5.0, 0.0, 7.0]
    across = project["Demand"].pivot(index="d", columns="p")
    assert list(across.columns) == ["Bread", "Cake", "Pie"] and across.loc[D2, "Cake"] == 3.0
    flow = project["Flow"].pivot(index=["p", "r"])
    assert flow.shape == (6, 3) and list(flow.index)[:2] == [("Bread", "North"),
                                                             ("Bread", "South")]
    assert flow.loc[("Bread", "South"), D1] == 2.0


@pytest.mark.parametrize("name, options, match", [
    ("Demand", {"index": "p", "columns": "p"}, "each of its indices"),
    ("Demand", {"columns": "x"}, "each of its indices"),
    ("Flow", {"index": "p", "columns": "d"}, "each of its indices"),
    ("Capacity", {}, "two or more indices"),
])
def test_refused_pivots(project, name, options, match):
    with pytest.raises(velto.RefusedValueError, match=match):
        project[name].pivot(**options)


def test_descriptions_and_frames_made_by_pandas(project):
    assert project["Capacity"].description == "Units a line makes in a day"
    assert project["Demand"].description is None
    # A frame is the identifier's table, by to_pandas(); pandas' own constructor is refused
    # rather than building rows of keys.
    for name in ("Demand", "Products"):
        with pytest.raises(TypeError, match=r"to_pandas\(\)"):
            pd.DataFrame(project[name])


def test_an_identifier_kept_from_before_a_reopening_says_to_take_it_again(runtime,
                                                                         project_file):
    first = velto.Project.open(project_file)
    demand, noop = first["Demand"], first["Noop"]
    assert noop() == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        second = velto.Project.open(project_file)
    try:
        for use in (lambda: demand["Bread", "2024-01-01"], lambda: demand.to_dict(),
                    lambda: noop()):
            with pytest.raises(velto.ProjectClosedError, match="opened again.*take (Demand|Noop) "
                               "again from the re-opened project"):
                use()
        with pytest.raises(velto.ProjectClosedError, match="opened again since; use the "
                           "re-opened project"):
            first.api
        assert second["Demand"]["Bread", "2024-01-01"] == 5.0
    finally:
        second.close()
    with pytest.raises(velto.ProjectClosedError, match="^The project is closed$"):
        demand["Bread", "2024-01-01"]


def test_a_project_path_may_start_at_the_home_folder(runtime, project_file, monkeypatch):
    monkeypatch.setenv("HOME", str(project_file.parent))
    with velto.Project.open("~/plan.json") as project:
        assert project.path == project_file.resolve()


# What the completion matcher offers for the text before the cursor.
@pytest.mark.parametrize("text, expected", [
    ('project.parameter("', ["Capacity", "Crates", "Demand", "Flow"]),
    ("project.parameter('De", ["Demand"]),
    ('project.set("', ["Days", "Products", "Regions", "d", "p", "r"]),
    ('project.string_parameter("L', ["Label"]),
    ('project.element_parameter("', ["Twin"]),
    ('project.run("', ["Noop"]),
    ('project.procedure( "N', ["Noop"]),
    ('x = demand["Bread", "2024-01-0', ["2024-01-01", "2024-01-02", "2024-01-03"]),
    ('flow["Bread", "', ["North", "South"]),
    ("flow['Bread', 'North', '2024-01-02", ["2024-01-02"]),
    ('flow[:, "N', ["North"]),
    ('flow["a,b", "N', ["North"]),
    ('flow["Bread", "North", "2024-01-01", "', []),
    ('demand["Br', []),  # the first position is IPython's own key completion
    ('missing.parameter("', []),
    ('demand.parameter("', []),
])
def test_completion_offers_names_at_every_position(project, text, expected):
    namespace = {"project": project, "demand": project["Demand"], "flow": project["Flow"]}
    assert _completion.candidates(text, namespace) == expected


def test_the_velto_namespace_is_its_public_names():
    assert set(dir(velto)) == set(velto.__all__)
    assert {"annotations", "importlib", "identifiers", "project"}.isdisjoint(dir(velto))
    assert all(hasattr(velto, name) for name in velto.__all__)
