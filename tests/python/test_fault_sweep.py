"""Every runtime entry point that a public method reaches, made to fail on its next call: the
method raises the runtime's error, nothing crashes, no handle is left over and no data of any
identifier changes. The entry points are found by running each method once and reading the
runtime's call counters, so the sweep follows the code as it changes."""

import re
from pathlib import Path

import pyarrow as pa
import pytest

import veltopy
import veltopy_reference
from conftest import NESTED_SETS, RUNTIME_DIR, SMALL_MODEL, Project, nested_state

CODE, MESSAGE = 777, "injected fault"
OPERATION_TABLE = Path(__file__).parents[2] / "veltoifc/include/veltoifc/VeltoApiTable.h"


def runtime_entry_points():
    """Exported names of the runtime's entry points, from the operation table."""
    text = OPERATION_TABLE.read_text()
    return [symbol + ("W" if suffix == "Text" else "")
            for symbol, suffix in re.findall(r"\w+\(\w+, \w+, (\w+), (Text|Plain), Runtime,", text)]


ENTRY_POINTS = runtime_entry_points()


def at(*elements):
    return veltopy.int_vector(elements)


OSLO, ROME, LIMA = 1, 2, 3
SETS = ["Cities", "Empty"]
IDENTIFIERS = ["Rate", "Count", "Distance", "Flag", "Label", "Title", "Total", "Steps", "Version"]


def node(api, name):
    return api.get_identifier_info(name).me_handle


# name -> (walk first, prepare(api) -> argument, call(api, argument))
CASES = {
    "walk_model": (False, None, lambda a, _: a.walk_model(0)),
    "get_identifier_info": (True, None, lambda a, _: a.get_identifier_info("Distance")),
    "get_value": (True, None, lambda a, _: a.get_value("Distance", at(OSLO, ROME))),
    "get_value text": (True, None, lambda a, _: a.get_value("Label", at(OSLO))),
    "add_value": (True, None, lambda a, _: a.add_value("Rate", at(LIMA), 9.5, {"update": True})),
    "add_value replacing": (True, None, lambda a, _: a.add_value("Count", at(ROME), 5, {})),
    "add_value text": (True, None, lambda a, _: a.add_value("Title", at(), "New", {})),
    # The accessor's first access learns the element numbers; one bound to an element
    # parameter's range reads names of numbers too.
    "value_accessor get": (True, lambda a: a.value_accessor("Distance", ["Cities", "Cities"]),
                           lambda a, v: v.get(("Oslo", "Rome"))),
    "value_accessor get text": (True, lambda a: a.value_accessor("Label", ["Cities"]),
                                lambda a, v: v.get("Oslo")),
    "value_accessor set": (True, lambda a: a.value_accessor("Count", ["Cities"]),
                           lambda a, v: v.set("Lima", 7)),
    "value_accessor set text": (True, lambda a: a.value_accessor("Title", []),
                                lambda a, v: v.set((), "New")),
    "get_identifier_size": (True, lambda a: a.create_identifier("Distance"),
                            lambda a, h: a.get_identifier_size(h)),
    "get_set_values": (True, None, lambda a, _: a.get_set_values("Cities")),
    "remove_set_elements": (True, None, lambda a, _: a.remove_set_elements("Cities", ["Rome"])),
    "add_set_values": (True, None,
                       lambda a, _: a.add_set_values("Cities", ["Rome", "Oslo", "Bern"])),
    # Through an index, and only a member leaving.
    "add_set_values leaving": (True, None,
                               lambda a, _: a.add_set_values("c2", ["Oslo", "Lima"])),
    "run_procedure": (True, None, lambda a, _: a.run_procedure("Store", a=2.5, b=3)),
    "create_procedure": (True, None, lambda a, _: a.create_procedure("Optional")),
    "create_identifier": (True, None, lambda a, _: a.create_identifier("Rate")),
    "data_version": (True, None, lambda a, _: a.data_version("Rate")),
    "get_attribute": (True, lambda a: node(a, "Rate"), lambda a, n: a.get_attribute(n, 1)),
    "add_attribute": (True, lambda a: node(a, "Rate"), lambda a, n: a.add_attribute(n, "x", 1)),
    "identifier_empty": (True, lambda a: a.create_identifier("Rate"),
                         lambda a, h: a.identifier_empty(h)),
    "get_identifier_cardinality": (True, lambda a: a.create_identifier("Distance"),
                                   lambda a, h: a.get_identifier_cardinality(h)),
    "get_exposed_identifiers": (True, None, lambda a, _: a.get_exposed_identifiers("Cities")),
    "get_values": (True, None, lambda a, _: a.get_values("Distance")),
    "get_values scalar": (True, None, lambda a, _: a.get_values("Title")),
    "get_values_dataframe_arrow": (True, None,
                                   lambda a, _: a.get_values_dataframe_arrow("Label", [])),
    "add_values": (True, None,
                   lambda a, _: a.add_values("Distance", {("Rome", "Lima"): 4.0}, {"update": True})),
    "add_values new element": (True, None,
                               lambda a, _: a.add_values("Rate", {"Bern": 4.0}, {})),
    "add_values_dataframe_arrow": (
        True, None, lambda a, _: a.add_values_dataframe_arrow(
            "Label", pa.table({"c": ["Rome", "Lima"], "Label": ["r", "l"]}), {"update": True})),
    "multi_add_values_dataframe_arrow": (
        True, None, lambda a, _: a.multi_add_values_dataframe_arrow(
            pa.table({"c": ["Rome"], "Rate": [7.0], "Count": [8]}), {"checking": True})),
}


def snapshot():
    """Every identifier's data and every set's elements, read through a connection of its
    own attached to the open project, so that the connection under test is not touched."""
    observer = veltopy.VeltoAPI("", "", None, False)
    try:
        observer.walk_model(0)
        data = {name: observer.get_values(name) for name in IDENTIFIERS}
        data.update({name: observer.get_set_values(name) for name in SETS})
        return data
    finally:
        observer.close()


def live(runtime):
    return runtime.live_identifier_handles(), runtime.live_procedure_handles()


def prepared(small_project, walk, prepare):
    api = veltopy.VeltoAPI(RUNTIME_DIR, small_project, Project(), False)
    if walk:
        api.walk_model(0)
    return api, prepare(api) if prepare else None


# Faults the sweep found in code of other folders; strict, so a repair shows up. None open.
KNOWN_FAULTS: dict[str, str] = {}


@pytest.mark.parametrize("case", [
    pytest.param(case, marks=pytest.mark.xfail(strict=True, reason=KNOWN_FAULTS[case]))
    if case in KNOWN_FAULTS else case for case in CASES])
def test_a_failing_runtime_call_raises_and_changes_nothing(case, small_project, runtime):
    walk, prepare, call = CASES[case]
    api, argument = prepared(small_project, walk, prepare)
    diagnostics = veltopy_reference.diagnostics()
    runtime.reset()
    call(api, argument)
    # A refused delete leaves the handle to the runtime; the connection reports it on
    # standard error, as its destructor does, rather than failing work that is done.
    reached = [name for name in ENTRY_POINTS
               if diagnostics.call_count(name) > 0 and not name.endswith("HandleDelete")]
    # Handles a successful call leaves with the connection (its registry, created handles).
    kept = live(runtime)
    api.close()
    assert reached, "the method reached no runtime entry point"

    faults = []
    for entry_point in reached:
        api, argument = prepared(small_project, walk, prepare)
        before = snapshot()
        runtime.reset()
        diagnostics.inject_fault(entry_point, 1, CODE, MESSAGE)
        try:
            call(api, argument)
        except RuntimeError as error:
            if f"Error code: {CODE}" not in str(error) or MESSAGE not in str(error):
                faults.append(f"{entry_point}: unclear error {error}")
        else:
            faults.append(f"{entry_point}: no error raised")
            api.close()
            continue
        runtime.reset()
        handles = live(runtime)
        if handles[0] > kept[0] or handles[1] > kept[1]:
            faults.append(f"{entry_point}: {handles} handles live, {kept} after success")
        after = snapshot()
        if after != before:
            changed = sorted(name for name in before if before[name] != after[name])
            faults.append(f"{entry_point}: data of {changed} changed")
        api.close()
        # Whatever the connection created and lost track of outlives it.
        if live(runtime) != (0, 0):
            faults.append(f"{entry_point}: {live(runtime)} handles outlive the connection")
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("rewrite", [
    lambda api: api.add_set_values("Cities", ["Rome", "Oslo", "Bern"]),
    lambda api: api.remove_set_elements("Cities", ["Oslo"]),
], ids=["rewrite", "removal"])
def test_a_failing_call_of_a_set_rewrite_over_subsets_changes_nothing(open_model, runtime,
                                                                      capfd, rewrite):
    """The small model has no subset: a rewrite that moves members of a set with a chain of
    subsets, an element parameter and long texts over them reaches calls of its own (as does
    taking a member out)."""
    diagnostics = veltopy_reference.diagnostics()

    def prepared():
        api = open_model(NESTED_SETS)
        return api, nested_state(api), runtime.live_identifier_handles()

    api, _, _ = prepared()
    runtime.reset()
    rewrite(api)
    reached = [name for name in ENTRY_POINTS
               if diagnostics.call_count(name) > 0 and not name.endswith("HandleDelete")]
    api.close()
    assert {"VeltoAttributeSubsetOf", "VeltoAttributeElementRange"} <= set(reached)

    faults = []
    for entry_point in reached:
        api, before, handles = prepared()
        runtime.reset()
        diagnostics.inject_fault(entry_point, 1, CODE, MESSAGE)
        try:
            rewrite(api)
            faults.append(f"{entry_point}: no error raised")
        except RuntimeError as error:
            if f"Error code: {CODE}" not in str(error):
                faults.append(f"{entry_point}: unclear error {error}")
        runtime.reset()
        if nested_state(api) != before:
            faults.append(f"{entry_point}: the sets or the data over them changed")
        if runtime.live_identifier_handles() != handles:
            faults.append(f"{entry_point}: {runtime.live_identifier_handles()} handles live, "
                          f"{handles} before")
        api.close()
    assert not faults, "\n".join(faults)
    assert "Could not" not in capfd.readouterr().err
