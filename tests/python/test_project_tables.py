"""Whole identifiers through the project layer: assign() from every input type and back through
to_arrow/to_pandas/to_polars/to_dict, the Arrow PyCapsule interface both ways, and refused data
that changes nothing."""

import datetime as dt
import json
import sys

import duckdb
import numpy as np
from veltopy_reference.grid import grid_value, write_grid_project
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import velto
from test_project import CALENDAR_MODEL

JAN1, JAN3 = dt.datetime(2024, 1, 1), dt.datetime(2024, 1, 3)

# Per identifier: its index columns and rows of (elements..., value) to write.
ROWS = {
    "Demand": [("Bread", JAN1, 1.5), ("Cake", JAN3, 2.0)],
    "Capacity": [("Bread", 7), ("Cake", 9)],
    "Open": [("Cake", 1)],
    "Twin": [("Bread", "Cake"), ("Cake", "Cake")],
    "Label": [("Bread", "x"), ("Cake", "y \u00e9")],
    "Total": [(3.5,)],
}
INDICES = {"Demand": ["p", "d"], "Total": []}


class Capsule:
    """Any producer of the Arrow PyCapsule stream interface, and nothing else."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


def columns_of(name):
    indices = INDICES.get(name, ["p"])
    rows = ROWS[name]
    columns = {index: [row[i] for row in rows] for i, index in enumerate(indices)}
    columns[name] = [row[-1] for row in rows]
    return columns


def expected_dict(name):
    rows = ROWS[name]
    if not INDICES.get(name, ["p"]):
        return {(): rows[0][0]}
    return {(row[0] if len(row) == 2 else row[:-1]): row[-1] for row in rows}


INPUTS = {
    "table": lambda name: pa.table(columns_of(name)),
    "record batch": lambda name: pa.RecordBatch.from_pydict(columns_of(name)),
    "pandas columns": lambda name: pd.DataFrame(columns_of(name)),
    "pandas multiindex": lambda name: pd.DataFrame(columns_of(name)).set_index(
        INDICES.get(name, ["p"])) if INDICES.get(name, ["p"]) else pd.Series(
        columns_of(name)[name], name=name),
    "polars": lambda name: pl.DataFrame(columns_of(name)),
    "dict of columns": columns_of,
    "dict by elements": expected_dict,
    "capsule": lambda name: Capsule(pa.table(columns_of(name))),
}


@pytest.fixture
def project(runtime, open_project, tmp_path):
    path = tmp_path / "plan.json"
    path.write_text(json.dumps(CALENDAR_MODEL), encoding="utf-8")
    with open_project(path) as opened:
        yield opened


@pytest.mark.parametrize("form", INPUTS)
@pytest.mark.parametrize("name", ROWS)
def test_assign_and_read_back(project, name, form):
    identifier = project[name]
    identifier.assign(INPUTS[form](name))
    assert identifier.to_dict() == expected_dict(name)
    assert identifier.card == len(ROWS[name])
    # update keeps what is there; without it the data is replaced.
    identifier.assign(INPUTS[form](name), update=True)
    assert identifier.to_dict() == expected_dict(name)


def test_readers_agree_and_keep_types(project):
    demand = project["Demand"]
    table = demand.to_arrow()
    assert table.schema.types == [pa.string(), pa.timestamp("ms"), pa.float64()]
    frame = demand.to_pandas(index=True)
    assert frame.index.names == ["p", "d"]
    assert frame.loc[("Bread", pd.Timestamp("2024-01-02")), "Demand"] == 95.0
    categorical = demand.to_pandas(categorical=True)
    assert isinstance(categorical["p"].dtype, pd.CategoricalDtype)
    assert demand.to_polars(categorical=True).schema["p"] == pl.Categorical
    assert demand.to_polars().rows() == [tuple(row.values()) for row in table.to_pylist()]
    assert project["Capacity"].to_arrow().schema.field("Capacity").type == pa.int32()


def test_identifiers_are_arrow_streams_for_polars_and_duckdb(project):
    demand = project["Demand"]
    assert pl.DataFrame(demand).rows() == [("Bread", dt.datetime(2024, 1, 2), 95.0)]
    assert duckdb.sql("select p, sum(Demand) as s from demand group by p").fetchall() == [
        ("Bread", 95.0)]
    project["Capacity"].assign(duckdb.sql("select 'Cake' as p, 12 as Capacity"))
    assert project["Capacity"].to_dict() == {"Cake": 12}
    assert project["Products"].to_arrow().column("Products").to_pylist() == ["Bread", "Cake"]


def test_a_large_identifier_streams_into_duckdb_in_batches(runtime, tmp_path):
    # 200,000 values: several batches, each read from the runtime when DuckDB asks for it.
    write_grid_project(tmp_path / "grid.json", 400, 500)
    with velto.Project.open(tmp_path / "grid.json") as grid:
        p = grid["P"]
        assert duckdb.sql("select count(*), sum(P) from p").fetchall() == [
            (200_000, pytest.approx(sum(grid_value(r, c, 500) for r in range(400)
                                        for c in range(500))))]
        assert runtime.calls("ValueNextMulti") > 100
        assert pl.DataFrame(p).shape == (200_000, 3)


def test_pandas_results_go_back_in(project):
    demand = project["Demand"]
    frame = demand.to_pandas()
    frame["Demand"] *= 2
    demand.assign(frame)
    grouped = demand.to_pandas().groupby(["p", "d"])["Demand"].sum()  # a Series on a MultiIndex
    demand.assign(grouped)
    assert demand.to_dict() == {("Bread", dt.datetime(2024, 1, 2)): 190.0}
    # Calendar columns as ISO texts (as a CSV gives them) and categoricals are read too.
    demand.assign(pd.DataFrame({"p": pd.Categorical(["Cake"]), "d": ["2024-01-03"],
                                "Demand": [4.0]}), update=True)
    assert demand["Cake", "2024-01-03"] == 4.0
    # polars categoricals too: their codes reach the module's table road as they are.
    demand.assign(pl.DataFrame({"p": ["Bread"], "d": ["2024-01-02"], "Demand": [5.0]},
                               schema_overrides={"p": pl.Categorical}), update=True)
    assert demand["Bread", "2024-01-02"] == 5.0


@pytest.mark.parametrize("data, update, columns, error, match", [
    ({"p": ["Bread"]}, False, None, velto.RefusedValueError, "missing column.*Capacity"),
    ({"p": ["Bread"], "Capacity": [1], "Extra": [2]}, False, None, velto.RefusedValueError,
     "unknown column.*Extra"),
    ({"p": ["Pie"], "Capacity": [1]}, False, None, velto.UnknownElementError, "Pie"),
    ({"p": ["Bread"], "Capacity": ["many"]}, False, None, velto.RefusedValueError, "Capacity"),
    ({"Pie": 1}, False, None, velto.UnknownElementError, "Pie"),
    (pa.table({"p": ["Bread"], "Capacity": [2**40]}), False, None, velto.RefusedValueError,
     "Capacity"),
    (42, False, None, TypeError, "not int"),
    ({"p": ["Bread"], "Capacity": [1]}, "no", None, TypeError,
     "update is True or False, not 'no'"),
    # The user's own column names: the refusal suggests the mapping, which must be right.
    ({"units": [1], "product": ["Bread"]}, False, None, velto.RefusedValueError,
     r"missing column\(s\) p, Capacity; unknown column\(s\) units, product \(its columns are "
     r"p, Capacity\); to use your own column names pass "
     r"columns=\{'product': 'p', 'units': 'Capacity'\}$"),
    ({"product": ["Bread"], "cap": [1], "x": [0]}, False, {"product": "p"},
     velto.RefusedValueError, r"pass columns=\{'product': 'p', 'cap': 'Capacity'\}$"),
    ({"product": ["Bread"], "Capacity": [1]}, False, {"product": "q"}, velto.RefusedValueError,
     r"columns= for Capacity maps to names that are not its columns: 'product': 'q' "
     r"\(its columns are p, Capacity\)"),
    ({"a": ["Bread"], "b": [1]}, False, {"a": "p", "b": "p"}, velto.RefusedValueError,
     "maps several columns to p"),
    ({"p": ["Bread"], "Capacity": [1]}, False, {"prod": "p"}, velto.RefusedValueError,
     r"names column\(s\) prod, which the data lacks \(its columns are p, Capacity\)"),
    ({"Bread": 1}, False, {"product": "p"}, TypeError, "a dict keyed by elements has none"),
    ({"p": ["Bread"], "Capacity": [1]}, False, [("p", "p")], TypeError, "not list"),
    # pyarrow's and pandas' own refusals, as the original chained under RefusedValueError.
    ({"p": ["Bread", 3], "Capacity": [1, 2]}, False, None, velto.RefusedValueError,
     "ArrowTypeError"),
    ({"p": ["Bread"], "Capacity": [1, 2]}, False, None, velto.RefusedValueError, "ArrowInvalid"),
    (pd.DataFrame([["Bread", 1, 2]], columns=["p", "Capacity", "Capacity"]), False, None,
     velto.RefusedValueError, "Duplicate column names"),
])
def test_refused_data_changes_nothing(project, data, update, columns, error, match):
    capacity = project["Capacity"]
    before = (capacity.to_dict(), project["Products"].elements)
    with pytest.raises(error, match=match):
        capacity.assign(data, update=update, checking=True, columns=columns)
    assert (capacity.to_dict(), project["Products"].elements) == before


# The user's names for Demand's columns; one mapping serves both ways.
USER_COLUMNS = {"product": "p", "day": "d", "units": "Demand"}
USER_ROWS = {"product": ["Cake", "Bread"], "day": ["2024-01-03", "2024-01-01"],
             "units": [2.0, 1.5]}


@pytest.mark.parametrize("form", [
    lambda: pd.DataFrame(USER_ROWS),
    lambda: pd.DataFrame(USER_ROWS).set_index(["product", "day"]),
    lambda: pd.DataFrame(USER_ROWS).set_index(["product", "day"])["units"],
    lambda: pl.DataFrame(USER_ROWS),
    lambda: pa.table(USER_ROWS),
    lambda: USER_ROWS,
], ids=["pandas", "pandas index", "pandas series", "polars", "arrow", "dict of columns"])
def test_columns_by_the_users_names(project, form):
    demand = project["Demand"]
    demand.assign(form(), columns=USER_COLUMNS)
    assert demand.to_dict() == {("Cake", JAN3): 2.0, ("Bread", JAN1): 1.5}
    assert demand.to_arrow(columns=USER_COLUMNS).column_names == ["product", "day", "units"]
    assert demand.to_polars(columns=USER_COLUMNS).columns == ["product", "day", "units"]
    frame = demand.to_pandas(columns=USER_COLUMNS, index=True, categorical=True)
    assert frame.index.names == ["product", "day"] and list(frame.columns) == ["units"]
    # A partial mapping renames what it names; the result goes back in unchanged.
    assert demand.to_arrow(columns={"units": "Demand"}).column_names == ["p", "d", "units"]
    demand.assign(frame, columns=USER_COLUMNS)
    assert demand.to_dict() == {("Cake", JAN3): 2.0, ("Bread", JAN1): 1.5}
    assert project["Products"].to_arrow(columns={"product": "Products"}).column_names == [
        "product"]


def test_the_pyarrow_error_is_chained_and_empty_columns_are_taken(project):
    with pytest.raises(velto.RefusedValueError) as raised:
        project["Capacity"].assign({"p": ["Bread", 3], "Capacity": [1, 2]})
    assert isinstance(raised.value.__cause__, pa.ArrowTypeError)
    for name in ("Capacity", "Label", "Demand"):
        identifier = project[name]
        # Columns of no type (empty lists): nothing to write, and without update nothing left.
        identifier.assign({column: [] for column in identifier._columns()})
        assert identifier.to_dict() == {}


def test_sets_take_their_elements_by_replace_not_assign(project):
    with pytest.raises(velto.RefusedValueError, match="replace"):
        project["Products"].assign({"Products": ["Pie"]})


@pytest.mark.parametrize("module, call", [
    ("pandas", lambda demand: demand.to_pandas()),
    ("polars", lambda demand: demand.to_polars()),
])
def test_missing_optional_libraries_are_named(project, monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, module, None)  # as if not installed
    with pytest.raises(ImportError, match=f"needs {module}.*pip install {module}"):
        call(project["Demand"])


def test_a_stream_is_assigned_batch_by_batch(project):
    demand = project["Demand"]
    before = demand.to_dict()
    good = pa.table({"p": ["Cake"], "d": ["2024-01-03"], "Demand": [4.0]})
    bad = pa.table({"p": ["Pie"], "d": ["2024-01-03"], "Demand": [float("inf")]})
    with pytest.raises(velto.RefusedValueError, match="stream batch 3"):
        demand.assign(pa.RecordBatchReader.from_batches(
            good.schema, [*good.to_batches(), *good.to_batches(), *bad.to_batches()]),
            update=True)
    assert demand.to_dict() == before
    demand.assign(pa.RecordBatchReader.from_batches(good.schema, good.to_batches()), update=True)
    assert demand["Cake", "2024-01-03"] == 4.0


def test_a_refused_stream_lists_the_rows_at_fault_of_the_batches_read_so_far(project):
    demand = project["Demand"]
    before = demand.to_dict()
    good = pa.table({"p": ["Cake"], "d": ["2024-01-03"], "Demand": [4.0]})
    bad = pa.table({"p": ["Cake", "Bread", "Cake"], "d": ["2024-01-01", "2023-01-01", "2025-06-01"],
                    "Demand": [float("nan"), 1.0, 2.0]})
    with pytest.raises(velto.RefusedValueError) as raised:
        demand.assign(pa.RecordBatchReader.from_batches(
            good.schema, [*good.to_batches(), *bad.to_batches(), *good.to_batches()]))
    # Rows are numbered from the start of the stream.
    assert str(raised.value) == (
        "Data for Demand refused at 3 rows of the batches read so far:\n"
        "  Value nan in column Demand at row 1 is not a finite number, which identifier Demand "
        "cannot hold\n"
        "  Element '2023-01-01' in column d at row 2 is not in calendar Days (2024-01-01 "
        "00:00:00 to 2024-01-03 00:00:00)\n"
        "  Element '2025-06-01' in column d at row 3 is not in calendar Days (2024-01-01 "
        "00:00:00 to 2024-01-03 00:00:00) (stream batch 2; 1 rows of earlier batches put back)")
    assert demand.to_dict() == before


# ---- One rule per kind of input, the same on every road --------------------------------------

ROADS = ("single", "dict", "arrow", "pandas", "polars")


def write(identifier, road, value, update=True):
    """Writes value at Bread (and 2024-01-02 for Demand) through road; value is given as a
    Python object, or per road as {road: object} where a road needs its own form."""
    if isinstance(value, dict):
        value = value[road]
    key = ("Bread", "2024-01-02") if identifier.name == "Demand" else "Bread"
    if road == "single":
        identifier[key] = value
        return
    if road == "dict":
        identifier.assign({key: value}, update=update)
        return
    keys = {"p": ["Bread"], "d": ["2024-01-02"]} if identifier.name == "Demand" else {"p": ["Bread"]}
    if road == "arrow":
        column = value if isinstance(value, pa.Array) else pa.array([value])
        data = pa.table({**keys, identifier.name: column})
    elif road == "pandas":
        column = value if isinstance(value, pd.Series) else pd.Series([value])
        data = pd.DataFrame({**keys, identifier.name: column})
    else:
        column = value if isinstance(value, pl.Series) else pl.Series([value])
        data = pl.DataFrame({**keys, identifier.name: column})
    identifier.assign(data, update=update)


def run_case(project, name, value, outcome, road, update=True):
    """Writes and checks outcome: the value then stored, or (exception class, message) with
    the model unchanged."""
    identifier = project[name]
    before = {n: project[n].to_dict() for n in ("Demand", "Capacity", "Open")}
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            write(identifier, road, value, update)
        assert {n: project[n].to_dict() for n in before} == before
        return
    write(identifier, road, value, update)
    key = ("Bread", JAN2) if name == "Demand" else "Bread"
    stored = identifier[key]
    assert stored == outcome and type(stored) is type(outcome)


JAN2 = dt.datetime(2024, 1, 2)
BEYOND_FLOAT = 2**1100
OUT_OF_RANGE = (velto.OutOfRangeError, "out of range")

# Numbers: (identifier, value, outcome on every road, outcomes of the roads that differ). An
# int for a double converts as float() does on the Python roads; an integer column stays
# exact-or-refused, as pyarrow's safe cast.
NUMBER_RULES = [
    ("Demand", 1.5, 1.5, {}),
    ("Demand", 7, 7.0, {}),
    ("Demand", 2**53 + 1, 2.0**53, {
        road: (velto.RefusedValueError, "9007199254740993 .* has no exact double value")
        for road in ("arrow", "pandas", "polars")}),
    ("Demand", BEYOND_FLOAT, (velto.OutOfRangeError, "beyond the range of a"), {
        # pyarrow, pandas and polars refuse it themselves before a table exists.
        "arrow": None, "pandas": None, "polars": None}),
    ("Capacity", 7.0, 7, {}),
    ("Capacity", 2.5, (velto.RefusedValueError, "whole number"), {}),
    ("Capacity", 1e19, OUT_OF_RANGE, {}),
    ("Capacity", 3e9, OUT_OF_RANGE, {}),
    ("Capacity", 2**31, OUT_OF_RANGE, {}),
    ("Capacity", -(2**31), -(2**31), {}),
    ("Capacity", {"single": np.uint64(2**64 - 1), "dict": np.uint64(2**64 - 1),
                  "arrow": pa.array([2**64 - 1], pa.uint64()),
                  "pandas": pd.Series([2**64 - 1], dtype="uint64"),
                  "polars": pl.Series([2**64 - 1], dtype=pl.UInt64)},
     OUT_OF_RANGE, {road: (velto.OutOfRangeError, "out of range for a 64-bit integer")
                    for road in ("arrow", "pandas", "polars")}),
    ("Open", 1.0, 1, {}),
    ("Open", True, 1, {}),  # a bool column feeds a binary identifier
    ("Open", False, 0, {}),
    ("Open", 2, (velto.RefusedValueError, "0 or 1"), {}),
    # Python ints beyond 64 bits (the libraries refuse them in columns themselves).
    ("Capacity", 2**64, OUT_OF_RANGE, {"arrow": None, "pandas": None, "polars": None}),
    ("Open", -(2**70), (velto.RefusedValueError, "0 or 1"),
     {"arrow": None, "pandas": None, "polars": None}),
    ("Demand", float("inf"), (velto.RefusedValueError, "(not a )?finite"), {}),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name, value, outcome, by_road", NUMBER_RULES,
                         ids=[f"{c[0]}-{c[1]!r:.20}" for c in NUMBER_RULES])
def test_numbers_follow_one_rule_on_every_road(project, name, value, outcome, by_road, road):
    outcome = by_road.get(road, outcome)
    if outcome is None:
        pytest.skip("the library refuses the value itself")
    run_case(project, name, value, outcome, road)


def test_an_int_beyond_the_float_range_is_a_refusal_and_an_overflow(project):
    for write_it in (lambda d: d.__setitem__(("Bread", "2024-01-02"), BEYOND_FLOAT),
                     lambda d: d.assign({("Bread", "2024-01-02"): BEYOND_FLOAT}, update=True)):
        with pytest.raises(OverflowError) as raised:
            write_it(project["Demand"])
        assert isinstance(raised.value, velto.RefusedValueError)
    # Whatever the other values: the same int alone or beside floats.
    for others in ({}, {("Cake", "2024-01-01"): 0.5}):
        project["Demand"].assign({("Bread", "2024-01-02"): 2**53 + 1, **others})
        assert project["Demand"]["Bread", "2024-01-02"] == 2.0**53


NAN, INF = float("nan"), float("inf")
LEFT = 95.0  # Demand's value at Bread, 2024-01-02: kept by a write with update of no value
ABSENT = "absent"  # the identifier holds no value afterwards
NAN_REFUSED = (velto.RefusedValueError, "Value nan in column Demand at row 0 is not a finite")
DICT_NAN = r"Value nan in column Demand at key \('Bread', '2024-01-02'\) is not a finite"
NONE_REFUSED = (velto.RefusedValueError, "None does not fit Demand")

# Missing values: (value, outcome with update, outcome without, {road: (with, without)} where
# a road differs); on every road, or on those the value names. A null is no value: left alone
# with update, absent without. A NaN or infinity that is a value is refused; in a
# NumPy-backed pandas column NaN is pandas' missing marker. Single values are always written
# with update.
MISSING_RULES = [
    (None, LEFT, ABSENT, {"single": (NONE_REFUSED, None)}),
    (NAN, NAN_REFUSED, NAN_REFUSED, {
        "pandas": (LEFT, ABSENT),
        "dict": ((velto.RefusedValueError, DICT_NAN),) * 2,
        "single": ((velto.RefusedValueError, "Value nan for Demand is not a finite number"),
                   None)}),
    # A pyarrow-backed column keeps NaN as a value, as pyarrow does.
    ({"pandas": pd.Series(pd.arrays.ArrowExtensionArray(pa.array([NAN])))}, NAN_REFUSED,
     NAN_REFUSED, {}),
    ({"pandas": pd.Series([pd.NA], dtype="Float64")}, LEFT, ABSENT, {}),
    ({"pandas": pd.Series([None], dtype="object")}, LEFT, ABSENT, {}),
    ({"polars": pl.Series([None], dtype=pl.Float64)}, LEFT, ABSENT, {}),
    ({"arrow": pa.array([None], pa.float64())}, LEFT, ABSENT, {}),
    (-INF, (velto.RefusedValueError, "-inf"), (velto.RefusedValueError, "-inf"), {}),
]


def missing_cases():
    for value, with_update, without, by_road in MISSING_RULES:
        for road in (list(value) if isinstance(value, dict) else ROADS):
            outcomes = by_road.get(road, (with_update, without))
            for update, outcome in zip((True, False), outcomes):
                if outcome is not None:
                    yield pytest.param(value, road, update, outcome, id=f"{value!r:.30}-{road}-"
                                       f"{'update' if update else 'replace'}")


@pytest.mark.parametrize("value, road, update, outcome", list(missing_cases()))
def test_missing_values_follow_one_rule_on_every_road(project, value, road, update, outcome):
    if outcome == ABSENT:
        write(project["Demand"], road, value, update)
        assert project["Demand"].to_dict() == {}
        return
    run_case(project, "Demand", value, outcome, road, update)


# ---- Names given from outside: one rule on every road -----------------------------------------

NAME_ROADS = ROADS + ("set",)


@pytest.fixture
def spaced_project(runtime, tmp_path):
    """The plan with a member whose name has blanks of its own, as a project file may have."""
    model = json.loads(json.dumps(CALENDAR_MODEL))
    model["roots"][0]["nodes"][0]["elements"].append(" Pie ")
    path = tmp_path / "spaced.json"
    path.write_text(json.dumps(model), encoding="utf-8")
    with velto.Project.open(path) as opened:
        yield opened


def write_at(project, road, name, value):
    """Writes value for Capacity at the element named name through road; "set" adds the name
    to Products."""
    capacity = project["Capacity"]
    if road == "set":
        project["Products"].add(name)
    elif road == "single":
        capacity[name] = value
    elif road == "dict":
        capacity.assign({name: value}, update=True)
    else:
        make = {"arrow": pa.table, "pandas": pd.DataFrame, "polars": pl.DataFrame}[road]
        capacity.assign(make({"p": [name], "Capacity": [value]}), update=True)


@pytest.mark.parametrize("road", NAME_ROADS)
def test_names_from_outside_are_cleaned_on_every_road(spaced_project, road):
    products, capacity = spaced_project["Products"], spaced_project["Capacity"]
    # Blanks, the byte-order mark and control characters at the ends address the member.
    write_at(spaced_project, road, "\ufeff Cake\t\r\n", 5)
    # A member named exactly as given stays what the name addresses.
    write_at(spaced_project, road, " Pie ", 6)
    assert list(products) == ["Bread", "Cake", " Pie "]
    if road != "set":
        assert capacity["Cake"] == 5 and capacity[" Pie "] == 6
    # A new element of a cell or key takes the cleaned name; one given to the set keeps the
    # name as given (the single road adds none: it names the fault).
    if road == "single":
        with pytest.raises(velto.UnknownElementError, match=r"'\\x01Rolls '"):
            write_at(spaced_project, road, "\x01Rolls ", 7)
        return
    write_at(spaced_project, road, "\x01Rolls \x0b", 7)
    if road == "set":
        assert list(products) == ["Bread", "Cake", " Pie ", "\x01Rolls \x0b"]
        return
    assert list(products) == ["Bread", "Cake", " Pie ", "Rolls"]
    assert capacity["Rolls"] == 7 and capacity["\tRolls"] == 7


def test_a_name_that_is_only_blanks_names_no_element(project):
    before = project["Capacity"].to_dict()
    with pytest.raises(velto.RefusedValueError, match="Null or empty cell in index column p"):
        project["Capacity"].assign(pa.table({"p": [" \t"], "Capacity": [1]}), update=True)
    assert project["Capacity"].to_dict() == before
    assert list(project["Products"]) == ["Bread", "Cake"]


@pytest.mark.parametrize("cell", [None, "", pd.NaT], ids=repr)
def test_a_null_or_empty_index_cell_stays_refused(project, cell):
    demand = project["Demand"]
    before = demand.to_dict()
    frame = pd.DataFrame({"p": ["Bread"], "d": pd.Series([pd.NaT if cell is pd.NaT else
                                                          "2024-01-01"]), "Demand": [1.0]})
    if cell is not pd.NaT:
        frame["p"] = [cell]
    with pytest.raises(velto.RefusedValueError, match="Null or empty cell in index column"):
        demand.assign(frame)
    assert demand.to_dict() == before


@pytest.mark.parametrize("batches", [0, 1, 2], ids=["no batch", "one empty batch",
                                                      "two empty batches"])
def test_an_empty_stream_replaces_as_an_empty_table_does(project, batches):
    demand = project["Demand"]
    schema = pa.schema([("p", pa.string()), ("d", pa.string()), ("Demand", pa.float64())])
    empty = [pa.RecordBatch.from_pylist([], schema=schema)] * batches
    demand.assign(pa.RecordBatchReader.from_batches(schema, empty), update=True)
    assert demand.to_dict() == {("Bread", JAN1.replace(day=2)): 95.0}
    demand.assign(pa.RecordBatchReader.from_batches(schema, empty))
    assert demand.to_dict() == {}


@pytest.mark.parametrize("frame", [
    lambda: pd.DataFrame({"p": pd.Series([], dtype="float64"), "Capacity": []}),
    lambda: pd.DataFrame({"p": pd.Series([], dtype="category"),
                          "Capacity": pd.Series([], dtype="int64")}),
], ids=["float64 index column", "categorical of nulls"])
def test_an_empty_pandas_frame_is_an_empty_table(project, frame):
    capacity = project["Capacity"]
    capacity.assign(frame())
    assert capacity.to_dict() == {}


@pytest.mark.parametrize("checking", [False, True])
def test_a_null_element_value_is_no_value(project, checking):
    twin = project["Twin"]
    twin.assign({"p": ["Bread", "Cake"], "Twin": [None, "Bread"]}, checking=checking)
    assert twin.to_dict() == {"Cake": "Bread"}
    twin.assign(pa.table({"p": ["Cake"], "Twin": pa.array([None], pa.string())}),
                update=True, checking=checking)
    assert twin.to_dict() == {"Cake": "Bread"}


class Stop(Exception):
    """The stream source's own error."""


@pytest.mark.parametrize("raised", [KeyboardInterrupt, Stop])
@pytest.mark.parametrize("through", ["velto", "module"])
def test_an_exception_of_a_stream_source_reaches_the_caller_as_itself(project, raised, through):
    demand = project["Demand"]
    before = demand.to_dict()
    good = pa.table({"p": ["Cake", "Pie"], "d": ["2024-01-03", "2024-01-01"],
                     "Demand": [4.0, 5.0]})

    def batches():
        yield from good.to_batches()
        yield from good.to_batches()
        raise raised("from the source")

    reader = pa.RecordBatchReader.from_batches(good.schema, batches())
    with pytest.raises(raised, match="from the source"):
        if through == "velto":
            demand.assign(reader)
        else:
            project.api.add_values_dataframe_arrow("Demand", reader, {})
    assert demand.to_dict() == before and project["Products"].elements == ["Bread", "Cake"]


def test_an_identifier_is_the_data_of_another(project):
    project["Twin"].assign({"p": ["Bread", "Cake"], "Twin": ["Cake", "Bread"]})
    project["Label"].assign(project["Twin"], columns={"Twin": "Label"})
    assert project["Label"].to_dict() == {"Bread": "Cake", "Cake": "Bread"}
    project["Capacity"].assign(project["Open"], update=True, columns={"Open": "Capacity"})
    assert project["Capacity"].to_dict() == {"Bread": 1}
