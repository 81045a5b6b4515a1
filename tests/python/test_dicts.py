"""Whole identifiers as dictionaries: every key form, what get_values returns can be written
back unchanged, refused keys change nothing, and random data round-trips through both roads."""

import datetime as dt

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_tables import DAY2, DAY3, KINDS_MODEL

GET_CASES = {
    "Price": {"Oslo": 1.5},
    "Units": {"Oslo": -7.0, "Rome": 2147483647.0},
    "Open": {"Rome": 1.0},
    "Twin": {"Oslo": "Rome"},
    "FirstDay": {"Rome": DAY3},
    "Motto": {"Oslo": "Fjord – city ✓"},
    "Flow": {("Oslo", "Rome"): 3.25},
    "Load": {DAY2: 8.0},
    "Cube": {("Oslo", "Rome", "B", "y"): 4.0, ("Rome", "Oslo", "A", "x"): 5.0},
    "Rate": {(): 0.0},
    "Title": {(): "Kinds"},
    "Nothing": {},
}


@pytest.fixture
def kinds(open_model):
    return open_model(KINDS_MODEL)


@pytest.mark.parametrize("name", GET_CASES)
def test_every_kind_is_read_into_a_dict_and_written_back_unchanged(kinds, name):
    values = kinds.get_values(name)
    assert values == GET_CASES[name]
    kinds.add_values(name, values, {})
    assert kinds.get_values(name) == values


@pytest.mark.parametrize("name, data, expected", [
    ("Price", {"Rome": 3}, {"Rome": 3.0}),
    ("Price", {"Rome": 3.0, "Oslo": None}, {"Rome": 3.0}),  # None writes nothing
    # bytes are UTF-8 text, in keys and in text and element values.
    ("Price", {b"Rome": 3.0}, {"Rome": 3.0}),
    ("Flow", {(b"Rome", "Lima"): 1.0}, {("Rome", "Lima"): 1.0}),
    ("Motto", {"Rome": "Zürich ✓".encode()}, {"Rome": "Zürich ✓"}),
    ("Twin", {b"Rome": b"Oslo"}, {"Rome": "Oslo"}),
    ("Load", {b"2024-01-04": 2.0}, {DAY3 + dt.timedelta(days=1): 2.0}),
    ("Units", {"Rome": 4.0}, {"Rome": 4.0}),  # a whole float for an integer
    ("Rate", {(): 2.5}, {(): 2.5}),
    # A calendar's keys may mix moments and element names (an aware moment in UTC).
    ("Load", {DAY3: 1.0, "2024-01-04": 2.0,
              dt.datetime(2024, 1, 5, 1, tzinfo=dt.timezone(dt.timedelta(hours=1))): 3.0},
     {DAY3: 1.0, DAY3 + dt.timedelta(days=1): 2.0, DAY3 + dt.timedelta(days=2): 3.0}),
    ("Price", {"Rome": 1.0, DAY3: 2.0}, None),  # another set's keys do not: refused below
    ("Flow", {("Rome", "Lima"): 1.0}, {("Rome", "Lima"): 1.0}),
])
def test_key_forms(kinds, name, data, expected):
    if expected is None:
        with pytest.raises(RuntimeError, match="mixes kinds in column c"):
            kinds.add_values(name, data, {})
        return
    kinds.add_values(name, data, {})
    assert kinds.get_values(name) == expected


@pytest.mark.parametrize("name, data, options, message", [
    ("Price", {("Rome", "Oslo"): 1.0}, {},
     r"^Key \('Rome', 'Oslo'\) has 2 items for the 1 indices of identifier Price$"),
    ("Flow", {"ab": 1.0}, {},
     r"^Key 'ab' is not a tuple of 2 items for the indices of identifier Flow$"),
    ("Flow", {("Rome",): 1.0}, {}, r"^Key \('Rome',\) has 1 items for the 2 indices"),
    # The key of one index is its element, never a tuple of one.
    ("Price", {("Rome",): 1.0}, {}, r"^Key \('Rome',\) is a tuple, but identifier Price has one "
                                    r"index: give the element 'Rome' as the key itself$"),
    ("Price", {"Rome": b"3"}, {}, "^Column Price of type string cannot feed identifier Price$"),
    ("Rate", {"Rome": 1.0}, {}, r"^Key 'Rome' is not a tuple of 0 items"),
    ("Price", {1: 1.0}, {}, r"^Cannot use 1 of entry 1 for column c$"),
    ("Price", {"Rome": "high"}, {}, "^Column Price of type string cannot feed identifier Price$"),
    # A dict's rows are named by their keys.
    ("Units", {"Rome": 2**40}, {},
     "^Data for Units refused: Value 1099511627776 in column Units at key 'Rome' is out of range"),
    ("Price", {"Lima": 1.0}, {"checking": True},
     "^Data for Price refused: Element 'Lima' in column c at key 'Lima' is not in set Cities$"),
    ("Price", {"Oslo": 1.0, "Rome": float("nan"), "Lima": float("inf")}, {"checking": True},
     "^Data for Price refused at 2 rows:\n  Value nan in column Price at key 'Rome' is not a "
     "finite number, which identifier Price cannot hold\n  Element 'Lima' in column c at key "
     "'Lima' is not in set Cities\n  Value inf in column Price at key 'Lima' is not a finite"),
    ("Load", {dt.datetime(2024, 1, 2, 1, tzinfo=dt.timezone.utc): 1.0}, {},
     r"^Data for Load refused: Date 2024-01-02 01:00:00 in column d at key .* is not in calendar "
     r"\w+ \(2024-01-01 00:00:00 to "),
    ("Cities", {"Oslo": 1.0}, {}, "^Identifier Cities is a set: its elements are written"),
])
def test_refused_dicts_change_nothing(kinds, runtime, name, data, options, message):
    before = {n: kinds.get_values(n) for n in ("Price", "Flow", "Units", "Rate", "Load")}
    runtime.reset()
    with pytest.raises(RuntimeError, match=message):
        kinds.add_values(name, data, options)
    for operation in ("IdentifierEmpty", "ValueAssign", "ValueAssignMulti", "SetElementNumber"):
        assert runtime.calls(operation) == 0, operation
    assert {n: kinds.get_values(n) for n in before} == before


@pytest.mark.parametrize("data, subject", [
    ({b"R\xffme": 1.0}, r"b'R\\xffme' of entry b'R\\xffme' for column c"),
    ({"Rome": b"\xed\xa0\x80"}, r"b'\\xed\\xa0\\x80' of entry 'Rome' for column Motto"),
])
def test_bytes_that_are_not_utf8_are_refused_as_python_refuses_them(kinds, data, subject):
    name = "Motto" if "Rome" in data else "Price"
    before = kinds.get_values(name)
    with pytest.raises(UnicodeDecodeError, match=f"in {subject}: give it as UTF-8$"):
        kinds.add_values(name, data, {})
    assert kinds.get_values(name) == before


def test_get_values_of_a_set_is_refused(kinds):
    with pytest.raises(RuntimeError, match="^Identifier Cities is a set"):
        kinds.get_values("Cities")


# Names that are not blank and hold no control characters; values the double storage keeps.
names = st.text(st.characters(blacklist_categories=("Cc", "Cs")), min_size=1, max_size=40)
names = names.filter(lambda n: n.strip() == n and n != "")
values = st.floats(allow_nan=False, allow_infinity=False).filter(lambda v: v != 0.0)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.dictionaries(st.tuples(names, names), values, max_size=30), st.booleans())
def test_random_data_round_trips(kinds, data, through_table):
    if through_table:
        keys = list(data)
        table = pa.table({"c": pa.array([k[0] for k in keys], pa.string()),
                          "c2": pa.array([k[1] for k in keys], pa.string()),
                          "Flow": pa.array(list(data.values()), pa.float64())})
        kinds.add_values_dataframe_arrow("Flow", table, {})
        back = kinds.get_values_dataframe_arrow("Flow", []).to_pydict()
        assert dict(zip(zip(back["c"], back["c2"]), back["Flow"])) == data
    else:
        kinds.add_values("Flow", data, {})
        assert kinds.get_values("Flow") == data


def test_the_usage_guide_example_of_whole_identifiers_runs():
    import re
    from pathlib import Path

    from conftest import run_python

    guide = (Path(__file__).resolve().parents[2] / "docs" / "python-usage.md").read_text()
    section = guide[guide.index("## Whole identifiers"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    result = run_python(example)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == re.findall(r"# -> (.*)$", example, re.M)
