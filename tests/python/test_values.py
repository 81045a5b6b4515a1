"""Single values by tuple of element numbers, and set contents."""

import pytest

import veltopy
from conftest import NESTED_SETS, nested_state

OSLO, ROME, LIMA = 1, 2, 3  # element numbers of Cities in the small model
SCALAR = veltopy.int_vector()


def at(*elements):
    return veltopy.int_vector(elements)


@pytest.mark.parametrize("name, tuple_, expected", [
    ("Rate", at(OSLO), 1.5),
    ("Rate", at(LIMA), 0.0),  # no stored value: the default
    ("Count", at(LIMA), 6),
    ("Distance", at(OSLO, ROME), 2000.0),
    ("Label", at(OSLO), "Fjord city"),
    ("Label", at(ROME), ""),
    ("Title", SCALAR, "Small model"),
])
def test_get_value(api, name, tuple_, expected):
    value = api.get_value(name, tuple_)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("length, reads", [(511, 1), (700, 2)])
def test_long_texts_are_read_whole(api, runtime, length, reads):
    text = "é" * (length - 1) + "\U0001F600"
    api.add_value("Label", at(ROME), text, {"update": True})
    runtime.reset()
    assert api.get_value("Label", at(ROME)) == text
    assert runtime.calls("ValueRetrieve") == reads


@pytest.mark.parametrize("name, zero", [("Rate", 0.0), ("Count", 0), ("Label", "")])
def test_no_value_at_the_tuple_reads_as_zero(api, runtime, name, zero):
    runtime.inject("ValueRetrieve", 124, "outside the domain")
    value = api.get_value(name, at(OSLO))
    assert value == zero and type(value) is type(zero)


def test_other_read_failures_raise(api, runtime):
    runtime.inject("ValueRetrieve", 123, "tuple missing")
    with pytest.raises(RuntimeError, match="^Error code: 123, message: tuple missing$"):
        api.get_value("Rate", at(OSLO))
    with pytest.raises(RuntimeError, match="^Invalid identifier type: Cities is a set: "):
        api.get_value("Cities", at(OSLO))


def test_tuples_must_be_int_vectors(api):
    with pytest.raises(TypeError):
        api.get_value("Rate", [OSLO])


@pytest.mark.parametrize("name, tuple_, indices, value", [
    ("Distance", at(OSLO), 2, 1.0),  # the runtime would read past a short tuple
    ("Distance", SCALAR, 2, 1.0),
    ("Rate", at(OSLO, ROME), 1, 1.0),
    ("Title", at(OSLO), 0, "x"),
])
def test_tuples_hold_one_element_number_per_index(api, runtime, name, tuple_, indices, value):
    message = f"^Tuple of {len(tuple_)} element numbers for {indices} indices of identifier {name}$"
    with pytest.raises(RuntimeError, match=message):
        api.get_value(name, tuple_)
    with pytest.raises(RuntimeError, match=message):
        api.add_value(name, tuple_, value, {})
    assert (runtime.calls("ValueRetrieve"), runtime.calls("IdentifierEmpty")) == (0, 0)


@pytest.mark.parametrize("name, value, stored", [
    ("Count", 3, 3),
    ("Count", 3.7, 3),  # truncated toward zero
    ("Count", -3.7, -3),
    ("Rate", 3, 3.0),
    ("Rate", 3.25, 3.25),
    ("Label", "3", "3"),
])
def test_add_value_converts_to_the_storage(api, name, value, stored):
    api.add_value(name, at(ROME), value, {"update": True})
    result = api.get_value(name, at(ROME))
    assert result == stored and type(result) is type(stored)


def test_add_value_empties_the_identifier_unless_updating(api):
    api.add_value("Count", at(ROME), 5, {"update": True})
    assert [api.get_value("Count", at(c)) for c in (OSLO, ROME, LIMA)] == [4, 5, 6]
    api.add_value("Count", at(ROME), 8, {})
    assert [api.get_value("Count", at(c)) for c in (OSLO, ROME, LIMA)] == [0, 8, 0]
    api.add_value("Title", SCALAR, "Renamed", {"update": False})
    assert api.get_value("Title", SCALAR) == "Renamed"


@pytest.mark.parametrize("name, value, error, message", [
    ("Rate", "text", TypeError, "Value for identifier Rate must be a number, not str"),
    ("Label", 1.5, TypeError, "Value for identifier Label must be a str, not float"),
    ("Count", 1e20, OverflowError, "Value 100000000000000000000 for Count is out of range for "
                                   "identifier Count, which holds integers from -2147483648 to "
                                   "2147483647"),
    ("Count", float("nan"), ValueError, "Value nan for Count is not a finite number, which "
                                        "identifier Count cannot hold"),
    ("Cities", 1, RuntimeError, "Invalid type assigned to identifier: Cities is a set: its "
                                "elements are read and written with get_set_values and "
                                "add_set_values"),
    ("Ping", 1, RuntimeError, "Identifier holds no data: Ping (a procedure, a section or "
                              "another node without values)"),
])
def test_refused_values_leave_the_data_as_it_was(api, runtime, name, value, error, message):
    with pytest.raises(error) as raised:
        api.add_value(name, at(OSLO), value, {})
    assert str(raised.value) == message
    assert runtime.calls("IdentifierEmpty") == 0
    assert api.get_value("Count", at(OSLO)) == 4


def test_a_refused_assignment_raises(api):
    with pytest.raises(RuntimeError, match="^Error code: "):
        api.add_value("Rate", at(99), 1.0, {"update": True})


def test_set_values_round_trip(api, runtime):
    assert api.get_set_values("Cities") == ["Oslo", "Rome", "Lima"]
    numbers = api.add_set_values("Empty", ["a", "b", "a"])
    assert isinstance(numbers, veltopy.int_vector)
    assert numbers[0] == numbers[2] != numbers[1]
    # Each name is numbered, then the new elements join in one call.
    assert (runtime.calls("SetElementNumber"), runtime.calls("SetAddElementMulti")) == (3, 1)
    assert api.get_set_values("Empty") == ["a", "b"]
    assert list(api.add_set_values("Empty", ["x"])) != []
    assert api.get_set_values("Empty") == ["x"]
    # An index stands for its range set.
    assert list(api.add_set_values("c2", ["Oslo", "Bern"])) == [OSLO, 4]
    assert api.get_set_values("Cities") == ["Oslo", "Bern"]
    assert list(api.add_set_values("Empty", [])) == []
    runtime.reset()
    assert api.get_set_values("Empty") == []
    assert (runtime.calls("ValueCard"), runtime.calls("SetOrdinalToName")) == (1, 0)


def test_rewriting_a_set_keeps_the_data_over_it(api):
    assert list(api.add_set_values("Cities", ["Oslo", "Rome", "Lima", "Bern"])) == [
        OSLO, ROME, LIMA, 4]
    assert api.get_value("Rate", at(OSLO)) == 1.5
    assert api.get_value("Distance", at(OSLO, ROME)) == 2000.0
    # Leaving out Rome hides its values; bringing it back shows them unchanged.
    api.add_set_values("Cities", ["Oslo", "Lima"])
    assert api.get_value("Distance", at(OSLO, ROME)) == 0.0
    api.add_set_values("Cities", ["Oslo", "Rome"])
    assert api.get_value("Distance", at(OSLO, ROME)) == 2000.0


@pytest.mark.parametrize("read", ["get_set_values", "get_exposed_identifiers"])
def test_long_element_names_come_back_whole(api, read):
    names = ["e" * 1500, "short", "\ufeffbom"]
    api.add_set_values("Empty", names)
    assert getattr(api, read)("Empty") == names


def test_set_failures(api, runtime):
    runtime.inject("SetOrdinalToName", 164, "unknown ordinal")
    with pytest.raises(RuntimeError, match="^Error code: 164, message: unknown ordinal$"):
        api.get_set_values("Cities")
    # Refused before anything is emptied.
    with pytest.raises(RuntimeError, match="^Identifier is not a set: Rate$"):
        api.add_set_values("Rate", ["a"])
    assert api.get_value("Rate", at(OSLO)) == 1.5
    with pytest.raises(RuntimeError, match="^Identifier holds no data: Ping "):
        api.add_set_values("Ping", ["a"])
    assert runtime.calls("IdentifierEmpty") == 0
    with pytest.raises(RuntimeError, match="^Identifier not found: Towns$"):
        api.add_set_values("Towns", ["a"])
    with pytest.raises(TypeError):
        api.add_set_values("Cities", "ab")  # a str is not a list of names


@pytest.fixture
def nested(open_model):
    return open_model(NESTED_SETS)


def contents(api):
    return {name: api.get_set_values(name) for name in ("Cities", "Coast", "Port")}


@pytest.mark.parametrize("elements, coast", [
    (["Oslo", "Rome", "Lima", "Bern"], ["Oslo", "Lima"]),  # one more
    (["Oslo", "Lima"], ["Oslo", "Lima"]),                  # one fewer
    (["Oslo", "Rome"], ["Oslo"]),                          # Lima leaves every subset
    # Lima moves: the members from there on leave and join again, and Coast takes Lima back.
    (["Oslo", "Bern", "Lima", "Rome"], ["Oslo", "Lima"]),
])
def test_rewriting_a_superset_keeps_the_subsets_of_the_elements_that_stay(nested, elements,
                                                                           coast):
    nested.add_set_values("Cities", elements)
    assert contents(nested) == {"Cities": elements, "Coast": coast, "Port": ["Oslo"]}
    assert nested.get_value("Depth", at(OSLO)) == 40.0


@pytest.mark.parametrize("name, elements, failing", [
    ("Cities", ["Oslo", "Bern", ""], None),   # the runtime refuses the empty name
    ("Coast", ["Oslo", "Rome", "Bern"], None),  # Bern is not in the superset
    ("Port", ["Lima", "Nowhere"], None),
    # Refused part-way, after members left every subset, or before they joined again (the
    # first join of ["Rome", "Oslo", "Bern"] is Bern's, before any member left).
    ("Cities", ["Oslo", "Bern"], ("SetDeleteElementMulti", 0)),
    ("Cities", ["Rome", "Oslo", "Bern"], ("SetAddElementMulti", 0)),
    ("Cities", ["Rome", "Oslo", "Bern"], ("SetAddElementMulti", 1)),
    ("Cities", ["Lima", "Rome"], ("SetAddElementMulti", 0)),
    ("Coast", ["Lima", "Oslo"], ("SetAddElementMulti", 0)),
    ("r", ["Oslo", "Lima"], ("SetAddElementMulti", 0)),  # through an index
])
def test_a_refused_set_rewrite_changes_nothing(nested, runtime, capfd, name, elements, failing):
    nested.get_set_values(name)  # its registry record, with the handle it keeps
    before = nested_state(nested)
    handles = runtime.live_identifier_handles()
    runtime.reset()
    if failing:
        runtime.inject(failing[0], 777, "refused part-way", after=failing[1])
    with pytest.raises(RuntimeError, match="^Error code: " + ("777" if failing else "")):
        nested.add_set_values(name, elements)
    if failing and failing[0] == "SetAddElementMulti":
        # The values over the members that left are written back, for a runtime that drops
        # them with their elements; a join refused before any member left has none to write.
        moved = failing[1] > 0 or "Bern" not in elements
        assert (runtime.calls("ValueAssignMulti") > 0) == moved
    assert nested_state(nested) == before
    assert runtime.live_identifier_handles() == handles
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("failing", ["SetDeleteElementMulti", "SetAddElementMulti"])
@pytest.mark.parametrize("lengths", [(1023, 1025), (1024, 256)])
def test_a_refused_set_rewrite_puts_texts_back_whole(nested, runtime, failing, lengths):
    # Around the read slot of 1024 characters, whose reported length counts the terminating
    # null: 1023 fit, the longer ones are read again whole.
    for city, length in zip((LIMA, OSLO), lengths):
        nested.add_value("Note", at(city), "\u03b1" * (length - 1) + "z", {"update": True})
    before = nested_state(nested)
    runtime.inject(failing, 777, "refused part-way")
    with pytest.raises(RuntimeError, match="^Error code: 777"):
        nested.add_set_values("Cities", ["Rome", "Oslo", "Bern"])
    assert nested_state(nested) == before


@pytest.mark.parametrize("elements", [["Oslo", "Rome", "Lima"], ["Oslo", "Rome", "Lima", "Bern"]])
def test_a_rewrite_where_no_member_leaves_saves_nothing(nested, runtime, elements):
    nested.get_set_values("Cities")
    runtime.reset()
    nested.add_set_values("Cities", elements)
    assert runtime.calls("IdentifierHandleCreate") == runtime.calls("ValueNextMulti") == 0
    assert nested.get_set_values("Route") == ["Lima", "Oslo"]


def test_a_restore_the_runtime_refuses_is_reported(nested, runtime):
    # The rewrite is refused, and so is putting the set back: not an ordinary refusal.
    runtime.inject("SetAddElementMulti", 777, "refused", calls=2)
    with pytest.raises(RuntimeError, match="^Error code: 777, message: Could not put back what a "
                       "refused change had written: the data of Cities may now be incomplete "
                       r"\(the change was refused with: Error code: 777, message: refused\)$"):
        nested.add_set_values("Cities", ["Rome", "Oslo"])


@pytest.mark.parametrize("name, value", [
    ("Rate", 2.0),   # outside the domain: element 99 does not exist
    ("Twin", 99),    # outside the range
])
def test_a_refused_value_without_update_keeps_the_data(nested, name, value):
    tuple_ = at(99) if name == "Rate" else at(ROME)
    before = (nested.get_value("Rate", at(OSLO)), nested.get_value("Twin", at(OSLO)))
    with pytest.raises(RuntimeError, match="^Error code: "):
        nested.add_value(name, tuple_, value, {})
    assert (nested.get_value("Rate", at(OSLO)), nested.get_value("Twin", at(OSLO))) == before


def test_get_set_values_of_a_parameter_is_refused(api):
    with pytest.raises(RuntimeError, match="^Identifier is not a set: Rate$"):
        api.get_set_values("Rate")


def test_python_code_run_by_the_options_cannot_move_the_tuple(api):
    tuple_ = at(OSLO)

    class GrowsTheTuple:
        def __bool__(self):
            tuple_.extend(range(100_000))
            return True

    # Only True and False are options: nothing of the caller's runs, the tuple stays as given.
    with pytest.raises(TypeError, match='^Option "update" of add_value must be a bool'):
        api.add_value("Rate", tuple_, 9.0, {"update": GrowsTheTuple()})
    assert len(tuple_) == 1
    assert api.get_value("Rate", at(OSLO)) == 1.5


@pytest.mark.parametrize("options, message", [
    ({"update": "yes"}, 'Option "update" of add_value must be a bool, not str'),
    ({"udpate": True}, "Unknown option 'udpate' for add_value"),
    ({1: True}, "Unknown option 1 for add_value"),
])
def test_bad_options_are_refused_by_name(api, runtime, options, message):
    with pytest.raises(TypeError, match="^" + message):
        api.add_value("Rate", at(OSLO), 9.0, options)
    assert runtime.calls("ValueAssign") == 0


def test_texts_round_trip_whatever_they_start_with(api):
    text = "\ufeffBOM first"
    api.add_value("Label", at(ROME), text, {"update": True})
    assert api.get_value("Label", at(ROME)) == text
    api.add_set_values("Empty", [text])
    assert api.get_set_values("Empty") == [text]
    with pytest.raises(UnicodeEncodeError, match="surrogates"):
        api.add_set_values("Empty", ["bad \ud800"])
