"""The undo journal: a scope over several calls is all or nothing, a refused call inside it puts
back only its own changes, and a put-back that fails too says which data may be incomplete.
Also the reads of element numbers that create nothing."""

import datetime

import pyarrow as pa
import pytest

import veltopy
from conftest import NESTED_SETS, nested_state, snapshot



# Every kind of writing call, each changing something.
WRITES = [
    lambda a: a.add_value("Rate", veltopy.int_vector([3]), 9.0, {"update": True}),
    lambda a: a.add_value("Count", veltopy.int_vector([2]), 5, {}),
    lambda a: a.add_values("Distance", {("Rome", "Lima"): 4.0}, {"update": True}),
    lambda a: a.add_values("Rate", {"Bern": 4.0}, {}),
    lambda a: a.add_values_dataframe_arrow(
        "Label", pa.table({"c": ["Rome", "Quito"], "Label": ["r", "q"]}), {}),
    lambda a: a.multi_add_values_dataframe_arrow(
        pa.table({"c": ["Rome"], "Rate": [7.0], "Count": [8]}), {"update": True}),
    lambda a: a.add_set_values("Cities", ["Lima", "Oslo", "Nuuk"]),
    lambda a: a.add_set_values("Empty", ["x", "y"]),
    lambda a: a.add_set_elements("Cities", ["Oslo", "Quito", "Bern"]),
    lambda a: a.identifier_empty(a.create_identifier("Count")),
    lambda a: a.add_attribute(a.get_identifier_info("Rate").me_handle, "changed", 1),
]


def test_a_rollback_puts_back_every_call_since_begin(api, runtime):
    before = snapshot(api)
    attribute = api.get_attribute(api.get_identifier_info("Rate").me_handle, 1)
    api.journal_begin()
    for write in WRITES:
        write(api)
    assert snapshot(api) != before
    api.journal_rollback()
    assert snapshot(api) == before
    assert api.get_attribute(api.get_identifier_info("Rate").me_handle, 1) == attribute
    # The scope is closed: a later write stays.
    api.add_value("Rate", veltopy.int_vector([3]), 9.0, {"update": True})
    assert api.get_values("Rate")["Lima"] == 9.0


def test_a_commit_keeps_everything_and_closes_the_scope(api):
    api.journal_begin()
    WRITES[0](api)
    api.journal_commit()
    assert api.get_values("Rate")["Lima"] == 9.0
    with pytest.raises(veltopy.NestedCallError, match="no journal scope is open"):
        api.journal_rollback()


def test_only_one_scope_at_a_time_and_no_procedure_inside_it(api):
    api.journal_begin()
    with pytest.raises(veltopy.NestedCallError, match="already open"):
        api.journal_begin()
    # A procedure's changes could not be rolled back.
    with pytest.raises(veltopy.VeltoRuntimeError, match="cannot run inside a journal scope"):
        api.run_procedure("Store", a=1.0, b=2)
    api.journal_commit()
    assert api.run_procedure("Store", a=1.0, b=2) == 7


def test_a_refused_call_inside_a_scope_puts_back_only_its_own_changes(api, runtime):
    api.journal_begin()
    WRITES[0](api)
    after_first = snapshot(api)
    runtime.inject("ValueAssignMulti", 777, "refused")
    with pytest.raises(RuntimeError, match="refused"):
        api.add_values("Rate", {"Rome": 1.0, "Oslo": 2.0}, {})
    assert snapshot(api) == after_first
    api.journal_rollback()
    assert api.get_values("Rate") == {"Oslo": 1.5, "Rome": 2.5}


def test_a_rollback_puts_back_a_set_rewrite_over_subsets(open_model):
    api = open_model(NESTED_SETS)
    before = nested_state(api)
    api.journal_begin()
    api.add_set_values("Cities", ["Lima", "Rome"])
    api.add_values("Depth", {"Lima": 1.0}, {})
    api.journal_rollback()
    assert nested_state(api) == before


@pytest.mark.parametrize("set_name, names", [
    ("Cities", ["Oslo"]),  # out of every subset, the members after it move on put-back
    ("Cities", ["Lima", "Oslo"]),
    ("Cities", ["Lima"]),  # the last member: nothing moves
    ("Cities", ["Rome"]),  # in no subset, but a member after it is in two
    ("Coast", ["Oslo"]),  # a subset, and its own subset with it
    ("r", ["Lima"]),  # through an index, of a subset in an order of its own
])
def test_a_rollback_puts_back_a_removal_over_subsets(open_model, set_name, names):
    api = open_model(NESTED_SETS)
    before = nested_state(api)
    api.journal_begin()
    api.remove_set_elements(set_name, names)
    changed = nested_state(api)
    assert all(name not in changed[set_name if set_name != "r" else "Route"] for name in names)
    api.journal_rollback()
    assert nested_state(api) == before


@pytest.mark.parametrize("rewrite", [
    ["Oslo", "Rome", "Lima"],  # members move: the set is rewritten behind a backup
    ["Lima", "Oslo", "Rome"],  # only a new element joins
])
def test_a_rollback_keeps_a_value_inactive_that_a_returning_element_woke(open_model, rewrite):
    api = open_model(NESTED_SETS)
    # Rome leaves: Twin(Oslo) = Rome stays stored, inactive.
    api.add_set_values("Cities", ["Lima", "Oslo"])
    before = nested_state(api)
    assert before["Twin"] == {}
    api.journal_begin()
    api.add_set_values("Cities", rewrite)
    assert api.get_values("Twin") == {"Oslo": "Rome"}
    api.journal_rollback()
    assert nested_state(api) == before
    # Still stored as it was: Rome's return wakes it again.
    api.add_set_values("Cities", ["Lima", "Oslo", "Rome"])
    assert api.get_values("Twin") == {"Oslo": "Rome"}


def test_a_failed_put_back_names_what_may_be_incomplete(api, runtime):
    before = api.get_values("Rate")
    # The old values are erased, the write fails at its values, and putting the old values
    # back fails too.
    runtime.inject("ValueAssignMulti", 777, "injected fault", calls=2, after=1)
    with pytest.raises(veltopy.PutBackError) as raised:
        api.add_values("Rate", {"Rome": 1.0}, {})
    error = raised.value
    assert "the data of Rate may now be incomplete" in str(error)
    assert error.code == 777
    # The refusal that started the put-back is chained, typed as it would have been alone.
    assert isinstance(error.__cause__, veltopy.VeltoRuntimeError)
    assert "injected fault" in error.__cause__.message
    runtime.reset()
    # Not silently as it was: the caller is told, and can put it right.
    assert api.get_values("Rate") != before


# Every road names what may be incomplete one way: an identifier or set by its own name, a set
# reached through an index or a column by that set's name. Each write is refused, and so is
# putting it back.
@pytest.mark.parametrize("write, faults, subjects", [
    (lambda a: a.add_set_values("Cities", ["Rome", "Oslo"]), [("SetAddElementMulti", 2)],
     "Cities"),
    (lambda a: a.add_set_values("r", ["Oslo", "Lima"]), [("SetAddElementMulti", 2)], "Route"),
    (lambda a: a.add_set_elements("Cities", ["Bern", ""]), [("SetDeleteElementMulti", 1)],
     "Cities"),
    (lambda a: a.add_values_dataframe_arrow("Rate", pa.table({"c": ["Bern"], "Rate": [1.0]}), {}),
     [("ValueAssignMulti", 5), ("SetDeleteElementMulti", 1)], "Rate, Cities"),
    (lambda a: a.add_values("Depth", {"Oslo": 1.0}, {}), [("ValueAssignMulti", 5)], "Depth"),
], ids=["rewrite", "rewrite through an index", "elements added", "table adding elements",
        "values"])
def test_a_failed_put_back_names_its_subjects_one_way(open_model, runtime, write, faults,
                                                      subjects):
    api = open_model(NESTED_SETS)
    for operation, calls in faults:
        runtime.inject(operation, 777, "injected fault", calls=calls)
    with pytest.raises(veltopy.PutBackError,
                       match=f"had written: the data of {subjects} may now be incomplete"):
        write(api)


def test_element_numbers_are_read_without_creating_any(api):
    numbers = api.add_set_values("Cities", ["Oslo", "Rome", "Lima"])
    assert api.get_setelement_number("Cities", "Rome") == numbers[1]
    handle = api.get_identifier_info("Cities").data_handle
    assert api.get_setelement_number(handle, "Lima") == numbers[2]
    assert list(api.get_setelement_numbers("Cities", ["Lima", "Oslo"])) == [numbers[2], numbers[0]]
    with pytest.raises(veltopy.UnknownElementError, match="^Element 'Bern' is not in set Cities$"):
        api.get_setelement_numbers("Cities", ["Oslo", "Bern"])
    with pytest.raises(TypeError, match="list of names, not as one str"):
        api.get_setelement_numbers("Cities", "Rome")
    with pytest.raises(TypeError, match="named by str"):
        api.get_setelement_number("Cities", 3)
    with pytest.raises(veltopy.RefusedValueError, match="^Cities is no calendar"):
        api.get_setelement_number("Cities", datetime.date(2024, 1, 2))
    assert api.get_set_values("Cities") == ["Oslo", "Rome", "Lima"]
    assert list(api.get_setelement_names("Cities", veltopy.int_vector(numbers))) == \
        ["Oslo", "Rome", "Lima"]


def test_adding_elements_appends_only_the_new_names_and_a_refusal_adds_none(api, runtime):
    numbers = api.add_set_elements("Cities", ["Rome", "Bern", "Bern", "Quito"])
    assert api.get_set_values("Cities") == ["Oslo", "Rome", "Lima", "Bern", "Quito"]
    assert numbers[0] == api.get_setelement_number("Cities", "Rome") and numbers[1] == numbers[2]
    runtime.inject("SetAddElement", 777, "injected fault", after=1)
    with pytest.raises(RuntimeError, match="injected fault"):
        api.add_set_elements("Cities", ["Nuuk", "Oslo", "Lhasa"])
    assert api.get_set_values("Cities") == ["Oslo", "Rome", "Lima", "Bern", "Quito"]
    with pytest.raises(RuntimeError, match="not a set"):
        api.add_set_elements("Rate", ["x"])
