"""The project layer `velto`: opening and closing, identifiers by name, single values by element
names, sets, procedures and the exception hierarchy."""

import datetime as dt
import json
import pydoc
import warnings
import threading

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import velto
import veltopy
import veltopy_reference
from conftest import SMALL_MODEL
from test_fault_sweep import ENTRY_POINTS

CALENDAR_MODEL = {"roots": [{"name": "Plan", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"], "elements": ["Bread", "Cake"]},
    {"kind": "set", "name": "Sweet", "subset_of": "Products", "index": ["s"],
     "elements": ["Cake"]},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-03"},
    {"kind": "parameter", "name": "Demand", "domain": ["p", "d"],
     "data": [["Bread", "2024-01-02", 95]]},
    {"kind": "parameter", "name": "Capacity", "domain": ["p"], "storage": "integer",
     "default": 100, "data": [["Bread", 400]]},
    {"kind": "parameter", "name": "Open", "domain": ["p"], "storage": "binary",
     "data": [["Bread", 1]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["p"], "range": "Products",
     "data": [["Bread", "Cake"]]},
    {"kind": "string_parameter", "name": "Label", "domain": ["p"],
     "data": [["Bread", "Sourdough"]]},
    {"kind": "variable", "name": "Total"},
    {"kind": "procedure", "name": "Sum",
     "arguments": [{"name": "Scale", "storage": "double"},
                   {"name": "Rounds", "storage": "integer", "optional": True},
                   {"name": "Bonus", "storage": "double", "optional": True}],
     "body": "Total := Scale * sum(p, sum(d, Demand(p, d))) + Bonus\nreturn Rounds"},
    {"kind": "procedure", "name": "Refuse",
     "arguments": [{"name": "Reason", "storage": "string", "optional": True}],
     "body": "fail Reason"},
]}]}


@pytest.fixture
def project_file(model_file):
    return model_file(CALENDAR_MODEL)


@pytest.fixture
def project(runtime, open_project, project_file):
    with open_project(project_file) as opened:
        yield opened


def test_open_close_and_one_project_per_process(runtime, project_file, tmp_path):
    with velto.Project.open(project_file) as project:
        assert not project.closed and not project.lead
        assert project.path == project_file.resolve()
        demand = project["Demand"]
        with pytest.raises(velto.ProjectError, match="already open"):
            velto.Project.attach()
    assert project.closed
    with pytest.raises(velto.ProjectClosedError):
        demand["Bread", "2024-01-02"]
    project.close()  # idempotent
    # Closed, so the next one opens; dropping an open project without close frees it too.
    dropped = velto.Project.open(project_file)
    dropped["Demand"]["Bread", "2024-01-02"]
    del dropped
    velto.Project.open(project_file).close()


# What opening does while a project is open: the same file again (a notebook cell run again,
# also by another spelling of its path), or another file, for each value of replace.
@pytest.mark.parametrize("second, replace, outcome", [
    ("same", None, "reopened"),
    ("same by a relative path", None, "reopened"),
    ("same", True, "replaced"),
    ("same", False, "refused"),
    ("other", None, "refused"),
    ("other", True, "replaced"),
    ("other", False, "refused"),
])
def test_opening_while_a_project_is_open(runtime, project_file, tmp_path, monkeypatch, second,
                                         replace, outcome):
    other = tmp_path / "other.json"
    other.write_text(project_file.read_text(encoding="utf-8"), encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    path = {"same": project_file, "same by a relative path": "./plan.json", "other": other}
    first = velto.Project.open(project_file)
    demand = first["Demand"]
    demand["Bread", "2024-01-01"] = 5.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if outcome == "refused":
            with pytest.raises(velto.ProjectError, match="already open in this process: .*plan"):
                velto.Project.open(path[second], replace=replace)
        else:
            second_project = velto.Project.open(path[second], replace=replace)
    warned = [str(w.message) for w in caught if w.category is UserWarning]
    try:
        if outcome == "refused":
            # The open project is untouched and still the one in use.
            assert not first.closed and demand["Bread", "2024-01-01"] == 5.0
            assert warned == []
            return
        assert first.closed and not second_project.closed
        assert warned == ([f"Closing the project {project_file.resolve()} to open it again"]
                          if outcome == "reopened" else [])
        with pytest.raises(velto.ProjectClosedError):
            demand["Bread", "2024-01-01"]
        # Opened anew from its file: what the closed project wrote is gone.
        assert second_project["Demand"]["Bread", "2024-01-01"] == 0.0
        second_project.close()
    finally:
        first.close()


def test_a_project_is_made_by_open_or_attach_only(runtime):
    with pytest.raises(TypeError, match=r"Project.open\(path\) or velto.Project.attach\(\)"):
        velto.Project("plan.json")
    text = pydoc.render_doc(velto.Project, renderer=pydoc.plaintext)
    # The class's own description comes first, no constructor signature before it.
    assert text.splitlines()[2].strip() == "class Project(builtins.object)"
    assert "An open Velto project" in text.splitlines()[3]


@pytest.mark.parametrize("write, runtime_dir, match", [
    (None, None, "No project file"),
    ("{not json", None, "error code 102"),
    (json.dumps(CALENDAR_MODEL), "", "Runtime folder is empty"),
])
def test_open_refusals_raise_project_error(runtime, tmp_path, write, runtime_dir, match):
    path = tmp_path / "p.json"
    if write is not None:
        path.write_text(write, encoding="utf-8")
    with pytest.raises(velto.ProjectError, match=match):
        velto.Project.open(path, runtime=runtime_dir)
    assert velto.Project._open_project() is None


@pytest.mark.in_process
def test_project_is_the_connections_project_object(project):
    import veltopy

    assert veltopy.VeltoAPI.get_current_velto_api() is project


@pytest.mark.parametrize("name, kind, index_names, storage, range_, is_calendar", [
    ("Products", "set", (), None, None, False),
    ("Sweet", "set", (), None, "Products", False),
    ("Days", "calendar", (), None, None, True),
    ("d", "index", (), None, "Days", True),
    ("Demand", "parameter", ("p", "d"), "double", None, False),
    ("Capacity", "parameter", ("p",), "integer", None, False),
    ("Open", "parameter", ("p",), "binary", None, False),
    ("Twin", "element_parameter", ("p",), "element", "Products", False),
    ("Label", "string_parameter", ("p",), "string", None, False),
    ("Total", "variable", (), "double", None, False),
])
def test_identifiers_describe_themselves(project, name, kind, index_names, storage, range_,
                                         is_calendar):
    identifier = project[name]
    assert (identifier.kind, identifier.index_names, identifier.storage, identifier.range,
            identifier.is_calendar) == (kind, index_names, storage, range_, is_calendar)


def test_listing_and_unknown_names(project):
    assert project.sets() == ["Days", "Products", "Sweet"]
    assert project.procedures() == ["Refuse", "Sum"]
    assert "Demand" in project.identifiers() and "Plan" not in project.identifiers()
    assert "Sum" in project and "Plan" not in project
    with pytest.raises(velto.UnknownIdentifierError, match="Demnad.*did you mean Demand") as e:
        project["Demnad"]
    assert isinstance(e.value, KeyError)
    with pytest.raises(velto.UnknownIdentifierError, match="section or a root"):
        project["Plan"]


@pytest.mark.parametrize("name, key, stored, written", [
    ("Demand", ("Bread", "2024-01-02"), 95.0, 7.5),
    ("Demand", ("Bread", dt.datetime(2024, 1, 2)), 95.0, 8),
    ("Demand", ("Cake", dt.date(2024, 1, 3)), 0.0, 1.25),
    ("Capacity", "Bread", 400, 12),
    ("Capacity", "Cake", 100, 3.0),  # the declared default where nothing is stored
    ("Open", "Cake", 0, 1),
    ("Twin", "Bread", "Cake", "Bread"),
    ("Twin", "Cake", None, "Cake"),
    ("Label", "Bread", "Sourdough", "Rye \u00e9"),
    ("Total", (), 0.0, 3.5),
])
def test_single_values_by_element_names(project, name, key, stored, written):
    identifier = project[name]
    assert identifier[key] == stored
    identifier[key] = written
    assert identifier[key] == written
    assert type(identifier[key]) is type(stored if stored is not None else written)


def test_single_value_writes_keep_the_other_values(project):
    capacity = project["Capacity"]
    capacity["Cake"] = 5
    assert (capacity["Bread"], capacity["Cake"]) == (400, 5)
    project["Total"].value = 2.0
    assert project["Total"].value == 2.0


@pytest.mark.parametrize("name, key, value, error, match", [
    ("Demand", ("Pie", "2024-01-01"), 1.0, velto.UnknownElementError, "'Pie'.*index p"),
    ("Demand", ("Bread", "2024-02-01"), 1.0, velto.UnknownElementError, "2024-02-01.*index d"),
    ("Demand", ("Bread", dt.date(2023, 1, 1)), 1.0, velto.UnknownElementError, "Days"),
    ("Demand", "Bread", 1.0, velto.RefusedValueError, "1 element.*Demand has 2"),
    ("Demand", ("Bread", 3), 1.0, velto.RefusedValueError, "3 for index d"),
    ("Capacity", "Bread", 2.5, velto.RefusedValueError, "2.5 for Capacity is not a whole number"),
    ("Capacity", "Bread", "ten", velto.RefusedValueError, "integer"),
    ("Capacity", "Bread", 2**40, velto.RefusedValueError, "1099511627776"),
    ("Demand", ("Bread", "2024-01-02"), float("nan"), velto.RefusedValueError, "nan"),
    ("Total", (), float("inf"), velto.RefusedValueError, "inf for Total is not a finite number"),
    ("Open", "Bread", 2, velto.RefusedValueError, "Open"),
    ("Twin", "Bread", "Pie", velto.UnknownElementError, "'Pie'.*range Products"),
    ("Label", "Bread", 3, velto.RefusedValueError, "string"),
    ("Total", ("x",), 1.0, velto.RefusedValueError, "a scalar"),
])
def test_refused_single_values_change_nothing(project, name, key, value, error, match):
    identifier = project[name]
    before = {k: identifier[k] for k in (("Bread", "2024-01-02"),)} if name == "Demand" else \
        identifier[()] if name == "Total" else identifier["Bread"]
    with pytest.raises(error, match=match):
        identifier[key] = value
    after = {k: identifier[k] for k in (("Bread", "2024-01-02"),)} if name == "Demand" else \
        identifier[()] if name == "Total" else identifier["Bread"]
    assert after == before


class GeneralRoad:
    """Stands in for an identifier's accessor of the module and answers nothing, so that every
    single value takes the general road (element numbers from Python, get_value, add_value);
    numbers still go by the module's rule, as on the general road."""

    def __init__(self, accessor):
        self.number = accessor.number

    def get(self, key):
        return NotImplemented

    def set(self, key, value):
        return NotImplemented


def single_value_outcome(identifier, key, value):
    """What reading, then writing, one value gives, and the data afterwards."""
    outcome = []
    for access in (lambda: identifier[key], lambda: identifier.__setitem__(key, value)):
        try:
            outcome.append(access())
        except Exception as error:
            outcome.append((type(error), str(error)))
    return outcome, identifier.to_dict()


@pytest.mark.parametrize("name, key, value", [
    ("Demand", ("Bread", "2024-01-02"), 7.5),
    ("Demand", ("Cake", "2024-01-03"), 2),
    ("Demand", ("Bread", dt.date(2024, 1, 2)), 8.0),
    ("Demand", ("Pie", "2024-01-01"), 1.0),
    ("Demand", ("Bread", "2024-02-01"), 1.0),
    ("Demand", ["Bread", "2024-01-02"], 1.0),
    ("Demand", "Bread", 1.0),
    ("Demand", ("Bread", "2024-01-02"), float("nan")),
    ("Demand", ("Bread", "2024-01-02"), 2**1100),
    ("Demand", ("Bread", "2024-01-02"), True),
    ("Demand", ("Bread", "2024-01-02"), np.float32(1.5)),
    ("Capacity", "Cake", 3.0),
    ("Capacity", "Bread", 2.5),
    ("Capacity", "Bread", 2**31),
    ("Capacity", "Bread", "ten"),
    ("Open", "Cake", 1),
    ("Twin", "Cake", "Bread"),
    ("Twin", "Bread", "Pie"),
    ("Twin", "Bread", None),
    ("Label", "Bread", "Rye \u00e9"),
    ("Label", "Bread", "a\0b"),
    ("Label", "Bread", 3),
    ("Label", "Br\0ead", "x"),
    ("Total", (), 3.5),
    ("Total", ("x",), 1.0),
])
def test_the_accessor_answers_as_the_general_road(runtime, project_file, name, key, value):
    outcomes = []
    for general in (False, True):
        with velto.Project.open(project_file) as project:
            identifier = project[name]
            if general:
                identifier.__dict__["_accessor"] = GeneralRoad(identifier._accessor)
            outcomes.append(single_value_outcome(identifier, key, value))
    assert outcomes[0] == outcomes[1]


@pytest.mark.in_process
def test_a_steady_single_value_costs_a_version_check_per_set_and_the_value_call(project,
                                                                               runtime):
    demand, twin = project["Demand"], project["Twin"]
    demand["Cake", "2024-01-01"] = 1.0
    twin["Cake"] = "Bread"
    for access, calls in [
            (lambda: demand["Cake", "2024-01-01"], {"IdentifierDataVersion": 2,
                                                    "ValueRetrieve": 1}),
            (lambda: demand.__setitem__(("Cake", "2024-01-01"), 2.0),
             {"IdentifierDataVersion": 2, "ValueAssign": 1}),
            (lambda: twin["Cake"], {"IdentifierDataVersion": 1, "ValueRetrieve": 1}),
    ]:
        access()
        runtime.reset()
        access()
        assert runtime_calls() == sum(calls.values())
        assert all(runtime.calls(operation) == count for operation, count in calls.items())


def test_the_accessor_notices_what_other_roads_change(project):
    demand, twin, api = project["Demand"], project["Twin"], project.api
    demand["Cake", "2024-01-01"] = 1.0
    assert twin["Bread"] == "Cake"
    # A value written and a set changed through the module, between two accesses.
    cake = api.get_setelement_number("Products", "Cake")
    day = api.get_setelement_number("Days", "2024-01-01")
    api.add_value("Demand", veltopy.int_vector([cake, day]), 4.0, {"update": True})
    assert demand["Cake", "2024-01-01"] == 4.0
    api.add_set_values("Products", ["Bread"])
    with pytest.raises(velto.UnknownElementError, match="'Cake'.*index p"):
        demand["Cake", "2024-01-01"]
    with pytest.raises(velto.UnknownElementError, match="'Cake'.*range Products"):
        twin["Bread"] = "Cake"
    api.add_set_values("Products", ["Bread", "Cake"])
    assert demand["Cake", "2024-01-01"] == 4.0  # its value comes back with the element
    # A journal scope puts single values back too.
    api.journal_begin()
    demand["Cake", "2024-01-01"] = 9.0
    twin["Cake"] = "Cake"
    api.journal_rollback()
    assert (demand["Cake", "2024-01-01"], twin["Cake"]) == (4.0, None)
    project.close()
    for access in (lambda: demand["Cake", "2024-01-01"],
                   lambda: demand.__setitem__(("Cake", "2024-01-01"), 1.0)):
        with pytest.raises(velto.ProjectClosedError, match="The project is closed"):
            access()


def test_sets_by_element_names(project):
    products, sweet = project["Products"], project["Sweet"]
    assert products.elements == ["Bread", "Cake"] and "Cake" in sweet and len(products) == 2
    assert [name in products for name in ("Bread", "Pie", "Bre\0ad", "\ud800", 3)] == [
        True, False, False, False, False] and "Bread" not in sweet
    products.add("Pie", "Bread", "Tart")
    assert list(products) == ["Bread", "Cake", "Pie", "Tart"]
    project["Demand"]["Pie", "2024-01-01"] = 4.0
    products.remove("Tart")
    products.replace(["Cake", "Bread", "Pie"])
    assert products.elements == ["Cake", "Bread", "Pie"]
    # Elements that stay keep their subset memberships and the data over them.
    assert sweet.elements == ["Cake"]
    assert project["Demand"]["Pie", "2024-01-01"] == 4.0 and project["Capacity"]["Bread"] == 400
    with pytest.raises(velto.UnknownElementError, match="Sweet.*Rolls"):
        sweet.remove("Rolls")
    with pytest.raises(velto.UnknownElementError):  # not in the superset
        sweet.add("Rolls")
    with pytest.raises(velto.RefusedValueError, match="list of names"):
        products.replace("Bread")
    with pytest.raises(velto.VeltoError):  # a calendar's elements are fixed
        project["Days"].add("2025-01-01")
    assert sweet.elements == ["Cake"] and products.elements == ["Cake", "Bread", "Pie"]


PLUS_ONE = dt.timezone(dt.timedelta(hours=1))


# Every road the moment can take, module and velto: each writes 7.0 at ("Cake", moment).
def _module_single(project, moment):
    api = project.api
    tuple_ = [api.get_setelement_number("p", "Cake"), api.get_setelement_number("d", moment)]
    api.add_value("Demand", veltopy.int_vector(tuple_), 7.0, {"update": True})


def _arrow_cells(moment):
    return pa.array(np.array([moment]) if isinstance(moment, np.datetime64) else [moment])


MOMENT_ROADS = {
    "velto single": lambda project, m: project["Demand"].__setitem__(("Cake", m), 7.0),
    "module single": _module_single,
    "velto dict": lambda project, m: project["Demand"].assign({("Cake", m): 7.0}, update=True),
    "module dict": lambda project, m: project.api.add_values("Demand", {("Cake", m): 7.0},
                                                             {"update": True}),
    "pyarrow": lambda project, m: project["Demand"].assign(
        pa.table({"p": ["Cake"], "d": _arrow_cells(m), "Demand": [7.0]}), update=True),
    "pandas": lambda project, m: project["Demand"].assign(
        pd.DataFrame({"p": ["Cake"], "d": [m], "Demand": [7.0]}), update=True),
    "polars": lambda project, m: project["Demand"].assign(
        pl.DataFrame({"p": ["Cake"], "d": [m], "Demand": [7.0]}), update=True),
}
PLUS_ONE = dt.timezone(dt.timedelta(hours=1))
# The table and dict roads list the refused cells ("Data for Demand refused: Date ... in column d
# at row 0 is not in calendar Days (...)").
NOT_IN_DAYS = r"Date {} (in column d at (row 0|key .*) )?is not in calendar Days\b"

# The calendar Days holds 2024-01-01 to 2024-01-03. A moment is taken as given when naive and
# in UTC when aware; the element it addresses, or the refusal.
MOMENTS = [
    (dt.datetime(2024, 1, 2), "2024-01-02"),
    (dt.date(2024, 1, 3), "2024-01-03"),
    (dt.datetime(2024, 1, 2, 1, tzinfo=PLUS_ONE), "2024-01-02"),
    # Midnight at +01:00 is 23:00 of the day before in UTC, which no element of Days is.
    (dt.datetime(2024, 1, 2, tzinfo=PLUS_ONE),
     ("UnknownElementError", NOT_IN_DAYS.format("2024-01-01 23:00:00"))),
    (np.datetime64("2024-01-02"), "2024-01-02"),
    (np.datetime64("2024-01-02T00", "h"), "2024-01-02"),
    (np.datetime64("2024-01-02T00:00:00.000000000"), "2024-01-02"),
    (np.datetime64("2024-01-02T00:00:00.500", "ms"),
     ("UnknownElementError", NOT_IN_DAYS.format(r"2024-01-02 00:00:00\.500000"))),
    (np.datetime64("2024-01-02T00:00:00.000000001"),
     ("UnknownElementError", NOT_IN_DAYS.format(r"2024-01-02 00:00:00\.000000001"))),
    (pd.Timestamp("2024-01-03"), "2024-01-03"),
    (pd.Timestamp("2024-01-01 19:00", tz="US/Eastern"), "2024-01-02"),
    ("2024-01-02T01:00+01:00", "2024-01-02"),
    ("2024-01-03T00:00:00", "2024-01-03"),
    (dt.datetime(2024, 1, 9), ("UnknownElementError", NOT_IN_DAYS.format("2024-01-09 00:00:00"))),
    (dt.datetime(2024, 1, 2, 6), ("UnknownElementError", NOT_IN_DAYS.format("2024-01-02 06:00:00"))),
]


@pytest.mark.parametrize("road", MOMENT_ROADS)
@pytest.mark.parametrize("moment, expected", MOMENTS, ids=[repr(m) for m, _ in MOMENTS])
def test_a_moment_addresses_one_calendar_element_on_every_road(project, road, moment,
                                                               expected):
    write = MOMENT_ROADS[road]
    if road in ("pyarrow", "polars") and isinstance(moment, np.datetime64) and \
            np.datetime_data(moment.dtype)[0] not in ("D", "s", "ms", "us", "ns"):
        pytest.skip(f"{road} holds no datetime64 of this unit")
    demand = project["Demand"]
    before = demand.to_dict()
    if isinstance(expected, str):
        write(project, moment)
        element = dt.datetime.fromisoformat(expected)
        assert demand.to_dict() == {**before, ("Cake", element): 7.0}
        return
    kind, message = expected
    with pytest.raises(Exception, match=message) as refused:
        write(project, moment)
    assert type(refused.value).__name__ == kind
    assert demand.to_dict() == before


@pytest.mark.parametrize("moment", [pd.NaT, np.datetime64("NaT")], ids=repr)
def test_a_missing_time_addresses_no_element(project, moment):
    demand = project["Demand"]
    before = demand.to_dict()
    for road in ("velto single", "module single", "velto dict", "module dict"):
        with pytest.raises(Exception, match="is a missing time") as refused:
            MOMENT_ROADS[road](project, moment)
        assert type(refused.value).__name__ == "RefusedValueError", road
    assert demand.to_dict() == before


def test_read_dicts_write_back_unchanged_with_datetime_or_date_keys(project):
    demand, api = project["Demand"], project.api
    demand["Cake", "2024-01-03"] = 4.0
    before = demand.to_dict()
    as_dates = {(p, d.date()): v for (p, d), v in before.items()}
    for write in (lambda data: demand.assign(data),
                  lambda data: api.add_values("Demand", data, {})):
        for data in (before, as_dates, api.get_values("Demand")):
            write(data)
            assert demand.to_dict() == before == api.get_values("Demand")


def runtime_calls():
    diagnostics = veltopy_reference.diagnostics()
    return sum(diagnostics.call_count(name) for name in ENTRY_POINTS)


@pytest.mark.in_process
def test_set_changes_cost_calls_for_the_elements_named_not_the_set(project, runtime):
    products, demand, twin = project["Products"], project["Demand"], project["Twin"]

    def add_write_read(name):
        runtime.reset()
        products.add(name)
        demand[name, "2024-01-01"] = 2.0
        twin[name] = "Bread"
        assert demand[name, "2024-01-01"] == 2.0 and twin[name] == "Bread"
        return runtime_calls()

    add_write_read("First")  # reads each identifier's description once
    costs = []
    for size in (10, 5000):
        products.add(*(f"E{size}-{i}" for i in range(size)))
        costs.append(add_write_read(f"New{size}"))
    assert costs[0] == costs[1] < 20
    # Element numbers are learned by reading: no set was written to learn them.
    runtime.reset()
    assert demand["Bread", "2024-01-02"] == 95.0
    assert runtime.calls("SetAddElement") == runtime.calls("SetAddElementMulti") == 0


@pytest.mark.in_process
def test_removing_elements_costs_calls_for_the_elements_named_not_the_set(project, runtime):
    products, sweet = project["Products"], project["Sweet"]
    costs = []
    for size in (10, 5000):
        products.add(*(f"E{size}-{i}" for i in range(size)))
        sweet.add(f"E{size}-3")
        before = products.elements
        runtime.reset()
        products.remove(f"E{size}-3", f"E{size}-{size // 2}")  # from the set and a subset
        costs.append(runtime_calls())
        # What stays keeps its order.
        assert products.elements == [name for name in before
                                     if name not in (f"E{size}-3", f"E{size}-{size // 2}")]
        assert sweet.elements == ["Cake"]
    assert costs[0] == costs[1] < 120
    # replace numbers each name given and reads the members it replaces: two calls a name,
    # plus what a member leaving needs put back (as for remove).
    names = products.elements
    for given in (names[:-1] + ["New"], names[:-1]):
        runtime.reset()
        products.replace(given)
        assert runtime_calls() <= 2 * len(given) + 120
    with pytest.raises(velto.UnknownElementError, match="Products holds no element Pie, Tart"):
        products.remove("Tart", "Bread", "Pie")
    assert products.elements[:2] == ["Bread", "Cake"]
    # A removal the runtime refuses changes nothing.
    runtime.inject("SetDeleteElementMulti", 777, "refused")
    with pytest.raises(velto.VeltoError, match="refused"):
        products.remove("Cake")
    assert products.elements[:2] == ["Bread", "Cake"] and sweet.elements == ["Cake"]


def test_threads_adding_and_removing_lose_no_change(project):
    products = project["Products"]
    products.add(*(f"R{i}" for i in range(200)))

    def remove():
        for i in range(0, 200, 2):
            products.remove(f"R{i}")

    def add():
        for i in range(200):
            products.add(f"A{i}")

    threads = [threading.Thread(target=work) for work in (remove, add)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert set(products) == {"Bread", "Cake"} | {f"R{i}" for i in range(1, 200, 2)} | {
        f"A{i}" for i in range(200)}
    assert len(products) == 2 + 100 + 200


def test_a_refused_add_changes_nothing_and_threads_lose_no_change(project):
    sweet, products = project["Sweet"], project["Products"]
    with pytest.raises(velto.UnknownElementError):  # Rolls is not in the superset
        sweet.add("Bread", "Rolls")
    assert sweet.elements == ["Cake"] and products.elements == ["Bread", "Cake"]
    products.add("Cake", "Pie", "Pie")  # members stay where they are, a name joins once
    assert products.elements == ["Bread", "Cake", "Pie"]

    def add(prefix):
        for i in range(200):
            products.add(f"{prefix}{i}")

    threads = [threading.Thread(target=add, args=(prefix,)) for prefix in "AB"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(products) == 403 and {f"A{i}" for i in range(200)} <= set(products)


def test_procedures_run_with_arguments_by_name(project):
    assert project.run("Sum", Rounds=3, Scale=2.0) == 3
    assert project["Total"].value == 190.0
    # An omitted optional argument before a given one reads as its zero.
    assert project.run("Sum", Scale=1.0, Bonus=5.0) == 0
    assert project["Total"].value == 100.0
    assert project.procedure("Sum").arguments == ("Scale", "Rounds", "Bonus")
    # An int for a double argument is taken.
    assert project.run("Sum", Scale=2, Bonus=1) == 0 and project["Total"].value == 191.0


def test_procedure_arguments_may_be_called_name_self_or_procedure(runtime, tmp_path):
    path = tmp_path / "named.json"
    path.write_text(json.dumps({"roots": [{"name": "M", "nodes": [
        {"kind": "variable", "name": "Total"},
        {"kind": "procedure", "name": "Named",
         "arguments": [{"name": name, "storage": "double"}
                       for name in ("procedure", "name", "self")],
         "body": "Total := procedure + 10 * name + 100 * self; return 1"}]}]}),
        encoding="utf-8")
    with velto.Project.open(path) as project:
        assert project.run("Named", self=3.0, name=2.0, procedure=1.0) == 1
        assert project["Total"].value == 321.0
        assert project.procedure("Named")(name=1.0, procedure=2.0, self=1.0) == 1
        assert project["Total"].value == 112.0


@pytest.mark.parametrize("call, match, code", [
    (lambda p: p.run("Refuse", Reason="no capacity left"), "no capacity left", 171),
    (lambda p: p.run("Sum", Rounds=1), "needs its argument Scale", 0),
    (lambda p: p.run("Sum", Scale=1.0, Scael=2.0), "no argument Scael", 0),
    (lambda p: p.run("Sum", Scale="high"), "Sum.*got str \\(argument Scale\\)", 0),
    (lambda p: p.run("Sum", Scale=10**400), "Sum.*\\(Scale\\).*too large for a double", 0),
    (lambda p: p.run("Demand"), "not a procedure", 0),
])
def test_procedure_failures_raise_procedure_error(project, call, match, code):
    with pytest.raises(velto.ProcedureError, match=match) as error:
        call(project)
    assert error.value.code == code


def test_attach_outside_a_runtime_host_is_refused(runtime):
    with pytest.raises(velto.ProjectError, match="No project to attach to") as raised:
        velto.Project.attach()
    # The runtime's code is said once.
    assert str(raised.value).count("error code") == 1 and raised.value.code != 0


def test_the_small_model_of_the_module_tests_opens_too(runtime, tmp_path):
    path = tmp_path / "small.json"
    path.write_text(json.dumps(SMALL_MODEL), encoding="utf-8")
    with velto.Project.open(path) as project:
        assert project["Distance"]["Oslo", "Rome"] == 2000.0
        assert project["Title"].value == "Small model"


@pytest.mark.parametrize("accessor, name, outcome", [
    ("set", "Products", velto.Set),
    ("set", "d", velto.Set),
    ("parameter", "Demand", velto.NumericParameter),
    ("parameter", "Open", velto.NumericParameter),
    ("parameter", "Total", velto.NumericParameter),
    ("scalar", "Total", velto.NumericParameter),
    ("string_parameter", "Label", velto.StringParameter),
    ("element_parameter", "Twin", velto.ElementParameter),
    ("procedure", "Sum", velto.Procedure),
    ("parameter", "Label", r"Label is a string_parameter of string values, not a parameter "
                           r"or variable of numbers .*: take it with "
                           r"project.string_parameter\('Label'\)"),
    ("set", "Demand", r"Demand is a parameter of double values, not a set.*project.parameter"),
    ("element_parameter", "Days", r"Days is a calendar, not an element parameter: take it "
                                  r"with project.set\('Days'\)"),
    ("scalar", "Demand", r"Demand is indexed over p, d, not a scalar.*project.parameter"),
    ("parameter", "Sum", r"Sum is a procedure.*project.procedure\('Sum'\)"),
    ("procedure", "Demand", "Demand is not a procedure"),
])
def test_typed_accessors_give_the_class_of_the_storage(project, accessor, name, outcome):
    if isinstance(outcome, str):
        with pytest.raises(velto.UnknownIdentifierError, match=outcome):
            getattr(project, accessor)(name)
        return
    found = getattr(project, accessor)(name)
    assert type(found) is outcome and found is project[name]


def test_values_have_the_type_of_their_storage(project):
    assert [type(project[name]["Bread"]) for name in ("Capacity", "Open", "Label", "Twin")] == \
        [int, int, str, str]
    assert type(project.scalar("Total").value) is float
    assert project.element_parameter("Twin")["Cake"] is None
    assert project.string_parameter("Label")["Cake"] == ""


def test_procedures_by_name_like_identifiers(project):
    ran = project["Sum"]
    assert ran is project.procedure("Sum") and ran.kind == "procedure"
    assert ran(Scale=1.0, Rounds=4) == 4 and project["Total"].value == 95.0


def test_sizes_iteration_and_repr(project):
    demand, products = project["Demand"], project["Products"]
    # A scalar holding its default stores no value.
    assert (len(demand), len(products), len(project["Total"])) == (1, 2, 0)
    assert (len(project["p"]), project["Sweet"].card, project["Days"].card) == (2, 1, 3)
    assert len(project) == len(project.identifiers()) == 12  # with the indices
    demand["Cake", "2024-01-01"] = 2.0
    assert len(demand) == demand.card == 2  # the count follows the data
    # Iterating gives the keys of the stored values, as a dict's.
    assert list(demand) == [("Bread", dt.datetime(2024, 1, 2)),
                            ("Cake", dt.datetime(2024, 1, 1))]
    assert dict(project["Capacity"]) == {"Bread": 400} and list(products) == ["Bread", "Cake"]
    # `in` asks whether a value is stored there, as for a dict.
    assert [key in demand for key in (("Cake", dt.date(2024, 1, 1)), ("Cake", "2024-01-02"),
                                      ("Pie", "2024-01-01"), "Cake")] == [True, False, False,
                                                                          False]
    assert ["Bread" in project[name] for name in ("Capacity", "Open", "Twin", "Label")] == [
        True, True, True, True] and "Cake" not in project["Twin"]
    assert repr(demand) == "<velto parameter Demand(p, d): 2 values>"
    assert repr(products) == "<velto set Products: 2 elements>"
    project["Total"].value = 3.0
    assert repr(project["Total"]) == "<velto variable Total: 1 value>"
    assert repr(project).endswith("plan.json (open): 12 identifiers, 2 procedures>")
    undescribed = project["Sweet"]
    project.close()
    assert repr(demand) == "<velto parameter Demand(p, d): size unknown (The project is closed)>"
    assert repr(undescribed) == "<velto Sweet: The project is closed>"
    assert "The project is closed" in undescribed._repr_html_()
    assert repr(project).endswith("plan.json (closed)>")


def test_completions_and_dir_offer_what_applies(project):
    assert project._ipython_key_completions_() == sorted(
        project.identifiers() + project.procedures())
    assert project["Demand"]._ipython_key_completions_() == ["Bread", "Cake"]
    assert project["Total"]._ipython_key_completions_() == []
    assert "parameter" in dir(project) and "_nodes" not in dir(project)
    assert {"to_pandas", "value", "assign"} <= set(dir(project["Demand"]))
    assert "add" in dir(project["Products"]) and "value" not in dir(project["Products"])


def test_html_display_of_a_project_and_an_identifier(project):
    page = project._repr_html_()
    assert "<tr><td>Demand</td><td>parameter</td><td>p, d</td><td>1</td></tr>" in page
    assert "<tr><td>Days</td><td>calendar</td><td></td><td>3</td></tr>" in page
    assert "Sum(Scale, Rounds, Bonus)" in page
    label = project["Label"]
    label.assign({"p": ["Bread", "Cake"], "Label": ["<b>crusty</b>", "x & y"]})
    page = label._repr_html_()
    assert page.startswith("<p><b>velto string_parameter Label(p): 2 values</b></p>")
    assert "<tr><th>p</th><th>Label</th></tr>" in page
    assert "<tr><td>Bread</td><td>&lt;b&gt;crusty&lt;/b&gt;</td></tr>" in page
    assert "more row" not in page
    project["Products"].add(*[f"P{i}" for i in range(12)])
    page = project["Products"]._repr_html_()
    assert page.count("<tr><td>") == 10 and "&hellip; 4 more rows" in page
    assert "<td>2024-01-01</td>" in project["Days"]._repr_html_()


def test_the_version_is_the_installed_distributions():
    import importlib.metadata

    assert velto.__version__ == importlib.metadata.version("veltopy")


@pytest.mark.in_process
def test_a_refused_member_look_up_raises_and_a_rollback_keeps_every_member(project, runtime):
    """Taken for "not a member", a refused look-up added the member again as the call's own, so
    that putting the scope back took a member that was there before out of its set."""
    products, sweet = project["Products"], project["Sweet"]
    before = (products.elements, sweet.elements, project["Demand"].to_dict())
    project.api.journal_begin()
    runtime.inject("SetNameToElement", 777, "look-up refused")
    with pytest.raises(velto.VeltoError, match="look-up refused"):
        products.add("Cake", "Pie")
    project.api.journal_rollback()
    assert (products.elements, sweet.elements, project["Demand"].to_dict()) == before


def test_an_add_that_completed_is_not_reported_as_failed(project, runtime):
    """The data version read after adding is only for what the layer keeps of the numbers."""
    products = project["Products"]
    products.elements  # the version before is read by the add itself
    runtime.inject("IdentifierDataVersion", 777, "version refused", after=1)
    products.add("Pie")
    runtime.reset()
    assert products.elements == ["Bread", "Cake", "Pie"] and "Pie" in products
    project["Demand"]["Pie", "2024-01-01"] = 2.0
    assert project["Demand"]["Pie", "2024-01-01"] == 2.0


def test_a_snapshot_of_a_procedure_is_refused_naming_it(project):
    with pytest.raises(velto.RefusedValueError, match="Refuse is a procedure, which holds no"):
        project.snapshot(["Demand", "Refuse"])
