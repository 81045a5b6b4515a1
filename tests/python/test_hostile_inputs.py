"""Hostile input to the table roads and the dictionaries: wrong Python types, objects that are
not tables, unsupported column types, invalid UTF-8, non-finite numbers, nulls, duplicates,
mismatched domains, a huge text and ten million rows. Each gets a clear exception or its
documented result, and a failing call leaves the model's data as it was."""

import gc
import threading

import pyarrow as pa
import pytest

import veltopy
from conftest import snapshot
from veltopy_reference.grid import write_grid_project



def rate(values, value_type=None, cities=("Rome",)):
    return pa.table({"c": pa.array(list(cities), pa.string()),
                     "Rate": pa.array(values, value_type)})


def invalid_utf8(text):
    """A string array holding the bytes as they are, as from_buffers allows."""
    offsets = pa.array([0, len(text)], pa.int32()).buffers()[1]
    return pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(text)])


def renamed(table, name, raw):
    """The table with one column name replaced by raw bytes (invalid UTF-8 if so chosen): such
    names cannot be made in Python, but arrive in files and streams."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    data = sink.getvalue().to_pybytes()
    assert data.count(name.encode()) == 1 and len(raw) == len(name.encode())
    return pa.ipc.open_stream(pa.py_buffer(data.replace(name.encode(), raw))).read_all()


TABLE = rate([1.0])
UNSUPPORTED_INDEX_TYPES = [
    pa.list_(pa.float64()), pa.struct([("x", pa.float64())]), pa.map_(pa.string(), pa.float64()),
    pa.binary(), pa.float16(), pa.decimal256(40, 2), pa.duration("s"), pa.time32("s"),
    pa.time64("us"),
]
# Names as codes over a dictionary are taken in index columns (test_tables), not as values.
UNSUPPORTED_TYPES = UNSUPPORTED_INDEX_TYPES + [
    pa.dictionary(key, pa.string()) for key in (pa.int8(), pa.int16(), pa.int32(), pa.int64(),
                                                pa.uint8(), pa.uint16(), pa.uint32(), pa.uint64())]


def unsupported_value(value_type):
    return pa.table({"c": ["Rome"], "Rate": pa.array([None], pa.null()).cast(value_type)})


def unsupported_index(value_type):
    if pa.types.is_dictionary(value_type):
        column = pa.array(["Rome"]).dictionary_encode().cast(value_type)
    else:
        column = pa.array([None], pa.null()).cast(value_type)
    return pa.table({"c": column, "Rate": [1.0]})


# (call, exception, message pattern): every call is refused and changes nothing.
REFUSED = [
    # Wrong Python types for every argument.
    (lambda a: a.get_values(7), TypeError, None),
    (lambda a: a.get_values_dataframe_arrow(7, []), TypeError, None),
    (lambda a: a.get_values_dataframe_arrow("Rate", 7), TypeError, None),
    (lambda a: a.add_values_dataframe_arrow(7, TABLE, {}), TypeError, None),
    (lambda a: a.add_values_dataframe_arrow("Rate", TABLE, None), TypeError, None),
    (lambda a: a.add_values_dataframe_arrow("Rate", TABLE, ["update"]), TypeError, None),
    (lambda a: a.multi_add_values_dataframe_arrow(TABLE, None), TypeError, None),
    (lambda a: a.add_values(None, {"Rome": 1.0}, {}), TypeError, None),
    (lambda a: a.add_values("Rate", [("Rome", 1.0)], {}), TypeError, None),
    (lambda a: a.add_values("Rate", {"Rome": 1.0}, None), TypeError, None),
    (lambda a: a.add_values("Rate", {"Rome": "1.0"}, {}), RuntimeError, "Rate"),
    (lambda a: a.add_values("Rate", {1: 1.0}, {}), RuntimeError, None),
    (lambda a: a.add_values("Rate", {("Rome", "Oslo"): 1.0}, {}), RuntimeError, None),
    (lambda a: a.add_values("Rate", {"Rome": 1.0, "Oslo": "x"}, {}), RuntimeError, None),
    (lambda a: a.add_values("Nowhere", {"Rome": 1.0}, {}), RuntimeError, "Nowhere"),
    (lambda a: a.get_values("Nowhere"), RuntimeError, "Nowhere"),
    # Objects that are not tables.
    (lambda a: a.add_values_dataframe_arrow("Rate", {"c": ["Rome"], "Rate": [1.0]}, {}),
     RuntimeError, "^Not an Arrow table"),
    (lambda a: a.add_values_dataframe_arrow("Rate", pa.array([1.0]), {}),
     RuntimeError, "^Not an Arrow table"),
    (lambda a: a.multi_add_values_dataframe_arrow(None, {}), RuntimeError, "^Not an Arrow table"),
    # Unsupported column types, as values and as index columns.
    *[(lambda a, t=t: a.add_values_dataframe_arrow("Rate", unsupported_value(t), {}),
       RuntimeError, "^Column Rate of type .* cannot feed identifier Rate$")
      for t in UNSUPPORTED_TYPES],
    *[(lambda a, t=t: a.add_values_dataframe_arrow("Rate", unsupported_index(t), {}),
       RuntimeError, "^Column c of type .* cannot feed") for t in UNSUPPORTED_INDEX_TYPES],
    # Invalid UTF-8 in a cell.
    (lambda a: a.add_values_dataframe_arrow(
        "Rate", pa.table({"c": invalid_utf8(b"R\xffme"), "Rate": [1.0]}), {}),
     RuntimeError, "^Invalid Arrow table: Invalid: "),
    (lambda a: a.add_values_dataframe_arrow(
        "Label", pa.table({"c": ["Rome"], "Label": invalid_utf8(b"\xc3\x28")}), {}),
     RuntimeError, "^Invalid Arrow table: Invalid: "),
    # ... and in column names, refused as Python's decoding refuses them.
    (lambda a: a.multi_add_values_dataframe_arrow(
        renamed(pa.table({"c": ["Rome"], "Rat\x01": [1.0]}), "Rat\x01", b"Rat\xff"), {}),
     UnicodeDecodeError, "byte 0xff in position 3: invalid start byte in the name of column 1: "),
    (lambda a: a.add_values_dataframe_arrow(
        "Rate", renamed(pa.table({"c\x01": ["Rome"], "Rate": [1.0]}), "c\x01", b"c\xfe"), {}),
     UnicodeDecodeError, "in the name of column 0: give it as UTF-8$"),
    # Non-finite numbers: the runtime holds finite numbers only; integers take whole numbers.
    (lambda a: a.add_values_dataframe_arrow("Rate", rate([float("nan")]), {}), RuntimeError, None),
    (lambda a: a.add_values_dataframe_arrow("Rate", rate([float("inf")]), {"update": True}),
     RuntimeError, None),
    (lambda a: a.add_values("Rate", {"Rome": float("-inf")}, {"update": True}), RuntimeError,
     None),
    (lambda a: a.add_values_dataframe_arrow(
        "Count", pa.table({"c": ["Rome"], "Count": [float("inf")]}), {}), RuntimeError, None),
    # A text cell of 1 MiB, one byte over what a value can hold.
    (lambda a: a.add_values_dataframe_arrow(
        "Label", pa.table({"c": ["Rome"], "Label": ["é" * (1 << 19)]}), {}),
     RuntimeError, "^Column Label holds a text of 1048576 bytes: at most 1048575 can be written"),
    # Nulls in an index column.
    (lambda a: a.add_values_dataframe_arrow("Rate", rate([1.0], cities=[None]), {}),
     RuntimeError, "^Data for Rate refused: Null or empty cell in index column c at row 0$"),
    (lambda a: a.add_values("Rate", {None: 1.0}, {}), RuntimeError, None),
    # Mismatched domains, and an index that is not the identifier's.
    (lambda a: a.multi_add_values_dataframe_arrow(
        pa.table({"c": ["Rome"], "Rate": [1.0], "Distance": [2.0]}), {}),
     RuntimeError, "different index domain"),
    (lambda a: a.add_values_dataframe_arrow(
        "Distance", pa.table({"c": ["Rome"], "Distance": [2.0]}), {}),
     RuntimeError, "^Domain index c2 not present in table$"),
    (lambda a: a.add_values_dataframe_arrow(
        "Rate", pa.table({"c": ["Rome"], "e": ["x"], "Rate": [1.0]}), {}),
     RuntimeError, "^Index e is not in the index domain"),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_hostile_input_is_refused_and_changes_nothing(api, call, error, message):
    before = snapshot(api)
    with pytest.raises(error, match=message):
        call(api)
    assert snapshot(api) == before


def test_tables_in_many_chunks_and_slices_are_written_whole(api):
    chunked = pa.concat_tables([rate([1.0], cities=["Oslo"]), rate([2.0, 3.0],
                                                                  cities=["Rome", "Lima"])])
    api.add_values_dataframe_arrow("Rate", chunked.slice(1), {})
    assert api.get_values("Rate") == {"Rome": 2.0, "Lima": 3.0}


def test_nulls_in_value_columns_are_skipped(api):
    api.add_values_dataframe_arrow("Rate", rate([None, 4.0], cities=["Oslo", "Rome"]), {})
    assert api.get_values("Rate") == {"Rome": 4.0}


def test_duplicate_tuples_keep_the_last_value(api):
    api.add_values_dataframe_arrow("Rate", rate([1.0, 2.0], cities=["Rome", "Rome"]), {})
    assert api.get_values("Rate") == {"Rome": 2.0}


def test_index_columns_out_of_order_go_to_their_domain_position(api):
    table = pa.table({"Distance": [5.0], "c2": ["Lima"], "c": ["Rome"]})
    api.add_values_dataframe_arrow("Distance", table, {})
    assert api.get_values("Distance") == {("Rome", "Lima"): 5.0}


def test_texts_up_to_one_mebibyte_round_trip(api):
    text = "x" * ((1 << 20) - 1)  # the longest a value holds
    api.add_values_dataframe_arrow("Label", pa.table({"c": ["Rome"], "Label": [text]}), {})
    assert api.get_values("Label") == {"Rome": text}
    assert api.get_values_dataframe_arrow("Label", []).column("Label").to_pylist() == [text]


def test_ten_million_rows_are_written(api):
    sizes = {"Oslo": 3_333_334, "Rome": 3_333_333, "Lima": 3_333_333}  # ten million rows
    index = pa.chunked_array([pa.repeat(pa.scalar(name), n) for name, n in sizes.items()])
    values = pa.chunked_array([pa.repeat(pa.scalar(float(i + 1)), n)
                               for i, n in enumerate(sizes.values())])
    api.add_values_dataframe_arrow("Rate", pa.table({"c": index, "Rate": values}), {})
    assert api.get_values("Rate") == {"Oslo": 1.0, "Rome": 2.0, "Lima": 3.0}


# ---- Options: every writing method reads them alike -------------------------------------------

def at_rome():
    return veltopy.int_vector([2])


WRITERS = {
    "add_value": lambda a, o: a.add_value("Rate", at_rome(), 9.0, o),
    "add_values": lambda a, o: a.add_values("Rate", {"Rome": 9.0}, o),
    "add_values_dataframe_arrow": lambda a, o: a.add_values_dataframe_arrow("Rate", TABLE, o),
    "multi_add_values_dataframe_arrow": lambda a, o: a.multi_add_values_dataframe_arrow(TABLE, o),
    "add_set_values": lambda a, o: a.add_set_values("Cities", ["Rome", "Bern"], o),
}


class Truthy:
    """Answers True when asked: still not a bool."""

    def __bool__(self):
        return True


# A misspelt key once meant "not update" and emptied the identifier; a truthy object or "no"
# was guessed at or failed with a cast error.
OPTION_CASES = [
    ({"updte": True},
     r"^Unknown option 'updte' for {method}: the options are \"update\" and \"checking\"$"),
    ({1: True}, r"^Unknown option 1 for {method}"),
    ({"update": "no"}, r'^Option "update" of {method} must be a bool, not str$'),
    ({"checking": 1}, r'^Option "checking" of {method} must be a bool, not int$'),
    ({"update": Truthy()}, r'^Option "update" of {method} must be a bool, not Truthy$'),
]


@pytest.mark.parametrize("method", WRITERS)
@pytest.mark.parametrize("options, message", OPTION_CASES)
def test_every_writing_method_refuses_bad_options_alike(api, method, options, message):
    before = snapshot(api)
    with pytest.raises(TypeError, match=message.format(method=method)):
        WRITERS[method](api, options)
    assert snapshot(api) == before


def test_set_options_keep_or_check_the_members(api):
    members = api.get_set_values("Cities")
    # update keeps the members and adds what the set lacks; checking refuses a name it lacks.
    api.add_set_values("Cities", ["Bern", members[0]], {"update": True})
    assert api.get_set_values("Cities") == [*members, "Bern"]
    before = snapshot(api)
    for options in ({"checking": True}, {"checking": True, "update": True}):
        with pytest.raises(veltopy.UnknownElementError, match="Quito"):
            api.add_set_values("Cities", ["Bern", "Quito"], options)
        assert snapshot(api) == before
    api.add_set_values("Cities", ["Bern"], {"checking": True})
    assert api.get_set_values("Cities") == ["Bern"]


# ---- Python code that runs inside a call -------------------------------------------------------

NESTED = "is in progress on the same connection"


class Hooked:
    """A number whose conversion (or repr) runs action first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return float(self.value)

    def __repr__(self):
        self.action()
        return "Hooked"


def in_thread(action):
    """Runs action on another thread and waits for it: the lock is free while waiting."""
    errors = []

    def run():
        try:
            action()
        except Exception as error:
            errors.append(error)


    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if errors:
        raise errors[0]


# What Python code run inside a call tries on the same connection: every one is refused
# naming the call in progress, and the outer call then fails without writing anything.
INTRUSIONS = {
    "close": lambda a: a.close(),
    "write": lambda a: a.add_values("Rate", {}, {}),
    "read": lambda a: a.get_values_dataframe_arrow("Rate", []),
    "other thread closes": lambda a: in_thread(a.close),
}


# Every road that runs Python code of the caller's while it works: the call each one names.
CONVERTING_ROADS = {
    "add_values": ("add_values", lambda a, hook: a.add_values(
        "Rate", {"Rome": 1.0, "Lima": hook}, {"update": True})),
    "add_values int": ("add_values", lambda a, hook: a.add_values(
        "Count", {"Rome": 1, "Lima": hook}, {})),
    "add_value": ("add_value", lambda a, hook: a.add_value("Rate", at_rome(), 9.0, {hook: True})),
}


@pytest.mark.parametrize("intrusion", INTRUSIONS)
@pytest.mark.parametrize("road", CONVERTING_ROADS)
def test_a_call_from_inside_a_conversion_is_refused_and_nothing_changes(api, road, intrusion):
    before = snapshot(api)
    call, run = CONVERTING_ROADS[road]
    hook = Hooked(4.0, lambda: INTRUSIONS[intrusion](api))
    with pytest.raises(veltopy.NestedCallError, match=NESTED) as raised:
        run(api, hook)
    assert f"while VeltoAPI.{call}" in str(raised.value)
    assert snapshot(api) == before
    api.get_values("Rate")  # the connection is still open and free


# The dict read makes Python objects as it goes, so collections run inside it; the table read
# makes them only at its end, where one may or may not run.
@pytest.mark.parametrize("read, collects", [
    (lambda api: api.get_values("P"), True),
    (lambda api: api.get_values_dataframe_arrow("P", []), False),
], ids=["get_values", "get_values_dataframe_arrow"])
@pytest.mark.parametrize("intrusion", INTRUSIONS)
def test_a_gc_callback_cannot_tear_a_read(connect, tmp_path, intrusion, read, collects):
    # 10,000 rows, each with a tuple key the collector tracks: collections run inside the read.
    api = connect(write_grid_project(str(tmp_path / "grid.json"), 100, 100))
    api.walk_model(0)
    expected = read(api)
    refused = []

    def callback(phase, info):
        if phase == "start" and len(refused) < 3:
            try:
                INTRUSIONS[intrusion](api)
            except veltopy.NestedCallError as error:
                refused.append(str(error))

    threshold = gc.get_threshold()
    gc.collect()
    gc.set_threshold(500)
    gc.callbacks.append(callback)
    try:
        got = read(api)
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)
    assert got == expected
    assert all(NESTED in text for text in refused) and (refused or not collects)
    assert read(api) == expected


def test_a_dict_changed_while_it_is_converted_is_refused(api):
    data = {"Rome": 1.0}
    data["Lima"] = Hooked(4.0, lambda: data.pop("Rome"))
    before = snapshot(api)
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        api.add_values("Rate", data, {})
    assert snapshot(api) == before


def test_a_value_converted_before_the_call_may_close_it(api):
    # pybind11 converts the value before the call starts: the call then finds the connection
    # closed and says so, touching nothing.
    with pytest.raises(veltopy.ConnectionClosedError, match="^The VeltoAPI connection is closed$"):
        api.add_value("Rate", at_rome(), Hooked(1.0, api.close), {"update": True})
