"""Rewriting a set's elements in another order: elements that stay keep every subset membership
(each subset in its own order) and the data over them; only elements that leave take theirs
with them. A refused or interrupted rewrite changes nothing."""

import json

import pytest

import velto

# A set with two levels of subsets, each in an order of its own, and data over every level.
BAKERY = {"roots": [{"name": "Bakery", "nodes": [
    {"kind": "set", "name": "Products", "index": ["p"],
     "elements": ["Bread", "Rolls", "Cake", "Pie", "Tart"]},
    {"kind": "set", "name": "Sweet", "subset_of": "Products", "index": ["s"],
     "elements": ["Pie", "Cake", "Tart"]},
    {"kind": "set", "name": "Fruity", "subset_of": "Sweet", "index": ["f"],
     "elements": ["Tart", "Pie"]},
    {"kind": "set", "name": "Savory", "subset_of": "Products", "index": ["v"],
     "elements": ["Rolls", "Bread"]},
    {"kind": "parameter", "name": "Price", "domain": ["p"],
     "data": [["Bread", 3.0], ["Rolls", 0.5], ["Cake", 12.0], ["Pie", 9.0], ["Tart", 4.5]]},
    {"kind": "parameter", "name": "Sugar", "domain": ["s"],
     "data": [["Pie", 30.0], ["Cake", 40.0], ["Tart", 25.0]]},
    {"kind": "parameter", "name": "Rank", "domain": ["f"], "storage": "integer",
     "data": [["Tart", 1], ["Pie", 2]]},
    {"kind": "string_parameter", "name": "Filling", "domain": ["f"],
     "data": [["Tart", "apple"], ["Pie", "cherry"]]},
    {"kind": "parameter", "name": "Salt", "domain": ["v"], "data": [["Rolls", 1.5]]},
    {"kind": "element_parameter", "name": "Pairing", "domain": ["p"], "range": "Sweet",
     "data": [["Bread", "Cake"], ["Rolls", "Pie"], ["Tart", "Pie"]]},
]}]}

SETS = ("Products", "Sweet", "Fruity", "Savory")
# The set each identifier's values are over, and an element parameter's range.
DOMAIN = {"Price": "Products", "Sugar": "Sweet", "Rank": "Fruity", "Filling": "Fruity",
          "Salt": "Savory", "Pairing": "Products"}
RANGE = {"Pairing": "Sweet"}
# The sets an element leaving a set leaves with it: the set and the sets below it.
BELOW = {"Products": set(SETS), "Sweet": {"Sweet", "Fruity"}}


@pytest.fixture
def bakery(runtime, tmp_path):
    path = tmp_path / "bakery.json"
    path.write_text(json.dumps(BAKERY), encoding="utf-8")
    with velto.Project.open(path) as project:
        yield project


def state(project):
    """Every set in its order and every identifier's values."""
    result = {name: project[name].elements for name in SETS}
    result.update({name: project[name].to_dict() for name in DOMAIN})
    return result


def expected(before, set_name, names):
    """The state after set_name is rewritten to names: the elements that leave it leave the sets
    below it, and the values over them (or pointing at them) are hidden; nothing else changes."""
    gone = set(before[set_name]) - set(names)
    hit = BELOW[set_name]
    after = {name: [e for e in before[name] if name not in hit or e not in gone]
             for name in SETS}
    after[set_name] = list(names)
    for name, over in DOMAIN.items():
        after[name] = {
            key: value for key, value in before[name].items()
            if not (over in hit and key in gone)
            and not (RANGE.get(name) in hit and value in gone)}
    return after


CASES = [
    ("Products", ["Rolls", "Bread", "Cake", "Pie", "Tart"]),  # a reorder at the start
    ("Products", ["Tart", "Pie", "Cake", "Rolls", "Bread"]),  # reversed
    ("Products", ["Bread", "Rolls", "Pie", "Cake", "Tart"]),  # two inside swap places
    ("Products", ["Pie", "Scone", "Bread", "Rolls", "Cake", "Tart"]),  # with an addition
    ("Products", ["Tart", "Cake", "Bread"]),  # with removals: Rolls, Pie
    ("Products", ["Cake", "Scone", "Bread", "Tart"]),  # additions and removals
    ("Sweet", ["Tart", "Cake", "Pie"]),  # a subset, its own subset keeps its members
    ("Sweet", ["Tart", "Cake"]),  # a subset, with a removal
]


@pytest.mark.parametrize("set_name, names", CASES)
def test_elements_that_stay_keep_their_subsets_and_data(bakery, set_name, names):
    before = state(bakery)
    bakery[set_name].replace(names)
    assert state(bakery) == expected(before, set_name, names)
    if set(names) >= set(before[set_name]):
        # Nothing was lost on the way: the old order brings back exactly what was.
        bakery[set_name].replace(before[set_name])
        assert state(bakery) == before


def test_rewrites_in_a_scope_roll_back_whole(bakery):
    before = state(bakery)
    bakery.api.journal_begin()
    bakery["Products"].replace(["Cake", "Scone", "Bread", "Tart", "Pie"])
    bakery["Sweet"].replace(["Tart", "Pie"])
    bakery.api.journal_rollback()
    assert state(bakery) == before


@pytest.mark.parametrize("set_name, names", CASES)
@pytest.mark.parametrize("operation", ["SetDeleteElementMulti", "SetAddElementMulti"])
def test_a_rewrite_refused_at_any_step_changes_nothing(bakery, runtime, set_name, names,
                                                       operation):
    before = state(bakery)
    # How many calls of the operation the rewrite makes, counted in a scope rolled back.
    bakery.api.journal_begin()
    runtime.reset()
    bakery[set_name].replace(names)
    steps = runtime.calls(operation)
    assert steps > 0
    bakery.api.journal_rollback()
    for step in range(steps):
        runtime.reset()
        runtime.inject(operation, 777, "refused part-way", after=step)
        with pytest.raises(velto.VeltoError, match="refused part-way"):
            bakery[set_name].replace(names)
        runtime.reset()
        assert state(bakery) == before, f"refused at call {step + 1} of {operation}"


@pytest.mark.parametrize("names", [
    ["Pie", "Scone", "Cake", "Tart"],  # a reorder: members would leave and join again
    ["Pie", "Cake", "Tart", "Scone"],  # an addition only
])
def test_a_rewrite_whose_new_element_the_superset_lacks_has_nothing_to_put_back(bakery, runtime,
                                                                                names):
    """The runtime refuses the join before anything moved; a put-back tried all the same could
    fail (here every value write does) and report data as possibly lost that never moved."""
    before = state(bakery)
    runtime.inject("ValueAssignMulti", 777, "no value write", calls=100)
    runtime.inject("SetDeleteElementMulti", 777, "no element taken out", calls=100)
    with pytest.raises(velto.UnknownElementError, match="Scone"):
        bakery["Sweet"].replace(names)
    runtime.reset()
    assert state(bakery) == before
