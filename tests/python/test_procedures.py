"""Running procedures with keyword arguments: bound by name when they are the procedure's own
argument names, else matched to its arguments by their order."""

import pytest

import veltopy

SCALAR = veltopy.int_vector()


@pytest.mark.parametrize("kwargs, stored", [
    ({"a": 1.5, "b": 2}, (1.5, 2)),
    # The procedure's own names in another order are bound by name, never swapped.
    ({"b": 20, "a": 10.0}, (10.0, 20)),
    # Other names keep the order of the call.
    ({"first": 4.25, "second": True}, (4.25, 1)),
    # A mix keeps the order too, each own name at its own place.
    ({"a": 3.5, "other": 4}, (3.5, 4)),
    ({"first": 5.5, "b": 6}, (5.5, 6)),
    # An int for a double argument is converted as float() converts it.
    ({"b": 3, "a": 2**53 + 1}, (float(2**53 + 1), 3)),
])
def test_arguments_are_bound_by_name_or_by_order(api, kwargs, stored):
    assert api.run_procedure("Store", **kwargs) == 7
    assert (api.get_value("Total", SCALAR), api.get_value("Steps", SCALAR)) == stored


def test_an_own_name_at_another_place_is_refused_rather_than_swapped(api, runtime):
    with pytest.raises(veltopy.RefusedValueError) as raised:
        api.run_procedure("Store", b=2, x=1.5)
    assert str(raised.value) == (
        "Arguments of procedure Store are matched by position, since x is not one of its "
        "arguments (a, b), but b would then be passed as argument 1 while it is argument 2: "
        "name every argument as declared, or give them all in the declared order under other "
        "names")
    assert runtime.calls("ProcedureRun") == 0


def test_arguments_called_name_and_self(open_model):
    model = {"roots": [{"name": "M", "nodes": [
        {"kind": "parameter", "name": "Total"},
        {"kind": "procedure", "name": "Named",
         "arguments": [{"name": "name", "storage": "double"},
                       {"name": "self", "storage": "integer"}],
         "body": "Total := name + self; return 1"}]}]}
    api = open_model(model)
    assert api.run_procedure("Named", self=2, name=1.5) == 1
    assert api.get_value("Total", SCALAR) == 3.5
    # The procedure's own name is positional only.
    with pytest.raises(TypeError):
        api.run_procedure(name="Named")


def test_optional_and_absent_arguments(api):
    api.add_value("Steps", SCALAR, 5, {})
    assert api.run_procedure("Optional", x=3.0) == 2
    # The runtime reads a record for every argument of the procedure: an omitted one is zero.
    assert (api.get_value("Total", SCALAR), api.get_value("Steps", SCALAR)) == (3.0, 0)
    with pytest.raises(RuntimeError, match=r"^Error code: 171, message: procedure Refuse failed "
                                           r"at line 1: $"):
        api.run_procedure("Refuse")
    assert api.run_procedure("Ping") == 11


@pytest.mark.parametrize("procedure, kwargs, message", [
    ("Store", {"b": "2", "a": 1.5}, "Invalid argument type for procedure Store at pos 2. "
                                    "Expected type: Int but got str (argument b)"),
    ("Store", {"x": "2", "y": 1.5}, "Invalid argument type for procedure Store at pos 1. "
                                    "Expected type: Double but got str (argument a)"),
    ("Store", {"a": 1.5, "b": 2.0}, "Invalid argument type for procedure Store at pos 2. "
                                    "Expected type: Int but got float (argument b)"),
    ("Refuse", {"reason": 3}, "Invalid argument type for procedure Refuse at pos 1. "
                              "Expected type: String but got int (argument reason)"),
    ("Store", {"a": 1.5}, "Not enough arguments provided for procedure Store. "
                          "Expected at least 2 arguments. Missing: b"),
    ("Store", {}, "Not enough arguments provided for procedure Store. "
                  "Expected at least 2 arguments. Missing: a, b"),
    ("Store", {"a": 1.5, "b": 2, "c": 3},
     "Too many arguments provided for procedure Store. Expected at most 2 arguments."),
    ("Ping", {"x": 1}, "Too many arguments provided for procedure Ping. Expected at most 0 arguments."),
    ("Refuse", {"reason": "a", "why": "b"},
     "Too many arguments provided for procedure Refuse. Expected at most 1 argument."),
    # The runtime interface cannot pass a required string argument.
    ("Say", {"text": "hello"}, "Procedure Say cannot run: ProcedureRun does not support "
                               "Storage::String arguments. Please use a Storage::Handle approach."),
])
def test_wrong_arguments_are_refused_before_the_run(api, runtime, procedure, kwargs, message):
    with pytest.raises(RuntimeError) as raised:
        api.run_procedure(procedure, **kwargs)
    assert str(raised.value) == message
    assert runtime.calls("ProcedureRun") == 0


def test_values_the_binding_cannot_convert(api, runtime):
    # Refused values that are also OverflowErrors, as for single values and dicts.
    with pytest.raises(veltopy.OutOfRangeError,
                       match=r"^Argument 2 \(b\) of procedure Store does not fit a 32-bit "
                             "integer: 1099511627776$"):
        api.run_procedure("Store", a=1.5, b=2**40)
    with pytest.raises(veltopy.OutOfRangeError,
                       match=r"^Argument 1 \(a\) of procedure Store is too large for a double: "
                             "1000000"):
        api.run_procedure("Store", a=10**400, b=1)
    assert runtime.calls("ProcedureRun") == 0
    with pytest.raises(TypeError):
        api.run_procedure("Store", 1.5, 2)  # positional arguments after the name


@pytest.mark.parametrize("reason, message", [
    ("no capacity", "no capacity"),
    ("", ""),  # passed as a record holding only the terminating null
    ("Zürich \U0001F600", "Zürich \U0001F600"),
])
def test_string_arguments(api, reason, message):
    with pytest.raises(RuntimeError) as raised:
        api.run_procedure("Refuse", reason=reason)
    assert str(raised.value) == f"Error code: 171, message: procedure Refuse failed at line 1: {message}"


def test_unknown_procedures_and_runtime_failures(api, runtime):
    with pytest.raises(RuntimeError, match="^Identifier not found: Nowhere$"):
        api.run_procedure("Nowhere")
    runtime.inject("ProcedureRun", 171, "interrupted")
    with pytest.raises(RuntimeError, match="^Error code: 171, message: interrupted$"):
        api.run_procedure("Ping")


def test_a_required_argument_must_be_given_by_name_or_in_its_place(open_model, runtime):
    model = {"roots": [{"name": "M", "nodes": [
        {"kind": "parameter", "name": "Total"},
        {"kind": "procedure", "name": "Late",
         "arguments": [{"name": "first", "storage": "double", "optional": True},
                       {"name": "second", "storage": "double"},
                       {"name": "third", "storage": "double", "optional": True},
                       {"name": "last", "storage": "double"}],
         "body": "Total := first + 10 * second + 100 * third + 1000 * last; return 1"}]}]}
    api = open_model(model)
    for kwargs, message in [
        ({"x": 2.0, "y": 3.0}, r"^Missing argument 4 of procedure Late: it is required, and "
                               r"arguments are matched by position \(2 given\); missing: last$"),
        ({"second": 2.0, "third": 3.0}, r"^Missing argument 4 of procedure Late: it is required, "
                                        r"and arguments are matched by name; missing: last$"),
        ({"second": 2.0}, r"^Not enough arguments provided for procedure Late. Expected at "
                          r"least 2 arguments. Missing: last$"),
    ]:
        with pytest.raises(veltopy.RefusedValueError, match=message):
            api.run_procedure("Late", **kwargs)
    assert runtime.calls("ProcedureRun") == 0
    # By name, the optional arguments left out are zero.
    assert api.run_procedure("Late", last=4.0, second=2.0) == 1
    assert api.get_value("Total", SCALAR) == 4020.0
    assert api.run_procedure("Late", w=1.0, x=2.0, y=3.0, z=4.0) == 1
    assert api.get_value("Total", SCALAR) == 4321.0


@pytest.mark.parametrize("name", ["Total", "Procedures"])
def test_running_what_is_not_a_procedure(api, runtime, name):
    with pytest.raises(RuntimeError, match=f"^Not a procedure: {name}$"):
        api.run_procedure(name)
    assert runtime.calls("ProcedureRun") == 0
