"""Whole identifiers as Arrow tables: every identifier kind both ways, writes that are checked
whole before anything changes, and runtime refusals that raise."""

import array
import datetime as dt
import gc
import signal
from decimal import Decimal
import weakref

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import veltopy

import veltopy

import veltopy_reference
from veltopy_reference.grid import grid_value, write_grid_project

# Every identifier kind of the reference runtime, over sets, a calendar and up to four indices.
KINDS_MODEL = {"roots": [{"name": "Kinds", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c", "c2"], "elements": ["Oslo", "Rome"]},
    {"kind": "set", "name": "Items", "index": ["k"], "elements": ["A", "B"]},
    {"kind": "set", "name": "Modes", "index": ["m"], "elements": ["x", "y"]},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-05"},
    {"kind": "parameter", "name": "Price", "domain": ["c"], "data": [["Oslo", 1.5]]},
    {"kind": "parameter", "name": "Units", "domain": ["c"], "storage": "integer",
     "data": [["Oslo", -7], ["Rome", 2147483647]]},
    {"kind": "parameter", "name": "Open", "domain": ["c"], "storage": "binary",
     "data": [["Rome", 1]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["c"], "range": "Cities",
     "data": [["Oslo", "Rome"]]},
    {"kind": "element_parameter", "name": "FirstDay", "domain": ["c"], "range": "Days",
     "data": [["Rome", "2024-01-03"]]},
    {"kind": "string_parameter", "name": "Motto", "domain": ["c"],
     "data": [["Oslo", "Fjord – city ✓"]]},
    {"kind": "variable", "name": "Flow", "domain": ["c", "c2"], "data": [["Oslo", "Rome", 3.25]]},
    {"kind": "parameter", "name": "Load", "domain": ["d"], "data": [["2024-01-02", 8]]},
    {"kind": "parameter", "name": "Cube", "domain": ["c", "c2", "k", "m"],
     "data": [["Oslo", "Rome", "B", "y", 4], ["Rome", "Oslo", "A", "x", 5]]},
    {"kind": "parameter", "name": "Rate"},
    {"kind": "string_parameter", "name": "Title", "data": "Kinds"},
    {"kind": "parameter", "name": "Nothing", "domain": ["c"]},
]}]}

DAY2 = dt.datetime(2024, 1, 2)
DAY3 = dt.datetime(2024, 1, 3)
TS = pa.timestamp("ms")

# name -> (column types, columns as Python lists)
READ_CASES = {
    "Price": ([pa.string(), pa.float64()], {"c": ["Oslo"], "Price": [1.5]}),
    "Units": ([pa.string(), pa.int32()], {"c": ["Oslo", "Rome"], "Units": [-7, 2147483647]}),
    "Open": ([pa.string(), pa.int32()], {"c": ["Rome"], "Open": [1]}),
    "Twin": ([pa.string(), pa.string()], {"c": ["Oslo"], "Twin": ["Rome"]}),
    "FirstDay": ([pa.string(), TS], {"c": ["Rome"], "FirstDay": [DAY3]}),
    "Motto": ([pa.string(), pa.string()], {"c": ["Oslo"], "Motto": ["Fjord – city ✓"]}),
    "Flow": ([pa.string(), pa.string(), pa.float64()],
             {"c": ["Oslo"], "c2": ["Rome"], "Flow": [3.25]}),
    "Load": ([TS, pa.float64()], {"d": [DAY2], "Load": [8.0]}),
    "Cube": ([pa.string()] * 4 + [pa.float64()],
             {"c": ["Oslo", "Rome"], "c2": ["Rome", "Oslo"], "k": ["B", "A"], "m": ["y", "x"],
              "Cube": [4.0, 5.0]}),
    "Rate": ([pa.float64()], {"Rate": [0.0]}),
    "Title": ([pa.string()], {"Title": ["Kinds"]}),
    "Nothing": ([pa.string(), pa.float64()], {"c": [], "Nothing": []}),
}


@pytest.fixture
def kinds(open_model):
    return open_model(KINDS_MODEL)


def table_of(columns):
    return pa.table(columns)


@pytest.mark.parametrize("name", READ_CASES)
def test_every_kind_is_read_into_a_table(kinds, name):
    types, columns = READ_CASES[name]
    table = kinds.get_values_dataframe_arrow(name, ["ignored"])
    assert table.schema.types == types
    assert table.to_pydict() == columns


@pytest.mark.parametrize("name", READ_CASES)
def test_every_kind_round_trips_through_a_table(kinds, name):
    table = kinds.get_values_dataframe_arrow(name, [])
    kinds.add_values_dataframe_arrow(name, table, {})
    assert kinds.get_values_dataframe_arrow(name, []).equals(table)


@pytest.mark.parametrize("name", READ_CASES)
def test_categorical_reads_encode_the_index_names(kinds, name):
    types, _ = READ_CASES[name]
    plain = kinds.get_values_dataframe_arrow(name, [])
    coded = kinds.get_values_dataframe_arrow(name, [], categorical=True)
    # Index columns of names (not calendars, not the value column) come dictionary-encoded.
    encoded = [t == pa.string() for t in types[:-1]] + [False]
    assert [pa.types.is_dictionary(t) for t in coded.schema.types] == encoded
    for field, column in zip(coded.schema, coded.columns):
        if pa.types.is_dictionary(field.type):
            assert field.type == pa.dictionary(pa.int32(), pa.utf8())
            for chunk in column.chunks:
                names = chunk.dictionary.to_pylist()
                assert len(names) == len(set(names))
    assert coded.cast(plain.schema).equals(plain)
    # The connection's default for reads that do not say; an explicit argument overrides it.
    kinds.categorical_reads = True
    assert kinds.get_values_dataframe_arrow(name, []).equals(coded)
    assert kinds.get_values_record_batches(name).read_all().equals(coded)
    assert kinds.get_values_dataframe_arrow(name, [], False).equals(plain)
    kinds.categorical_reads = False
    assert kinds.get_values_record_batches(name).read_all().equals(plain)


# Dictionary-encoded index columns are written by code, each name looked up once: as read with
# categorical, from pandas categoricals and from polars categoricals, with new names added.
CODED_WRITES = {
    "categorical read": lambda api: api.get_values_dataframe_arrow("Cube", [], True),
    "codes of several chunks": lambda api: pa.concat_tables(
        [coded({"c": ["Oslo"], "c2": ["Lima"], "k": ["A"], "m": ["x"], "Cube": [1.0]}),
         coded({"c": ["Lima", "Oslo"], "c2": ["Rome", "Lima"], "k": ["B", "A"], "m": ["x", "y"],
                "Cube": [2.0, 3.0]})]),
    "pandas categoricals": lambda api: pa.table(pd.DataFrame(
        {n: pd.Categorical(v) for n, v in
         {"c": ["Rome", "Bern"], "c2": ["Oslo", "Bern"], "k": ["A", "B"], "m": ["y", "y"]}.items()}
        | {"Cube": [6.0, 7.0]})),
    "polars categoricals": lambda api: pl.DataFrame(
        {"c": ["Bern"], "c2": ["Rome"], "k": ["B"], "m": ["x"], "Cube": [8.0]},
        schema_overrides={n: pl.Categorical for n in ("c", "c2", "k", "m")}).to_arrow(),
}


@pytest.mark.parametrize("case", CODED_WRITES)
def test_dictionary_encoded_index_columns_are_written(kinds, case):
    table = CODED_WRITES[case](kinds)
    assert any(pa.types.is_dictionary(t) for t in table.schema.types)
    kinds.add_values_dataframe_arrow("Cube", table, {})
    plain = pa.table({f.name: table[f.name].cast(pa.utf8()) if pa.types.is_dictionary(f.type)
                      else table[f.name] for f in table.schema})
    back = kinds.get_values_dataframe_arrow("Cube", [])
    expected = {tuple(r[n] for n in ("c", "c2", "k", "m")): r["Cube"] for r in plain.to_pylist()}
    assert {tuple(r[n] for n in ("c", "c2", "k", "m")): r["Cube"]
            for r in back.to_pylist()} == expected


@pytest.mark.parametrize("key", [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(),
                                 pa.uint16(), pa.uint32(), pa.uint64()])
def test_dictionary_codes_of_every_integer_type_are_taken(kinds, key):
    names = pa.array(["Rome", "Oslo", "Rome"]).dictionary_encode()
    column = names.cast(pa.dictionary(key, pa.string()))
    kinds.add_values_dataframe_arrow("Price", pa.table({"c": column, "Price": [1.0, 2.0, 3.0]}), {})
    assert kinds.get_values("Price") == {"Rome": 3.0, "Oslo": 2.0}


@pytest.mark.parametrize("name", ["Cities", "Days"])
@pytest.mark.parametrize("road, verb", [
    (lambda api, name: api.get_values_dataframe_arrow(name, []), "read"),
    (lambda api, name: api.get_values(name), "read"),
    (lambda api, name: api.add_values_dataframe_arrow(
        name, pa.table({name: ["Oslo"]}), {}), "written"),
    (lambda api, name: api.add_values_dataframe_arrow(
        name, pa.table({name: [DAY2]}), {"update": True}), "written"),
    (lambda api, name: api.multi_add_values_dataframe_arrow(pa.table({name: ["Oslo"]}), {}),
     "written"),
    (lambda api, name: api.add_values(name, {"Oslo": 1.0}, {}), "written"),
])
def test_sets_and_calendars_are_refused_by_the_value_roads(kinds, name, road, verb):
    before = kinds.get_set_values(name)
    with pytest.raises(RuntimeError, match=f"^Identifier {name} is a set: its elements are {verb}"):
        road(kinds, name)
    assert kinds.get_set_values(name) == before


def test_several_identifiers_in_one_table_are_written(kinds):
    kinds.multi_add_values_dataframe_arrow(
        table_of({"Price": [2.0, None], "c": ["Rome", "Oslo"], "Units": [3, 4]}), {"update": True})
    assert kinds.get_values("Price") == {"Oslo": 1.5, "Rome": 2.0}  # the null cell wrote nothing
    assert kinds.get_values("Units") == {"Oslo": 4.0, "Rome": 3.0}


def test_update_keeps_or_replaces_the_data(kinds):
    table = table_of({"c": ["Rome"], "Price": [2.0]})
    kinds.add_values_dataframe_arrow("Price", table, {"update": True})
    assert kinds.get_values("Price") == {"Oslo": 1.5, "Rome": 2.0}
    kinds.add_values_dataframe_arrow("Price", table, {})
    assert kinds.get_values("Price") == {"Rome": 2.0}
    kinds.add_values_dataframe_arrow("Price", table_of({"c": pa.array([], pa.string()),
                                                        "Price": pa.array([], pa.float64())}), {})
    assert kinds.get_values("Price") == {}


def test_new_elements_are_added_unless_checking(kinds):
    kinds.add_values_dataframe_arrow(
        "Twin", table_of({"c": ["Lima"], "Twin": ["Quito"]}), {"update": True})
    assert kinds.get_set_values("Cities") == ["Oslo", "Rome", "Lima", "Quito"]
    assert kinds.get_values("Twin") == {"Oslo": "Rome", "Lima": "Quito"}


def test_index_columns_anywhere_go_to_their_domain_position(kinds):
    kinds.add_values_dataframe_arrow(
        "Flow", table_of({"Flow": [1.0], "c2": ["Oslo"], "c": ["Rome"]}), {})
    assert kinds.get_values("Flow") == {("Rome", "Oslo"): 1.0}


@pytest.mark.parametrize("column, stored", [
    (pa.array([2**53], pa.int64()), float(2**53)),
    (pa.array([3], pa.uint8()), 3.0),
    (pa.array([2.5], pa.float32()), 2.5),
])
def test_numeric_columns_of_other_types_feed_a_double(kinds, column, stored):
    kinds.add_values_dataframe_arrow("Price", table_of({"c": ["Rome"], "Price": column}), {})
    assert kinds.get_values("Price") == {"Rome": stored}


def test_calendar_cells_may_be_dates_or_names(kinds):
    kinds.add_values_dataframe_arrow(
        "Load", table_of({"d": pa.array([DAY3], pa.timestamp("s")), "Load": [1.0]}), {})
    kinds.add_values_dataframe_arrow(
        "Load", table_of({"d": ["2024-01-04"], "Load": [2.0]}), {"update": True})
    assert kinds.get_values("Load") == {DAY3: 1.0, dt.datetime(2024, 1, 4): 2.0}


@pytest.mark.parametrize("update", [False, True])
def test_a_null_date_in_a_calendar_valued_column_writes_nothing_even_when_checking(kinds, update):
    table = table_of({"c": ["Oslo", "Rome"], "FirstDay": pa.array([DAY2, None], TS)})
    kinds.add_values_dataframe_arrow("FirstDay", table, {"checking": True, "update": update})
    read = kinds.get_values_dataframe_arrow("FirstDay", []).to_pydict()
    assert dict(zip(read["c"], read["FirstDay"])) == (
        {"Oslo": DAY2, "Rome": DAY3} if update else {"Oslo": DAY2})


def coded(columns, *names):
    """A table whose index columns (or the named columns) are dictionary-encoded."""
    table = table_of(columns)
    for name in names or [n for n in columns if n in ("c", "c2", "k", "m", "d")]:
        table = table.set_column(table.schema.get_field_index(name), name,
                                 table[name].dictionary_encode())
    return table


def small(c="Rome", value=2.0, value_type=None):
    return table_of({"c": pa.array([c], pa.string()), "Price": pa.array([value], value_type)})


# A refused write reaches no writing runtime call, leaves the data as it was and deletes every
# handle it made.
REFUSED_WRITES = [
    ("Price", small("Lima"), {"checking": True},
     "^Data for Price refused: Element 'Lima' in column c at row 0 is not in set Cities$"),
    ("Price", small(None), {}, "^Data for Price refused: Null or empty cell in index column c "
     "at row 0$"),
    ("Price", small(""), {}, "^Data for Price refused: Null or empty cell in index column c at "
     "row 0$"),
    ("Price", small(value="2"), {}, "^Column Price of type string cannot feed identifier Price$"),
    ("Price", small(value=2**53 + 1), {},
     "^Data for Price refused: Value 9007199254740993 in column Price at row 0 has no"),
    ("Price", small(value=float("nan")), {},
     "^Data for Price refused: Value nan in column Price at row 0 is not a finite "),
    ("Price", small(value=float("-inf")), {},
     "^Data for Price refused: Value -inf in column Price at row 0 is not a finite"),
    ("Units", table_of({"c": ["Rome"], "Units": [2**31]}), {},
     "^Data for Units refused: Value 2147483648 in column Units at row 0 is out of range for "
     "identifier Units, which holds integers from -2147483648 to 2147483647$"),
    ("Units", table_of({"c": ["Rome"], "Units": [2.5]}), {}, "is not a whole number$"),
    ("Open", table_of({"c": ["Rome"], "Open": [2]}), {},
     "does not fit identifier Open, which holds 0 or 1$"),
    # The calendar and the set are named, not the index or the parameter.
    ("Load", table_of({"d": [dt.datetime(2023, 1, 1)], "Load": [1.0]}), {},
     r"^Data for Load refused: Date 2023-01-01 00:00:00 in column d at row 0 is not in "
     r"calendar Days \(2024-01-01 00:00:00 to 2024-01-05 00:00:00\)$"),
    ("Load", table_of({"d": ["2023-01-01"], "Load": [1.0]}), {},
     r"^Data for Load refused: Element '2023-01-01' in column d at row 0 is not in calendar "
     r"Days \(2024-01-01 00:00:00 to 2024-01-05 00:00:00\)$"),
    ("Twin", table_of({"c": ["Rome"], "Twin": ["Lima"]}), {"checking": True},
     "^Data for Twin refused: Element 'Lima' in column Twin at row 0 is not in set Cities$"),
    ("Motto", table_of({"c": ["Rome"], "Motto": ["a\0b"]}), {},
     "^Data for Motto refused: Text with a null character in column Motto at row 0$"),
    ("Price", table_of({"c": ["Rome"], "Price": [1.0], "Flow": [1.0]}), {},
     "^Identifier Flow has different index domain than the first identifier$"),
    ("Flow", table_of({"c": ["Rome"], "Flow": [1.0]}), {}, "^Domain index c2 not present in table$"),
    ("Price", table_of({"c": ["Rome"], "k": ["A"], "Price": [1.0]}), {},
     "^Index k is not in the index domain of the identifiers$"),
    ("Price", table_of({"Price": [1.0]}).append_column("c", pa.array([1])).select([1, 0]), {},
     "^Column c of type int64 cannot feed index c$"),
    ("Price", table_of({"c": ["Rome"], "Other": [1.0]}).rename_columns(["c", "Price2"]), {},
     "^Identifier Price not present in dataframe$"),
    ("Price", {"c": ["Rome"]}, {}, "^Not an Arrow table: Type error: Could not unwrap Table"),
    # Index names as codes over a dictionary follow the same rules, at the row that uses them.
    ("Price", coded({"c": ["Rome", "Lima"], "Price": [1.0, 2.0]}), {"checking": True},
     "^Data for Price refused: Element 'Lima' in column c at row 1 is not in set Cities$"),
    ("Price", table_of({"c": pa.DictionaryArray.from_arrays(pa.array([0, None], pa.int8()),
                                                            ["Rome"]), "Price": [1.0, 2.0]}), {},
     "^Data for Price refused: Null or empty cell in index column c at row 1$"),
    ("Price", coded({"c": ["Rome", "a\0b"], "Price": [1.0, 2.0]}), {},
     "^Data for Price refused: Element name with a null character in column c at row 1$"),
    ("Twin", coded({"c": ["Rome"], "Twin": ["Oslo"]}, "Twin"), {},
     "^Column Twin of type dictionary<values=string, indices=int32, ordered=0> cannot feed"),
    # Refused at the third column's handle, after handles were made for the first two.
    ("Price", table_of({"c": ["Rome"], "Price": [1.0], "Missing": [1.0]}), {},
     "^Error code: 121, message: .*'Missing'"),
]


def assert_refused_unchanged(api, runtime, name, table, options, message):
    before = {n: api.get_values(n) for n in ("Price", "Units", "Open", "Twin", "Load", "Motto")}
    cities = api.get_set_values("Cities")
    live = runtime.live_identifier_handles()
    runtime.reset()
    with pytest.raises(RuntimeError, match=message):
        api.add_values_dataframe_arrow(name, table, options)
    assert runtime.live_identifier_handles() == live
    for operation in ("IdentifierEmpty", "ValueAssign", "ValueAssignMulti", "SetElementNumber",
                      "SetAddElementRecursiveMulti"):
        assert runtime.calls(operation) == 0, operation
    assert {n: api.get_values(n) for n in before} == before
    assert api.get_set_values("Cities") == cities


@pytest.mark.parametrize("name, table, options, message", REFUSED_WRITES)
def test_refused_writes_change_nothing(kinds, runtime, name, table, options, message):
    assert_refused_unchanged(kinds, runtime, name, table, options, message)


def second_row(name, good, bad, value_type):
    """Rome's value is refused in row 1, after Oslo's good one."""
    return table_of({"c": ["Oslo", "Rome"], name: pa.array([good, bad], value_type)})


OUT_OF_64 = "is out of range for a 64-bit integer$"
INT_RANGE = "which holds integers from -2147483648 to 2147483647$"


def refused(name, text):
    return f"^Data for {name} refused: {text}"


# Numbers that do not fit the identifier's storage: refused naming the column and the row,
# never wrapped, rounded or skipped as a null (docs/arrow-adapter.md has the rules).
NUMBER_REFUSALS = [
    ("Units", second_row("Units", 1, 2**64 - 1, pa.uint64()),
     refused("Units", "Value 18446744073709551615 in column Units at row 1 " + OUT_OF_64)),
    ("Price", second_row("Price", 1, 2**63, pa.uint64()),
     refused("Price", "Value 9223372036854775808 in column Price at row 1 " + OUT_OF_64)),
    ("Units", second_row("Units", 1, 10**30, pa.decimal128(38, 0)),
     refused("Units", "Value 1000000000000000000000000000000 in column Units at row 1 " +
             OUT_OF_64)),
    ("Price", second_row("Price", 1, -(10**20), pa.decimal128(38, 0)),
     refused("Price", "Value -100000000000000000000 in column Price at row 1 " + OUT_OF_64)),
    ("Units", second_row("Units", Decimal("1.00"), Decimal("1.50"), pa.decimal128(5, 2)),
     refused("Units", "Value 1.5 in column Units at row 1 is not a whole number$")),
    ("Price", second_row("Price", 1, 2**53 + 1, pa.int64()),
     refused("Price", "Value 9007199254740993 in column Price at row 1 has no exact double "
             "value$")),
    ("Units", second_row("Units", 1, 3e9, pa.float64()),
     refused("Units", "Value 3000000000 in column Units at row 1 is out of range for identifier "
             "Units, " + INT_RANGE)),
    ("Units", second_row("Units", 1, 1e19, pa.float64()),
     refused("Units", "Value 10000000000000000000 in column Units at row 1 is out of range for "
             "identifier Units, " + INT_RANGE)),
    ("Units", second_row("Units", 1, -2.5e9, pa.float64()), "-2500000000 .* is out of range"),
    ("Units", second_row("Units", 1, float("nan"), pa.float64()), "nan .* is not a finite number"),
    ("Load", table_of({"d": pa.array([1704153600, 2**62], pa.timestamp("s")), "Load": [1.0, 2.0]}),
     refused("Load", "Value 4611686018427387904 in column d at row 1 is out of range for a point "
             "in time$")),
]


@pytest.mark.parametrize("update", [False, True])
@pytest.mark.parametrize("name, table, message", NUMBER_REFUSALS)
def test_numbers_that_do_not_fit_are_refused(kinds, runtime, name, table, message, update):
    assert_refused_unchanged(kinds, runtime, name, table, {"update": update}, message)


NAN = float("nan")
MANY_BAD = [1.0, NAN] * 12  # 12 rows at fault: 1, 3, ..., 23


def nan_line(name, row):
    return (f"  Value nan in column {name} at row {row} is not a finite number, which identifier "
            f"{name} cannot hold")


# The check goes on after a bad cell: one refusal lists the first 10 rows at fault (every
# fault of each) and counts them all; its class is the faults' own when they share one.
LISTED_REFUSALS = [
    (["Price"], {"c": ["Rome"] * 24, "Price": MANY_BAD}, {}, veltopy.RefusedValueError,
     "Data for Price refused at 12 rows (the first 10 listed):\n" +
     "\n".join(nan_line("Price", row) for row in range(1, 21, 2))),
    (["Load"], {"d": ["2023-12-31", "2024-01-02", "2024-02-01"], "Load": [1.0, 2.0, 3.0]}, {},
     veltopy.UnknownElementError,
     "Data for Load refused at 2 rows:\n"
     "  Element '2023-12-31' in column d at row 0 is not in calendar Days (2024-01-01 00:00:00 "
     "to 2024-01-05 00:00:00)\n"
     "  Element '2024-02-01' in column d at row 2 is not in calendar Days (2024-01-01 00:00:00 "
     "to 2024-01-05 00:00:00)"),
    # Two faults in one row, of two kinds, and two identifiers written at once.
    (["Price", "Units"], {"c": ["Lima", "Rome"], "Price": [NAN, 1.0], "Units": [1, 2**40]},
     {"checking": True}, veltopy.RefusedValueError,
     "Data for Price, Units refused at 2 rows:\n"
     "  Element 'Lima' in column c at row 0 is not in set Cities\n" + nan_line("Price", 0) +
     "\n  Value 1099511627776 in column Units at row 1 is out of range for identifier Units, "
     "which holds integers from -2147483648 to 2147483647"),
    (["Units"], {"c": ["Oslo", "Rome"], "Units": [3e9, -1e19]}, {}, veltopy.OutOfRangeError,
     "Data for Units refused at 2 rows:\n  Value 3000000000 in column Units at row 0 is out of "
     "range for identifier Units, which holds integers from -2147483648 to 2147483647\n  Value "
     "-10000000000000000000 in column Units at row 1 is out of range for identifier Units, "
     "which holds integers from -2147483648 to 2147483647"),
]


@pytest.mark.parametrize("names, columns, options, error, message", LISTED_REFUSALS)
def test_a_refusal_lists_the_rows_at_fault(kinds, names, columns, options, error, message):
    before = {n: kinds.get_values(n) for n in ("Price", "Units", "Load")}
    table = table_of(columns)
    with pytest.raises(error) as raised:
        if len(names) == 1:
            kinds.add_values_dataframe_arrow(names[0], table, options)
        else:
            kinds.multi_add_values_dataframe_arrow(table, options)
    assert type(raised.value) is error and str(raised.value) == message
    assert {n: kinds.get_values(n) for n in before} == before
    assert kinds.get_set_values("Cities") == ["Oslo", "Rome"]


def texts(offsets, data, validity=None, large=False):
    """A text column made straight from its buffers, unchecked."""
    kind = "q" if large else "i"
    return pa.Array.from_buffers(pa.large_string() if large else pa.string(), len(offsets) - 1,
                                 [validity, pa.py_buffer(array.array(kind, offsets)),
                                  pa.py_buffer(data)])


def codes(values, names=("Rome", "Oslo"), validity=None):
    return pa.DictionaryArray.from_buffers(pa.dictionary(pa.int32(), pa.string()), len(values),
                                           [validity, pa.py_buffer(array.array("i", values))],
                                           pa.array(names))


def validity(*bits):
    return pa.py_buffer(bytes([sum(bit << at for at, bit in enumerate(bits))]))


@pytest.mark.parametrize("column", [
    texts([0, 4], b"\xff\xfe\xfd\xfc"),
    texts([0, 4], b"\xff\xfe\xfd\xfc", large=True),
    # Each value alone is not UTF-8, though the bytes together are.
    texts([0, 1, 2], b"\xc3\xa9"),
    texts([0, 4, 2], b"RomeOslo"),
    texts([0, 9, 8], b"RomeOslo"),
    codes([0, 2]),
    codes([-1, 0]),
    codes([0, 0], names=texts([0, 4, 8], b"R\xffmeOslo")),
])
def test_a_table_that_fails_validation_is_refused(kinds, column):
    before = kinds.get_values("Price")
    table = pa.table({"c": column, "Price": [1.0] * len(column)})
    with pytest.raises(RuntimeError, match="^Invalid Arrow table: Invalid: Column 0: "):
        kinds.add_values_dataframe_arrow("Price", table, {})
    assert kinds.get_values("Price") == before


@pytest.mark.parametrize("column", [
    # What sits under a null cell is not read: the table is as sound as Arrow takes it.
    texts([0, 4, 8], b"Rome\xff\xfe\xfd\xfc", validity(1, 0)),
    codes([0, 7], validity=validity(1, 0)),
    texts([0, 4, 4, 8], b"RomeOslo", large=True),
])
def test_cells_under_nulls_and_empty_values_pass_validation(kinds, column):
    table = pa.table({"c": column, "Price": [1.0] * len(column)})
    with pytest.raises(RuntimeError, match="^Data for Price refused: Null or empty cell"):
        kinds.add_values_dataframe_arrow("Price", table, {})


def test_a_runtime_refusal_while_flushing_raises(kinds, runtime):
    runtime.inject("ValueAssignMulti", 777, "disk full")
    with pytest.raises(RuntimeError, match="^Error code: 777, message: .*disk full"):
        kinds.add_values_dataframe_arrow("Price", small(), {"update": True})


@pytest.mark.parametrize("name, operation", [("Cube", "ValueNextMulti"), ("Rate", "ValueRetrieve")])
def test_a_refused_read_raises_instead_of_returning_fewer_rows(kinds, runtime, name, operation):
    runtime.inject(operation, 999, "lost contact")
    with pytest.raises(RuntimeError, match="^Error code: 999, message: .*lost contact"):
        kinds.get_values_dataframe_arrow(name, [])
    runtime.inject(operation, 999, "lost contact")
    with pytest.raises(RuntimeError, match="^Error code: 999"):
        kinds.get_values(name)


def test_long_names_and_texts_round_trip(kinds):
    city = "N" * 300
    motto = "ä" * 3000
    kinds.add_values_dataframe_arrow("Motto", table_of({"c": [city], "Motto": [motto]}), {})
    table = kinds.get_values_dataframe_arrow("Motto", [])
    assert table.to_pydict() == {"c": [city], "Motto": [motto]}
    kinds.add_values_dataframe_arrow("Motto", table, {})
    assert kinds.get_values("Motto") == {city: motto}


# Names of very different lengths (the read copies names in fixed steps), in every order and
# across the boundary of two stream batches (65,536 rows).
VARIED_NAMES = ["a", "b" * 15, "c" * 16, "d" * 17, "ø" * 16, "e" * 33, "f" * 300, "g" * 31, "h"]


@pytest.fixture
def varied(open_model):
    inner = [f"J{n}" for n in range(7300)]
    rows = [[j, name, n + 1.0] for n, name in enumerate(VARIED_NAMES) for j in inner]
    api = open_model({"roots": [{"name": "Varied", "nodes": [
        {"kind": "set", "name": "Words", "index": ["w"], "elements": VARIED_NAMES},
        {"kind": "set", "name": "Inner", "index": ["j"], "elements": inner},
        {"kind": "parameter", "name": "V", "domain": ["j", "w"], "data": rows}]}]})
    expected = {"j": [j for j in inner for _ in VARIED_NAMES],
                "w": VARIED_NAMES * len(inner),
                "V": [n + 1.0 for _ in inner for n in range(len(VARIED_NAMES))]}
    return api, expected


@pytest.mark.parametrize("categorical", [False, True])
def test_names_of_every_length_are_read_whole(varied, categorical):
    api, expected = varied
    table = api.get_values_dataframe_arrow("V", [], categorical)
    table.validate(full=True)
    assert table.to_pydict() == expected
    batches = list(api.get_values_record_batches("V", categorical))
    assert len(batches) == 2
    for batch in batches:
        batch.validate(full=True)
    assert pa.Table.from_batches(batches).to_pydict() == expected


def test_a_utf8_column_past_its_limit_is_refused_and_read_encoded(open_model):
    # 2,000 rows of a name of 1,100,000 bytes: 2.2 GB, past the 2 GiB a utf8 column holds.
    long_name = "x" * 1_100_000
    inner = [f"J{n}" for n in range(2000)]
    api = open_model({"roots": [{"name": "Long", "nodes": [
        {"kind": "set", "name": "Words", "index": ["w"], "elements": [long_name]},
        {"kind": "set", "name": "Inner", "index": ["j"], "elements": inner},
        {"kind": "parameter", "name": "V", "domain": ["w", "j"]}]}]})
    # Written by code: the long name is looked up once, not once a row.
    words = pa.DictionaryArray.from_arrays(pa.array([0] * 2000, pa.int32()), [long_name])
    api.add_values_dataframe_arrow("V", pa.table({"w": words, "j": inner, "V": [1.0] * 2000}),
                                   {})
    message = ("^Cannot build column w: its names take 2200000000 bytes, more than the "
               "2147483647 a utf8 column holds; read it with categorical=True$")
    with pytest.raises(RuntimeError, match=message):
        api.get_values_dataframe_arrow("V", [])
    with pytest.raises(RuntimeError, match=message):
        api.get_values_record_batches("V").read_all()
    coded = api.get_values_dataframe_arrow("V", [], True)
    assert coded["w"].chunk(0).dictionary.to_pylist() == [long_name]
    assert coded["w"].chunk(0).indices.to_pylist() == [0] * 2000
    assert coded["j"].to_pylist() == inner


def test_returned_tables_are_freed(kinds):
    table = kinds.get_values_dataframe_arrow("Cube", [])
    reference = weakref.ref(table)
    del table
    gc.collect()
    assert reference() is None


def test_grid_reads_every_value(connect, tmp_path):
    # Many reader batches, taken a run at a time: every tuple and value in order.
    api = connect(write_grid_project(tmp_path / "grid.json", 300, 20))
    api.walk_model(0)
    table = api.get_values_dataframe_arrow("P", [])
    assert table.to_pydict() == {
        "i": [f"I{r}" for r in range(300) for _ in range(20)],
        "j": [f"J{c}" for _ in range(300) for c in range(20)],
        "P": [grid_value(r, c, 20) for r in range(300) for c in range(20)]}
    # Each name once in the dictionary, however many rows name it.
    coded = api.get_values_dataframe_arrow("P", [], True)
    assert [len(coded[name].chunk(0).dictionary) for name in ("i", "j")] == [300, 20]
    assert coded.cast(table.schema).equals(table)


def grid(connect, tmp_path, rows=200, columns=100):
    api = connect(write_grid_project(tmp_path / "grid.json", rows, columns))
    api.walk_model(0)
    return api


# A stream reads batches as they are asked for; other calls may run between two batches, and
# a change of the identifier makes the next batch raise, never a mix of old and new data.
CHANGES = {
    "none": None,
    "update one value": lambda api: api.add_values_dataframe_arrow(
        "P", pa.table({"i": ["I0"], "j": ["J0"], "P": [5.0]}), {"update": True}),
    "replace": lambda api: api.add_values_dataframe_arrow(
        "P", pa.table({"i": ["I0"], "j": ["J0"], "P": [5.0]}), {}),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("categorical", [False, True])
def test_a_stream_reads_batches_and_refuses_a_changed_identifier(connect, tmp_path, runtime,
                                                                 change, categorical):
    api = grid(connect, tmp_path, 400, 500)
    whole = api.get_values_dataframe_arrow("P", [], categorical)
    handles = runtime.live_identifier_handles()
    reader = api.get_values_record_batches("P", categorical)
    assert reader.schema == whole.schema
    first = reader.read_next_batch()
    assert 0 < first.num_rows < whole.num_rows
    # Other calls of the connection are allowed between two batches.
    plain = api.get_values_dataframe_arrow("P", [])
    if CHANGES[change] is None:
        rest = reader.read_all()
        streamed = pa.Table.from_batches([first, *rest.to_batches()])
        assert streamed.schema == whole.schema
        assert streamed.cast(plain.schema).equals(plain)
    else:
        CHANGES[change](api)
        for _ in range(2):  # a failed stream keeps failing, never ends as if complete
            with pytest.raises(RuntimeError, match="^Identifier P changed while it was "
                                                   "streamed"):
                reader.read_next_batch()
    del reader
    gc.collect()
    assert runtime.live_identifier_handles() == handles


def test_a_stream_is_interrupted_and_outlives_nothing(connect, tmp_path, runtime):
    api = grid(connect, tmp_path, 400, 500)
    reader = api.get_values_record_batches("P")
    reader.read_next_batch()
    veltopy_reference.diagnostics().raise_signal("VeltoValueNextMultiW", 2)
    with pytest.raises(KeyboardInterrupt):
        reader.read_all()
    with pytest.raises(KeyboardInterrupt):
        reader.read_next_batch()
    # A stream left open does not keep its connection from closing.
    open_reader = api.get_values_record_batches("P")
    api.close()
    with pytest.raises(veltopy.ConnectionClosedError):
        open_reader.read_next_batch()
    del open_reader, reader
    gc.collect()


# Calendar columns as timestamps over more rows than a reader's batch and a stream's batch:
# Load over a set and a calendar of hours; Due over the hours and the set, valued in a
# calendar of days, so that one table holds two calendars.
HOURS = [dt.datetime(2024, 1, 1) + dt.timedelta(hours=h) for h in range(30 * 24)]
DATED_CITIES = [f"C{k}" for k in range(100)]


def hour_name(hour):
    return hour.strftime("%Y-%m-%d %H:00")


def due_day(k, h):
    return dt.datetime(2024, 1, 1 + (k + h) % 31)


DATED_MODEL = {"roots": [{"name": "Dated", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": DATED_CITIES},
    {"kind": "calendar", "name": "Hours", "index": ["h"], "begin": "2024-01-01",
     "end": "2024-01-30", "unit": "hour"},
    {"kind": "calendar", "name": "Days", "index": ["d"], "begin": "2024-01-01",
     "end": "2024-01-31"},
    {"kind": "parameter", "name": "Load", "domain": ["c", "h"], "data": [
        [city, hour_name(hour), k * 1000 + h + 0.5]
        for k, city in enumerate(DATED_CITIES) for h, hour in enumerate(HOURS)]},
    {"kind": "element_parameter", "name": "Due", "domain": ["h", "c"], "range": "Days",
     "data": [[hour_name(hour), city, due_day(k, h).strftime("%Y-%m-%d")]
              for h, hour in enumerate(HOURS) for k, city in enumerate(DATED_CITIES)
              if (k + h) % 7 == 0]},
]}]}

DATED_READS = {
    "Load": ({"c": pa.string(), "h": TS, "Load": pa.float64()},
             {"c": [c for c in DATED_CITIES for _ in HOURS], "h": HOURS * len(DATED_CITIES),
              "Load": [k * 1000 + h + 0.5 for k in range(len(DATED_CITIES))
                       for h in range(len(HOURS))]}),
    "Due": ({"h": TS, "c": pa.string(), "Due": TS},
            {"h": [hour for h, hour in enumerate(HOURS) for k in range(len(DATED_CITIES))
                   if (k + h) % 7 == 0],
             "c": [c for h in range(len(HOURS)) for k, c in enumerate(DATED_CITIES)
                   if (k + h) % 7 == 0],
             "Due": [due_day(k, h) for h in range(len(HOURS)) for k in range(len(DATED_CITIES))
                     if (k + h) % 7 == 0]}),
}


@pytest.mark.parametrize("name", DATED_READS)
@pytest.mark.parametrize("categorical", [False, True])
def test_calendar_columns_are_timestamps_across_batches(open_model, name, categorical):
    api = open_model(DATED_MODEL)
    types, columns = DATED_READS[name]
    table = api.get_values_dataframe_arrow(name, [], categorical)
    # Only the set's names are dictionary-encoded; the calendars stay timestamps.
    coded = pa.dictionary(pa.int32(), pa.utf8())
    assert table.schema.types == [coded if categorical and t == pa.string() else t
                                  for t in types.values()]
    plain = table.cast(pa.schema(types))
    assert plain.to_pydict() == columns
    # Each batch of a categorical stream has a dictionary of its own: compared as names.
    batches = list(api.get_values_record_batches(name, categorical))
    assert name == "Due" or len(batches) > 1
    assert pa.Table.from_batches(batches, table.schema).cast(plain.schema).equals(plain)
    api.add_values_dataframe_arrow(name, table, {})
    assert api.get_values_dataframe_arrow(name, [], categorical).equals(table)


class Stop(Exception):
    pass


def stop(signum, frame):
    raise Stop


# Ctrl-C (or another handler's exception) between two batches of a read stops it: the
# handler's exception is raised, no handle is left behind, and the connection reads again.
@pytest.mark.parametrize("after, handler, raised", [
    (0, signal.default_int_handler, KeyboardInterrupt),
    (3, signal.default_int_handler, KeyboardInterrupt),
    (1, stop, Stop),
])
@pytest.mark.parametrize("categorical", [False, True])
def test_a_signal_stops_a_read_between_batches(connect, tmp_path, runtime, after, handler, raised,
                                              categorical):
    api = grid(connect, tmp_path)
    handles = runtime.live_identifier_handles()
    previous = signal.signal(signal.SIGINT, handler)
    try:
        veltopy_reference.diagnostics().raise_signal("VeltoValueNextMultiW", after)
        with pytest.raises(raised):
            api.get_values_dataframe_arrow("P", [], categorical)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert runtime.calls("ValueNextMulti") == after + 1
    assert runtime.live_identifier_handles() == handles
    assert api.get_values_dataframe_arrow("P", [], categorical).num_rows == 20_000


# A write the runtime refuses part-way puts back what it changed before it raises: values of
# three batches, texts longer than a read slot, and new elements that reach two supersets.
BIG = [f"B{n}" for n in range(1, 3001)]
UNDO_MODEL = {"roots": [{"name": "Undo", "nodes": [
    {"kind": "set", "name": "Big", "index": ["b"], "elements": BIG},
    {"kind": "set", "name": "Region", "index": ["r"], "elements": ["Oslo", "Rome", "Lima"]},
    {"kind": "set", "name": "North", "subset_of": "Region", "elements": ["Oslo", "Rome"]},
    {"kind": "set", "name": "Far", "subset_of": "North", "index": ["f"], "elements": ["Oslo"]},
    {"kind": "parameter", "name": "P", "domain": ["b"],
     "data": [[name, n] for n, name in enumerate(BIG[:2500], 1)]},
    {"kind": "parameter", "name": "R", "domain": ["b"], "storage": "integer",
     "data": [["B3", 3]]},
    {"kind": "string_parameter", "name": "S", "domain": ["b"],
     # Texts around the read slot of 1024 characters (the length a read reports counts the
     # terminating null): the first fits, the others are read again whole.
     "data": [["B1", "x" * 2000], ["B2", "short"], ["B4", "u" * 1023], ["B5", "v" * 1024],
              ["B6", "w" * 1025]]},
    {"kind": "parameter", "name": "Q", "domain": ["f"], "data": [["Oslo", 1]]},
]}]}

UNDO_CASES = [
    # table, operation refused, successful calls of it before the refusal
    ({"b": BIG, "P": [7.0] * 3000}, "ValueAssignMulti", 1),
    ({"b": BIG[:100], "S": ["t"] * 100}, "ValueAssignMulti", 0),
    ({"b": BIG[:5], "P": [1.0] * 5, "S": ["y" * 1500] * 5}, "ValueAssignMulti", 1),
    # Without update: P's old values erased, R's erasure refused.
    ({"b": BIG[:5], "P": [1.0] * 5, "R": [1] * 5}, "ValueAssignMulti", 1),
    # With update, few rows beside what P holds: P's old values are kept tuple by tuple.
    ({"b": ["B1", "B1", "B2999"], "P": [9.0, 8.0, 7.0], "R": [5, 6, 7]}, "ValueAssignMulti", 1),
    ({"f": ["Oslo", "Lima", "Bern"], "Q": [4.0, 5.0, 6.0]}, "ValueAssignMulti", 0),
    ({"f": ["Rome", "Bern"], "Q": [4.0, 5.0]}, "SetAddElementRecursiveMulti", 0),
]


def undo_snapshot(api):
    data = {name: api.get_values(name) for name in ("P", "R", "S", "Q")}
    data.update({name: api.get_set_values(name) for name in ("Big", "Region", "North", "Far")})
    return data


@pytest.mark.parametrize("columns, operation, after, update", [
    (*case, update) for case in UNDO_CASES for update in (False, True)])
def test_a_write_refused_part_way_puts_back_what_it_changed(open_model, runtime, columns,
                                                            operation, after, update):
    api = open_model(UNDO_MODEL)
    before = undo_snapshot(api)
    handles = runtime.live_identifier_handles()
    runtime.inject(operation, 777, "refused", after=after)
    with pytest.raises(RuntimeError, match="^Error code: 777, message: .*refused"):
        api.multi_add_values_dataframe_arrow(pa.table(columns), {"update": update})
    runtime.reset()
    assert undo_snapshot(api) == before
    assert runtime.live_identifier_handles() == handles
    # The same write goes through once nothing refuses it.
    api.multi_add_values_dataframe_arrow(pa.table(columns), {"update": update})
    assert undo_snapshot(api) != before


# Streams are written batch by batch as one write; a refusal in any batch puts back what the
# earlier batches wrote, new elements included, and numbers rows from the start of the stream.
def stream_of(*batches):
    tables = [pa.table(batch) for batch in batches]
    return pa.RecordBatchReader.from_batches(tables[0].schema,
                                             [b for t in tables for b in t.to_batches()])


STREAM_BATCHES = [{"b": ["B1", "B2"], "P": [10.0, 20.0]},
                  {"b": ["B9001", "B3"], "P": [30.0, 40.0]},
                  {"b": ["B9002", "B4"], "P": [50.0, 60.0]}]


@pytest.mark.parametrize("update", [False, True])
def test_a_stream_is_written_as_one_table(open_model, update):
    api = open_model(UNDO_MODEL)
    api.multi_add_values_dataframe_arrow(stream_of(*STREAM_BATCHES), {"update": update})
    streamed = undo_snapshot(api)
    assert {"B9001": 30.0, "B3": 40.0}.items() <= streamed["P"].items()
    assert (len(streamed["P"]) == 6) != update
    # The same rows as one table change nothing more.
    api.multi_add_values_dataframe_arrow(
        pa.concat_tables([pa.table(b) for b in STREAM_BATCHES]), {"update": update})
    assert undo_snapshot(api) == streamed
    # A single batch is a stream too.
    api.add_values_dataframe_arrow("P", pa.record_batch({"b": ["B5"], "P": [5.5]}),
                                   {"update": True})
    assert api.get_values("P")["B5"] == 5.5


@pytest.mark.parametrize("update", [False, True])
@pytest.mark.parametrize("third, fault, message", [
    ({"b": ["B9003", "B5"], "P": [1.0, float("nan")]}, None,
     r"column P at row 5 is not a finite number.*stream batch 3; 4 rows"),
    ({"b": ["B9003", None], "P": [1.0, 2.0]}, None, r"index column b at row 5.*stream batch 3"),
    ({"b": ["B9003", "B5"], "P": [1.0, 2.0]}, "ValueAssignMulti", r"777.*stream batch 3"),
])
def test_a_refusal_in_the_third_batch_leaves_the_data_as_it_was(open_model, runtime, update,
                                                                  third, fault, message):
    api = open_model(UNDO_MODEL)
    before = undo_snapshot(api)
    if fault:
        # Without update, erasing the old values comes before the first batch.
        runtime.inject(fault, 777, "refused", after=2 if update else 3)
    with pytest.raises(RuntimeError, match=message):
        api.multi_add_values_dataframe_arrow(stream_of(*STREAM_BATCHES[:2], third),
                                             {"update": update})
    runtime.reset()
    assert undo_snapshot(api) == before
    # The second batch's new element went with its value: back in the set, it brings none.
    api.add_set_values("Big", ["B9001"], {"update": True})
    assert "B9001" not in api.get_values("P")


def test_update_keeps_only_the_values_it_touches(open_model, runtime):
    api = open_model(UNDO_MODEL)
    before = undo_snapshot(api)
    runtime.reset()
    # 2,500 values held, a write of three rows adding an element: three values kept, none read
    # in bulk, however large the identifier.
    write = pa.table({"b": ["B1", "B2", "B9100"], "P": [5.0, 6.0, 7.0]})
    runtime.inject("ValueAssignMulti", 777, "refused", after=0)
    with pytest.raises(RuntimeError, match="777"):
        api.multi_add_values_dataframe_arrow(write, {"update": True})
    assert (runtime.calls("ValueNextMulti"), runtime.calls("ValueRetrieve")) == (0, 3)
    runtime.reset()
    assert undo_snapshot(api) == before


# A value the runtime keeps inactive over an element taken out of its set comes back with the
# element; an update that brings the element back and is refused leaves it inactive again.
PARKED_MODEL = {"roots": [{"name": "Parked", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": ["Oslo", "Rome"]},
    {"kind": "parameter", "name": "Q", "domain": ["c"], "data": [["Oslo", 1], ["Rome", 2]]},
]}]}


def test_a_refused_update_leaves_an_inactive_value_inactive(open_model, runtime):
    api = open_model(PARKED_MODEL)
    api.add_set_values("Cities", ["Oslo"], {})
    assert api.get_values("Q") == {"Oslo": 1.0}
    runtime.inject("ValueAssignMulti", 777, "refused", after=0)
    with pytest.raises(RuntimeError, match="777"):
        api.add_values_dataframe_arrow("Q", pa.table({"c": ["Rome"], "Q": [9.0]}),
                                       {"update": True})
    runtime.reset()
    assert (api.get_set_values("Cities"), api.get_values("Q")) == (["Oslo"], {"Oslo": 1.0})
    # Its element back, the inactive value is there as it was.
    api.add_set_values("Cities", ["Rome"], {"update": True})
    assert api.get_values("Q") == {"Oslo": 1.0, "Rome": 2.0}


# Ctrl-C between two batches of a write puts back what the write changed and raises
# KeyboardInterrupt: a table (full and with update, adding an element) and a stream.
@pytest.mark.parametrize("write, update", [
    (lambda t: t, False),
    (lambda t: t, True),
    (lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=5000)),
     False),
])
def test_ctrl_c_during_a_write_puts_the_data_back(connect, tmp_path, runtime, write, update):
    api = connect(write_grid_project(tmp_path / "grid.json", 200, 100))
    api.walk_model(0)
    before = api.get_values_dataframe_arrow("P", [])
    sets = (api.get_set_values("I"), api.get_set_values("J"))
    handles = runtime.live_identifier_handles()
    changed = pa.table({"i": pa.concat_arrays([before["i"].combine_chunks(), pa.array(["New"])]),
                        "j": pa.concat_arrays([before["j"].combine_chunks(), pa.array(["J0"])]),
                        "P": pa.array([0.5] * (before.num_rows + 1))})
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        veltopy_reference.diagnostics().raise_signal("VeltoValueAssignMultiW", 3)
        with pytest.raises(KeyboardInterrupt):
            api.add_values_dataframe_arrow("P", write(changed), {"update": update})
    finally:
        signal.signal(signal.SIGINT, previous)
    runtime.reset()
    assert api.get_values_dataframe_arrow("P", []).equals(before)
    assert (api.get_set_values("I"), api.get_set_values("J")) == sets
    assert runtime.live_identifier_handles() == handles


def test_a_refused_replace_leaves_an_inactive_value_inactive(open_model, runtime):
    api = open_model(PARKED_MODEL)
    api.add_set_values("Cities", ["Oslo"], {})
    runtime.inject("ValueAssignMulti", 777, "refused", after=0)
    with pytest.raises(RuntimeError, match="777"):
        api.add_values_dataframe_arrow("Q", pa.table({"c": ["Oslo"], "Q": [5.0]}), {})
    runtime.reset()
    api.add_set_values("Cities", ["Rome"], {"update": True})
    assert api.get_values("Q") == {"Oslo": 1.0, "Rome": 2.0}


# Without update a write replaces what the identifier shows, as an assignment in a procedure
# does: the old visible values are erased, and a value kept inactive stays so. Rows at exactly
# the tuples held, in the runtime's order and each with a value, replace them all and need no
# erasure.
@pytest.mark.parametrize("write, assigns, shown", [
    (lambda api: api.add_values_dataframe_arrow("Q", pa.table({"c": ["Oslo"], "Q": [5.0]}), {}),
     1, {"Oslo": 5.0}),
    (lambda api: api.add_values_dataframe_arrow(
        "Q", pa.table({"c": ["Oslo"], "Q": pa.array([None], pa.float64())}), {}), 1, {}),
    (lambda api: api.add_values_dataframe_arrow(
        "Q", pa.table({"c": pa.array([], pa.string()), "Q": pa.array([], pa.float64())}), {}),
     1, {}),
    (lambda api: api.add_values("Q", {"Oslo": 0.0}, {}), 1, {}),
    (lambda api: api.add_value(
        "Q", veltopy.int_vector([api.get_setelement_number("Cities", "Oslo")]), 7.0, {}),
     1, {"Oslo": 7.0}),
])
def test_a_replace_erases_what_shows_and_keeps_what_is_inactive(open_model, runtime, write,
                                                                 assigns, shown):
    api = open_model(PARKED_MODEL)
    api.add_set_values("Cities", ["Oslo"], {})
    runtime.reset()
    write(api)
    assert runtime.calls("ValueAssignMulti") == assigns
    assert api.get_values("Q") == shown
    api.add_set_values("Cities", ["Rome"], {"update": True})
    assert api.get_values("Q") == {**shown, "Rome": 2.0}


# An element a replace brings back wakes the values the runtime kept inactive over it: the
# replace erases those it does not write, and a refused one leaves them inactive again. A
# stream's later batches do the same with the elements each adds.
PARKED_GRID = {"roots": [{"name": "Parked", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": ["Oslo", "Rome"]},
    {"kind": "set", "name": "Months", "index": ["m"], "elements": ["M1", "M2"]},
    {"kind": "parameter", "name": "F", "domain": ["c", "m"],
     "data": [["Oslo", "M1", 1], ["Rome", "M1", 2]]},
    {"kind": "element_parameter", "name": "Pick", "domain": ["m"], "range": "Cities",
     "data": [["M1", "Rome"]]},
]}]}
WOKEN = {("Oslo", "M1"): 1.0, ("Rome", "M1"): 2.0}
WRITTEN = {("Oslo", "M1"): 5.0, ("Rome", "M2"): 6.0}


# refused: the successful batch writes (ValueAssignMulti) before the one refused.
@pytest.mark.parametrize("batches, refused, shown", [
    ([{"c": ["Oslo", "Rome"], "m": ["M1", "M2"], "F": [5.0, 6.0]}], None, WRITTEN),
    # Erasing what shows once Rome is back, then the write, refused.
    ([{"c": ["Oslo", "Rome"], "m": ["M1", "M2"], "F": [5.0, 6.0]}], 1, WOKEN),
    ([{"c": ["Oslo"], "m": ["M1"], "F": [5.0]}, {"c": ["Rome"], "m": ["M2"], "F": [6.0]}],
     None, WRITTEN),
    # Batch 1 writes over what shows; batch 2 erases what Rome woke and writes; batch 3 refused.
    ([{"c": ["Oslo"], "m": ["M1"], "F": [5.0]}, {"c": ["Rome"], "m": ["M2"], "F": [6.0]},
      {"c": ["Oslo"], "m": ["M2"], "F": [8.0]}], 3, WOKEN),
])
def test_a_replace_bringing_an_element_back_shows_only_what_it_writes(open_model, runtime,
                                                                       batches, refused, shown):
    api = open_model(PARKED_GRID)
    api.add_set_values("Cities", ["Oslo"], {})
    if refused is not None:
        runtime.inject("ValueAssignMulti", 777, "refused", after=refused)
    tables = [pa.table(batch) for batch in batches]
    data = tables[0] if len(tables) == 1 else pa.RecordBatchReader.from_batches(
        tables[0].schema, [t.to_batches()[0] for t in tables])
    if refused is not None:
        with pytest.raises(RuntimeError, match="777"):
            api.add_values_dataframe_arrow("F", data, {})
        runtime.reset()
        assert api.get_set_values("Cities") == ["Oslo"]
        assert api.get_values("F") == {("Oslo", "M1"): 1.0}
        api.add_set_values("Cities", ["Rome"], {"update": True})
    else:
        api.add_values_dataframe_arrow("F", data, {})
    assert api.get_values("F") == shown
    # Nothing else is kept over Rome: out and back, it brings what shows.
    api.add_set_values("Cities", ["Oslo"], {})
    api.add_set_values("Cities", ["Rome"], {"update": True})
    assert api.get_values("F") == shown


@pytest.mark.parametrize("rows", [1, 1500])
def test_a_refused_update_puts_back_what_it_read(connect, tmp_path, runtime, rows):
    # Few rows read the old value at each tuple; many read the whole identifier once. Either
    # way the put-back restores each value, erases those at tuples that held none, and takes
    # the added element out.
    api = grid(connect, tmp_path, 40, 40)
    api.add_values_dataframe_arrow("P", pa.table({"i": ["I0", "I1"], "j": ["J0", "J1"],
                                                  "P": [0.0, 0.0]}), {"update": True})
    before = api.get_values_dataframe_arrow("P", [])
    assert before.num_rows == 1598
    cells = [("I1", "J1")] if rows == 1 else (
        [(f"I{r % 40}", f"J{r // 40}") for r in range(2, rows - 3)]
        + [("I1", "J1"), ("I0", "J0"), ("I5", "J0"), ("New", "J3")])
    table = pa.table({"i": [i for i, _ in cells], "j": [j for _, j in cells],
                      "P": [-1.0 - r for r in range(len(cells))]})
    runtime.inject("ValueAssignMulti", 777, "disk full", after=0 if rows == 1 else 1)
    with pytest.raises(RuntimeError, match="disk full"):
        api.add_values_dataframe_arrow("P", table, {"update": True})
    assert api.get_values_dataframe_arrow("P", []).equals(before)
    assert "New" not in api.get_set_values("I")


def test_a_stream_erases_what_an_element_joining_the_range_wakes(open_model):
    api = open_model(PARKED_GRID)
    api.add_set_values("Cities", ["Oslo"], {})
    assert api.get_values("Pick") == {}
    batches = [pa.table({"m": ["M2"], "Pick": ["Oslo"]}), pa.table({"m": ["M2"], "Pick": ["Rome"]})]
    api.add_values_dataframe_arrow("Pick", pa.RecordBatchReader.from_batches(
        batches[0].schema, [b.to_batches()[0] for b in batches]), {})
    assert api.get_values("Pick") == {"M2": "Rome"}


# Element names are fetched once while their set does not change, whatever the call; a set
# that changed has its names fetched again, and reads show the change.
def test_element_names_are_fetched_once_while_the_set_is_unchanged(open_model, runtime):
    api = open_model(PARKED_GRID)
    runtime.reset()
    first = api.get_values_dataframe_arrow("F", [])
    assert runtime.calls("SetElementToName") == 3  # Oslo, Rome, M1
    runtime.reset()
    assert api.get_values_dataframe_arrow("F", [], True).cast(first.schema).equals(first)
    assert api.get_values("F") == WOKEN and runtime.calls("SetElementToName") == 0
    api.add_values("F", {("Lima", "M2"): 4.0}, {"update": True})
    runtime.reset()
    assert api.get_values_dataframe_arrow("F", [])["c"].to_pylist() == ["Oslo", "Rome", "Lima"]
    # Cities changed: its three names again; M2 met the first time; M1 kept.
    assert runtime.calls("SetElementToName") == 4


def _misaligned(array):
    """The array with every buffer moved one byte off its alignment, as buffers that arrive
    over a network transport may be (the sanitized run reads them with alignment checks)."""
    buffers = []
    for buffer in array.buffers():
        if buffer is None:
            buffers.append(None)
            continue
        shifted = pa.py_buffer(b"\0" + buffer.to_pybytes())
        buffers.append(shifted.slice(1))
    return pa.Array.from_buffers(array.type, len(array), buffers, array.null_count)


@pytest.mark.parametrize("as_stream", [False, True], ids=["table", "stream"])
def test_misaligned_buffers_are_written_as_aligned_ones(kinds, as_stream):
    table = pa.table({"c": _misaligned(pa.array(["Oslo", "Rome"])),
                      "Price": _misaligned(pa.array([1.5, 2.5]))})
    assert table.column("c").chunk(0).buffers()[1].address % 4 != 0
    data = table.to_reader() if as_stream else table
    kinds.add_values_dataframe_arrow("Price", data, {})
    written = kinds.get_values_dataframe_arrow("Price", [])
    assert written.to_pydict() == {"c": ["Oslo", "Rome"], "Price": [1.5, 2.5]}
