"""Random sequences of what a user does with a project, checked against a plain-Python model.

The machine writes by every road (single values, dicts, pyarrow, pandas, polars, streams; with
and without update and checking), adds, removes and reorders set elements, makes refused calls
(bad values, misspelt options, runtime faults injected at a random call), opens and closes
journal scopes, takes and restores snapshots, runs procedures and closes and reopens the
project. The model holds every set in order and every identifier's stored values, hidden ones
included (values over elements out of their sets, which come back when the elements do). After
every step every read road equals the model and the connection holds no handle it should not.

VELTO_MACHINE_EXAMPLES sets the number of sequences a run tries; with VELTO_MACHINE_SECONDS the
test runs fresh sequences, run after run, for that many seconds (the fuzzing stage).
"""

import copy
import json
import math
import os
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    initialize,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

import velto
import veltopy
from conftest import runtime_diagnostics
from test_fault_sweep import ENTRY_POINTS

pandas = pytest.importorskip("pandas")
polars = pytest.importorskip("polars")

MODEL = {"roots": [{"name": "Machine", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": ["Oslo", "Rome", "Lima"]},
    {"kind": "index", "name": "c2", "range": "Cities"},
    {"kind": "set", "name": "Coast", "subset_of": "Cities", "index": ["k"],
     "elements": ["Lima", "Oslo"]},
    {"kind": "parameter", "name": "Rate", "domain": ["c"],
     "data": [["Oslo", 1.5], ["Rome", -2.0]]},
    {"kind": "parameter", "name": "Count", "domain": ["c"], "storage": "integer",
     "data": [["Lima", 4]]},
    {"kind": "string_parameter", "name": "Label", "domain": ["c"], "data": [["Oslo", "fjord"]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["c"], "range": "Cities",
     "data": [["Oslo", "Rome"]]},
    {"kind": "parameter", "name": "Depth", "domain": ["k"], "data": [["Lima", 12.0]]},
    {"kind": "parameter", "name": "Distance", "domain": ["c", "c2"],
     "data": [["Oslo", "Rome", 2000.0]]},
    {"kind": "parameter", "name": "Total", "data": 7.0},
    {"kind": "procedure", "name": "Scale", "arguments": [{"name": "f", "storage": "double"}],
     "body": "Rate(c) := Rate(c) * f; Total := card(Cities); return card(Coast)"},
    {"kind": "procedure", "name": "Refuse", "body": "fail \"refused on purpose\""},
]}]}

SETS = ("Cities", "Coast")
SUPERSET = {"Coast": "Cities"}
# name -> (the sets of its indices, storage, the set its values come from)
IDENTIFIERS = {
    "Rate": (("Cities",), "double", None),
    "Count": (("Cities",), "integer", None),
    "Label": (("Cities",), "string", None),
    "Twin": (("Cities",), "element", "Cities"),
    "Depth": (("Coast",), "double", None),
    "Distance": (("Cities", "Cities"), "double", None),
    "Total": ((), "double", None),
}
INDEX_COLUMNS = {"Rate": ["c"], "Count": ["c"], "Label": ["c"], "Twin": ["c"], "Depth": ["k"],
                 "Distance": ["c", "c2"], "Total": []}
DEFAULTS = {"double": 0.0, "integer": 0, "string": "", "element": None}
NAMES = ["Oslo", "Rome", "Lima", "Bern", "Nuuk", "Ålesund"]
GOOD_VALUES = {
    "double": st.sampled_from([0.0, 1.5, -2.25, 1e12, 3.0, 0.1]),
    "integer": st.sampled_from([0, 1, -7, 2**31 - 1, -(2**31)]),
    "string": st.sampled_from(["", "a", "Ünï cödé", "x,y\n\"z\""]),
    "element": st.sampled_from(NAMES),
}
BAD_VALUES = {
    "double": st.sampled_from([math.nan, math.inf, -math.inf]),
    "integer": st.sampled_from([1.5, 2**40, -(2**31) - 1]),
    "string": st.just("nul\0inside"),
    "element": st.just("nul\0inside"),
}
ARROW_TYPES = {"double": pa.float64(), "integer": pa.int64(), "string": pa.string(),
               "element": pa.string()}
ROADS = ("dict", "columns", "arrow", "pandas", "polars", "stream", "mapped")
# Entry points whose failure ends the connection or only leaves a handle to the runtime.
NOT_INJECTED = ("ProjectOpen", "ProjectClose", "HandleDelete")
INJECTABLE = [name for name in ENTRY_POINTS if not any(part in name for part in NOT_INJECTED)]
FAULT_CODE = 777

EXAMPLES = int(os.environ.get("VELTO_MACHINE_EXAMPLES", "6"))
SECONDS = float(os.environ.get("VELTO_MACHINE_SECONDS", "0"))


class Refused(Exception):
    """What the model predicts for a call that must be refused and change nothing."""


class Model:
    """Every set's elements in order and every identifier's stored values, hidden included."""

    def __init__(self):
        nodes = {node["name"]: node for node in MODEL["roots"][0]["nodes"]}
        self.sets = {name: list(nodes[name]["elements"]) for name in SETS}
        self.stored = {}
        for name, (index_sets, _, _) in IDENTIFIERS.items():
            data = nodes[name]["data"]
            self.stored[name] = {(): data} if not index_sets else {
                tuple(row[:-1]): row[-1] for row in data}
        self.stored["Count"] = {key: int(value) for key, value in self.stored["Count"].items()}

    def copy(self):
        return copy.deepcopy(self)

    def shows(self, name, key, value):
        index_sets, _, range_set = IDENTIFIERS[name]
        return all(element in self.sets[s] for element, s in zip(key, index_sets)) and (
            range_set is None or value in self.sets[range_set])

    def visible(self, name):
        return {key: value for key, value in self.stored[name].items()
                if self.shows(name, key, value)}

    # -- sets

    def add(self, set_name, names):
        superset = SUPERSET.get(set_name)
        if superset is not None and any(n not in self.sets[superset] for n in names):
            raise Refused(f"not in {superset}")
        for name in names:
            if name not in self.sets[set_name]:
                self.sets[set_name].append(name)

    def remove(self, set_name, names):
        if any(name not in self.sets[set_name] for name in names):
            raise Refused("not a member")
        for each in SETS:
            if each == set_name or SUPERSET.get(each) == set_name:
                self.sets[each] = [n for n in self.sets[each] if n not in names]

    def replace(self, set_name, names):
        superset = SUPERSET.get(set_name)
        if superset is not None and any(n not in self.sets[superset] for n in names):
            raise Refused(f"not in {superset}")
        self.sets[set_name] = list(names)
        for each, above in SUPERSET.items():
            if above == set_name:
                self.sets[each] = [n for n in self.sets[each] if n in names]

    # -- values

    def write(self, name, rows, update, checking, batches=()):
        """rows: (key, value or None for a null cell), keys unique; batches: the sizes of the
        batches of a stream (the rest of the rows come last)."""
        index_sets, storage, range_set = IDENTIFIERS[name]
        default = DEFAULTS[storage]
        joining = []  # (set, element), in the order they join: batch by batch, column by column
        start = 0
        for size in [*batches, len(rows)]:
            batch, start = rows[start:start + size], start + size
            for position, set_name in enumerate(index_sets):
                joining += [(set_name, key[position]) for key, _ in batch]
            if range_set is not None:
                joining += [(range_set, value) for _, value in batch if value is not None]
        if checking and any(e not in self.sets[s] for s, e in joining):
            raise Refused("an element the set lacks")
        for set_name, element in joining:
            for each in (SUPERSET.get(set_name), set_name):
                if each is not None and element not in self.sets[each]:
                    self.sets[each].append(element)
        if not update:
            for key in self.visible(name):
                del self.stored[name][key]
        for key, value in rows:
            if value is None:
                continue
            if value == default:
                self.stored[name].pop(key, None)
            else:
                self.stored[name][key] = value

    def set_value(self, name, key, value):
        index_sets, storage, range_set = IDENTIFIERS[name]
        if any(element not in self.sets[s] for element, s in zip(key, index_sets)):
            raise Refused("unknown element")
        if range_set is not None and value not in self.sets[range_set]:
            raise Refused("not in range")
        if value == DEFAULTS[storage]:
            self.stored[name].pop(key, None)
        else:
            self.stored[name][key] = value

    def scale(self, factor):
        for key, value in self.visible("Rate").items():
            if value * factor == 0:
                del self.stored["Rate"][key]
            else:
                self.stored["Rate"][key] = value * factor
        total = float(len(self.sets["Cities"]))
        self.stored["Total"] = {(): total} if total else {}
        return len(self.sets["Coast"])

    def restore(self, taken):
        for set_name in SETS:
            self.replace(set_name, taken.sets[set_name])
        for name in IDENTIFIERS:
            self.write(name, list(taken.visible(name).items()), update=False, checking=True)


def outward_key(name, key):
    """A key as to_dict gives it."""
    return key[0] if len(key) == 1 else key


@st.composite
def data_rows(draw, name, size=4):
    """Rows of unique keys over the names of the pool, values of the identifier's storage (or
    None: a null cell)."""
    index_sets, storage, _ = IDENTIFIERS[name]
    keys = st.tuples(*[st.sampled_from(NAMES)] * len(index_sets))
    chosen = draw(st.lists(keys, min_size=0 if index_sets else 1, max_size=size if index_sets
                           else 1, unique=True))
    values = st.one_of(GOOD_VALUES[storage], st.none()) if storage != "string" else \
        GOOD_VALUES[storage]
    return [(key, draw(values)) for key in chosen]


def columns_of(name, rows):
    """The rows as columns (name to list of cells) under the identifier's column names."""
    columns = {column: [key[i] for key, _ in rows]
               for i, column in enumerate(INDEX_COLUMNS[name])}
    columns[name] = [value for _, value in rows]
    return columns


def arrow_table(name, rows, value_type=None):
    storage = IDENTIFIERS[name][1]
    columns = columns_of(name, rows)
    arrays = {column: pa.array(cells, pa.string()) for column, cells in columns.items()
              if column != name}
    arrays[name] = pa.array(columns[name], value_type or ARROW_TYPES[storage])
    return pa.table(arrays)


def data_for(road, name, rows, split):
    """The rows by one road of assign(); returns (data, keywords)."""
    if road == "dict":
        return {outward_key(name, key): value for key, value in rows if value is not None}, {}
    if road == "columns":
        return columns_of(name, rows), {}
    table = arrow_table(name, rows)
    if road == "arrow":
        return table, {}
    if road == "pandas":
        return table.to_pandas(), {}
    if road == "polars":
        return polars.from_arrow(table), {}
    if road == "mapped":
        mapping = {f"my {column}": column for column in table.column_names}
        return table.rename_columns(list(mapping)), {"columns": mapping}
    # A stream: the rows in batches of the drawn sizes, empty batches included.
    batches, start = [], 0
    for size in split:
        batches.append(table.slice(start, size).combine_chunks().to_batches()
                       or [pa.RecordBatch.from_pylist([], schema=table.schema)])
        start += size
    batches.append(table.slice(start).to_batches())
    flat = [batch for group in batches for batch in group]
    return pa.RecordBatchReader.from_batches(table.schema, flat), {}


class ProjectMachine(RuleBasedStateMachine):
    """One project, the model of it, and the snapshots taken so far."""

    folder = None

    @initialize()
    def open_project(self):
        self.runtime = runtime_diagnostics()
        self.runtime.reset()
        path = Path(self.folder) / "machine.json"
        if not path.exists():
            path.write_text(json.dumps(MODEL), encoding="utf-8")
        self.path = path
        self.project = velto.Project.open(path, replace=True)
        self.model = Model()
        self.scope = None  # the model when the journal scope began
        self.snapshots = []
        self.steps = 0

    def teardown(self):
        project = getattr(self, "project", None)
        if project is not None:
            self.runtime.reset()
            if self.scope is not None and not project.closed:
                project.api.journal_rollback()
            project.close()

    # -- carrying out a call against the model

    def expect(self, call, change):
        """Runs call(); change(model) says what it does to the model, raising Refused when the
        call must be refused. A refused call must raise and change nothing."""
        after = self.model.copy()
        try:
            expected = change(after)
        except Refused as reason:
            with pytest.raises((velto.VeltoError, TypeError, ValueError, KeyError)):
                call()
                print(f"not refused: expected {reason}")
            return
        result = call()
        self.model = after
        if expected is not None:
            assert result == expected

    def faulty(self, call, change, entry_point, after):
        """Runs call() with a runtime fault injected at a later call of entry_point: it either
        succeeds as it would without one, or raises and changes nothing."""
        predicted = self.model.copy()
        try:
            change(predicted)
        except Refused:
            predicted = None
        self.runtime.reset()
        self.runtime._diagnostics.inject_fault(entry_point, 1, FAULT_CODE, "injected fault",
                                               after)
        try:
            call()
        except veltopy.VeltoRuntimeError as error:  # velto's errors derive from it
            assert not isinstance(error, veltopy.PutBackError), error
        else:
            assert predicted is not None, "a call to refuse succeeded"
            self.model = predicted
        finally:
            self.runtime.reset()

    # -- the calls

    def write_call(self, name, road, rows, update, checking, split, by_method):
        data, keywords = data_for(road, name, rows, split)
        identifier = self.project[name]

        def call():
            if by_method:
                method = identifier.update if update else identifier.replace
                method(data, checking=checking, **keywords)
            else:
                identifier.assign(data, update=update, checking=checking, **keywords)

        def change(model):
            model.write(name, rows if road != "dict" else
                        [(key, value) for key, value in rows if value is not None],
                        update, checking, split if road == "stream" else ())
        return call, change

    def set_call(self, set_name, how, names):
        target = self.project.set(set_name)

        def call():
            {"add": lambda: target.add(*names), "remove": lambda: target.remove(*names),
             "replace": lambda: target.replace(names)}[how]()

        def change(model):
            getattr(model, how)(set_name, names)
        return call, change

    def value_call(self, name, key, value):
        identifier = self.project[name]

        def call():
            identifier[outward_key(name, key) if key else ()] = value

        def change(model):
            model.set_value(name, key, value)
        return call, change

    @st.composite
    def calls(draw):
        """A call that changes data, as (kind, arguments) for the machine to build."""
        kind = draw(st.sampled_from(["write", "set", "value"]))
        if kind == "write":
            name = draw(st.sampled_from(sorted(IDENTIFIERS)))
            road = draw(st.sampled_from(ROADS if IDENTIFIERS[name][0] else
                                        ("arrow", "columns", "stream")))
            rows = draw(data_rows(name))
            split = draw(st.lists(st.integers(0, 2), max_size=3))
            return kind, (name, road, rows, draw(st.booleans()), draw(st.booleans()), split,
                          draw(st.booleans()))
        if kind == "set":
            set_name = draw(st.sampled_from(SETS))
            how = draw(st.sampled_from(["add", "remove", "replace"]))
            names = draw(st.lists(st.sampled_from(NAMES), max_size=4, unique=True))
            if how == "replace":
                names = draw(st.permutations(names))
            return kind, (set_name, how, list(names))
        name = draw(st.sampled_from(sorted(IDENTIFIERS)))
        index_sets, storage, _ = IDENTIFIERS[name]
        key = draw(st.tuples(*[st.sampled_from(NAMES)] * len(index_sets)))
        return kind, (name, key, draw(GOOD_VALUES[storage]))

    def is_open(self):
        return not self.project.closed

    def built(self, drawn):
        kind, arguments = drawn
        return {"write": self.write_call, "set": self.set_call,
                "value": self.value_call}[kind](*arguments)

    @precondition(is_open)
    @rule(drawn=calls())
    def change(self, drawn):
        self.expect(*self.built(drawn))

    @precondition(is_open)
    @rule(drawn=calls(), entry_point=st.sampled_from(INJECTABLE), after=st.integers(0, 6))
    def change_with_a_fault(self, drawn, entry_point, after):
        call, change = self.built(drawn)
        self.faulty(call, change, entry_point, after)

    @precondition(is_open)
    @rule(name=st.sampled_from(sorted(IDENTIFIERS)), data=st.data(),
          mistake=st.sampled_from(["value", "option", "flag", "column"]))
    def refused_write(self, name, data, mistake):
        """A write with one bad cell among good rows (some adding elements), a misspelt option,
        a flag that is no bool or an unknown column: refused whole."""
        storage = IDENTIFIERS[name][1]
        rows = data.draw(data_rows(name))
        update = data.draw(st.booleans())
        keywords = {"update": update}
        if mistake == "value" or not rows:
            if IDENTIFIERS[name][0]:
                key = data.draw(st.tuples(*[st.sampled_from(NAMES)] * len(INDEX_COLUMNS[name])))
                rows = [row for row in rows if row[0] != key]
            else:
                key, rows = (), []
            position = data.draw(st.integers(0, len(rows)))
            rows.insert(position, (key, data.draw(BAD_VALUES[storage])))
            table = columns_of(name, rows)
        else:
            table = arrow_table(name, rows)
            if mistake == "option":
                keywords = {"updte": update}
            elif mistake == "flag":
                keywords = {"update": "yes"}
            else:
                table = table.rename_columns([*table.column_names[:-1], name.lower()])
        identifier = self.project[name]

        def call():
            identifier.assign(table, **keywords)

        def change(model):
            raise Refused(mistake)
        self.expect(call, change)

    @precondition(is_open)
    @rule(name=st.sampled_from(["Rate", "Count", "Twin", "Label"]),
          value=st.sampled_from([math.nan, "text", 1.5, 2**40, "Nowhere", None]))
    def refused_value(self, name, value):
        storage = IDENTIFIERS[name][1]
        fits = (storage == "double" and isinstance(value, (int, float)) and
                not isinstance(value, str) and math.isfinite(value)) or (
            storage == "string" and isinstance(value, str)) or (
            storage == "element" and value in self.model.sets["Cities"])
        if fits:
            return
        identifier = self.project[name]
        key = self.model.sets["Cities"][0] if self.model.sets["Cities"] else "Oslo"

        def call():
            identifier[key] = value

        def change(model):
            raise Refused("bad value")
        self.expect(call, change)

    # -- journal scopes

    @precondition(lambda self: self.is_open() and self.scope is None)
    @rule()
    def begin_scope(self):
        self.project.api.journal_begin()
        self.scope = self.model.copy()

    @precondition(lambda self: self.is_open() and self.scope is not None)
    @rule(keep=st.booleans())
    def end_scope(self, keep):
        if keep:
            self.project.api.journal_commit()
        else:
            self.project.api.journal_rollback()
            self.model = self.scope
        self.scope = None

    # -- snapshots, procedures, closing

    @precondition(is_open)
    @rule(categorical=st.booleans())
    def take_snapshot(self, categorical):
        self.project.api.categorical_reads = categorical
        self.snapshots = [*self.snapshots[-2:], (self.project.snapshot(), self.model.copy())]

    @precondition(lambda self: self.is_open() and self.snapshots)
    @rule(data=st.data())
    def restore(self, data):
        snapshot, taken = data.draw(st.sampled_from(self.snapshots))

        def change(model):
            if self.scope is not None:
                raise Refused("a journal scope is open")
            model.restore(taken)
        self.expect(lambda: self.project.restore(snapshot), change)

    @precondition(lambda self: self.is_open() and self.snapshots)
    @rule(data=st.data(), entry_point=st.sampled_from(INJECTABLE), after=st.integers(0, 12))
    def restore_with_a_fault(self, data, entry_point, after):
        snapshot, taken = data.draw(st.sampled_from(self.snapshots))

        def change(model):
            if self.scope is not None:
                raise Refused("a journal scope is open")
            model.restore(taken)
        self.faulty(lambda: self.project.restore(snapshot), change, entry_point, after)

    def procedure_call(self, factor, fail):
        def change(model):
            if fail or self.scope is not None:
                raise Refused("fails, or runs in a journal scope")
            return model.scale(factor)
        return (lambda: self.project.run("Refuse") if fail else
                self.project.run("Scale", f=factor)), change

    @precondition(is_open)
    @rule(factor=st.sampled_from([2.0, 0.5, -1.0, 0.0]), fail=st.booleans())
    def run_procedure(self, factor, fail):
        self.expect(*self.procedure_call(factor, fail))

    @precondition(is_open)
    @rule(factor=st.sampled_from([2.0, -1.0]), entry_point=st.sampled_from(INJECTABLE),
          after=st.integers(0, 4))
    def run_procedure_with_a_fault(self, factor, entry_point, after):
        self.faulty(*self.procedure_call(factor, False), entry_point, after)

    @precondition(is_open)
    @rule(rows=data_rows("Rate"), batches=st.integers(0, 3),
          raised=st.sampled_from([KeyboardInterrupt, LookupError]))
    def interrupted_stream(self, rows, batches, raised):
        """A stream whose source raises after some batches: the exception reaches the caller
        as itself and nothing changes."""
        table = arrow_table("Rate", rows)

        def source():
            for _ in range(batches):
                yield from table.to_batches()
            raise raised("the source stops")

        reader = pa.RecordBatchReader.from_batches(table.schema, source())
        with pytest.raises(raised, match="the source stops"):
            self.project["Rate"].assign(reader, update=batches % 2 == 0)

    @precondition(is_open)
    @rule(update=st.booleans())
    def copy_an_identifier(self, update):
        """Rate takes Depth's values (its index k renamed c): another identifier as data."""
        def call():
            self.project["Rate"].assign(self.project["Depth"], update=update,
                                        columns={"k": "c", "Depth": "Rate"})

        def change(model):
            model.write("Rate", list(model.visible("Depth").items()), update, False)
        self.expect(call, change)

    @precondition(lambda self: self.is_open() and self.scope is None)
    @rule()
    def close_and_reopen(self):
        self.project.close()
        assert (self.runtime.live_identifier_handles(),
                self.runtime.live_procedure_handles()) == (0, 0)
        self.project = velto.Project.open(self.path)
        self.model = Model()

    # -- after every step

    @invariant()
    def every_road_reads_the_model(self):
        if not hasattr(self, "project") or self.project.closed:
            return
        self.steps += 1
        model, project = self.model, self.project
        for set_name in SETS:
            target = project.set(set_name)
            assert target.elements == model.sets[set_name], set_name
            assert len(target) == len(model.sets[set_name])
            assert [n for n in NAMES if n in target] == \
                [n for n in NAMES if n in model.sets[set_name]]
            assert target.to_arrow().column(0).to_pylist() == model.sets[set_name]
        for name, (index_sets, storage, _) in IDENTIFIERS.items():
            identifier = project[name]
            expected = {outward_key(name, key): value
                        for key, value in model.visible(name).items()}
            assert len(identifier) == len(expected), name
            if not index_sets:  # a scalar reads as its one value, the default included
                expected = {(): expected.get((), DEFAULTS[storage])}
            assert identifier.to_dict() == expected, name
            rows = sorted(map(repr, (tuple(row.values()) for row in
                                     identifier.to_arrow().to_pylist())))
            wanted = sorted(map(repr, ((*((key,) if isinstance(key, str) else key), value)
                                       for key, value in expected.items())))
            assert rows == wanted, name
            encoded = identifier.to_arrow(categorical=True)
            assert sorted(map(repr, (tuple(r.values()) for r in encoded.to_pylist()))) == \
                wanted, name
            streamed = pa.RecordBatchReader.from_stream(identifier).read_all()
            assert sorted(map(repr, (tuple(r.values()) for r in streamed.to_pylist()))) == \
                wanted, name
            frame = identifier.to_pandas()
            assert len(frame) == len(expected) and list(frame.columns) == \
                [*INDEX_COLUMNS[name], name]
            if name == sorted(IDENTIFIERS)[self.steps % len(IDENTIFIERS)]:
                # polars takes 10 ms a conversion: one identifier a step, in turn.
                assert sorted(map(repr, identifier.to_polars().rows())) == wanted, name
            default = DEFAULTS[storage]
            if len(index_sets) == 1:
                for element in model.sets[index_sets[0]]:
                    assert identifier[element] == expected.get(element, default), (name, element)
            elif not index_sets:
                assert identifier.value == expected.get((), default)
            else:
                for key, value in expected.items():
                    assert identifier[key] == value, (name, key)
        if self.scope is None:  # a scope keeps the handles its put-back needs until it ends
            registry = project.api.get_all_model_identifiers()
            held = sum(1 for info in registry.values() if info.data_handle > 0)
            assert self.runtime.live_identifier_handles() <= held, "a data handle is left"
            assert self.runtime.live_procedure_handles() <= len(project.procedures())


def test_random_sequences_of_calls_keep_the_project_equal_to_its_model(runtime):
    # The test command runs a few fixed sequences; the fuzzing stage fresh ones for a time.
    deadline = time.monotonic() + SECONDS
    with tempfile.TemporaryDirectory() as folder:
        ProjectMachine.folder = folder
        while True:
            run_state_machine_as_test(ProjectMachine, settings=settings(
                max_examples=EXAMPLES, stateful_step_count=25, deadline=None,
                derandomize=not SECONDS, database=None,
                suppress_health_check=list(HealthCheck)))
            if time.monotonic() >= deadline:
                break
