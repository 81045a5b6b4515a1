"""Running procedures with keyword arguments matched to the procedure's arguments by order."""

import pytest

import veltopy

SCALAR = veltopy.int_vector()


def test_arguments_are_passed_in_keyword_order(api):
    assert api.run_procedure("Store", a=1.5, b=2) == 7
    assert api.get_value("Total", SCALAR) == 1.5
    assert api.get_value("Steps", SCALAR) == 2
    # The names are not looked at: only the order counts.
    assert api.run_procedure("Store", first=4.25, second=True) == 7
    assert (api.get_value("Total", SCALAR), api.get_value("Steps", SCALAR)) == (4.25, 1)
    # An int for a double argument is converted as float() converts it.
    assert api.run_procedure("Store", a=2**53 + 1, b=3) == 7
    assert api.get_value("Total", SCALAR) == float(2**53 + 1)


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
    ("Store", {"b": "2", "a": 1.5}, "Invalid argument type for procedure Store at pos 1. "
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
    ("Say", {"text": "hello"}, "ProcedureRun does not support Storage::String arguments. "
                               "Please use a Storage::Handle approach."),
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


def test_a_required_argument_after_an_optional_one_must_be_given(open_model, runtime):
    model = {"roots": [{"name": "M", "nodes": [
        {"kind": "parameter", "name": "Total"},
        {"kind": "procedure", "name": "Late",
         "arguments": [{"name": "first", "storage": "double", "optional": True},
                       {"name": "second", "storage": "double"}],
         "body": "Total := second; return 1"}]}]}
    api = open_model(model)
    with pytest.raises(RuntimeError, match=r"^Missing argument 2 of procedure Late: it is "
                                           r"required, and arguments are matched by position "
                                           r"\(1 given\); missing: second$"):
        api.run_procedure("Late", second=2.0)
    assert runtime.calls("ProcedureRun") == 0
    assert api.run_procedure("Late", first=1.0, second=2.0) == 1


@pytest.mark.parametrize("name", ["Total", "Procedures"])
def test_running_what_is_not_a_procedure(api, runtime, name):
    with pytest.raises(RuntimeError, match=f"^Not a procedure: {name}$"):
        api.run_procedure(name)
    assert runtime.calls("ProcedureRun") == 0
