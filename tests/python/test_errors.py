"""Errors reach Python as the module's classes, each with .code and .message and still an
instance of the built-in type the module raised before it had classes of its own; the codes
the module exports are the values its C++ and the runtime use; velto maps by class and code."""

import ast
import enum
import json
import pickle
from pathlib import Path

import pyarrow as pa
import pytest

import velto
import veltopy
from conftest import SMALL_MODEL
from velto.errors import translate, translated
from veltopy.codes import (
    ARGUMENT_OPTIONAL,
    ARGUMENT_STORAGE_MASK,
    ErrorCode,
    IdentifierType,
    NodeType,
    StorageType,
)


def closed(api):
    api.close()
    return api.data_version("Rate")


def failing_procedure(api):
    return api.run_procedure("Refuse", reason="no stock")


# (call, class, the built-in type it raised before, code, exact text)
KIND_CASES = [
    pytest.param(closed, veltopy.ConnectionClosedError, RuntimeError, 0,
                 "The VeltoAPI connection is closed", id="closed"),
    pytest.param(failing_procedure, veltopy.VeltoRuntimeError, RuntimeError,
                 ErrorCode.PROCEDURE_FAILED,
                 "Error code: 171, message: procedure Refuse failed at line 1: no stock",
                 id="runtime"),
    pytest.param(lambda api: api.create_identifier("Nowhere"), veltopy.VeltoRuntimeError,
                 RuntimeError, ErrorCode.UNKNOWN_IDENTIFIER, None, id="runtime-unknown-name"),
    pytest.param(lambda api: api.get_identifier_info("Nowhere"), veltopy.UnknownIdentifierError,
                 RuntimeError, 0, "Identifier not found: Nowhere", id="unknown-identifier"),
    pytest.param(lambda api: api.run_procedure("Rate"), veltopy.UnknownIdentifierError,
                 RuntimeError, 0, "Not a procedure: Rate", id="unknown-procedure"),
    pytest.param(lambda api: api.get_value("Rate", veltopy.int_vector([1, 2])),
                 veltopy.RefusedValueError, RuntimeError, 0,
                 "Tuple of 2 element numbers for 1 indices of identifier Rate",
                 id="refused-tuple"),
    pytest.param(lambda api: api.get_identifier_info("Ra\0te"), veltopy.RefusedValueError,
                 RuntimeError, 0, "Null character in identifier name: Ra\\0te",
                 id="refused-null"),
    pytest.param(lambda api: api.add_values("Rate", {"Paris": 1.0}, {"checking": True}),
                 veltopy.UnknownElementError, RuntimeError, 0, None, id="unknown-element-road"),
    pytest.param(lambda api: veltopy.mappings().get_element("Paris"),
                 veltopy.UnknownElementError, IndexError, 0, "Unknown element name: Paris",
                 id="unknown-element-mappings"),
    pytest.param(lambda api: veltopy.mappings().get_name(7), veltopy.UnknownElementError,
                 IndexError, 0, "Unknown element number: 7", id="unknown-element-number"),
]


@pytest.mark.parametrize("call, kind, old_type, code, text", KIND_CASES)
def test_each_kind_reaches_python_as_its_class(api, call, kind, old_type, code, text):
    with pytest.raises(old_type) as raised:
        call(api)
    error = raised.value
    assert type(error) is kind
    assert isinstance(error, veltopy.VeltoRuntimeError) and isinstance(error, RuntimeError)
    assert error.code == code
    if text is not None:
        assert str(error) == text
    # The message is the text without the runtime's "Error code: N, message: " form.
    assert str(error) == (f"Error code: {code}, message: {error.message}" if code
                          else error.message)
    # Pickled (to another process, a log, a cache) it keeps what a handler reads.
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.code, copy.message, str(copy)) == (kind, code, error.message,
                                                                str(error))


@pytest.mark.parametrize("name", ["VeltoRuntimeError", "ConnectionClosedError", "NestedCallError",
                                  "RefusedValueError", "UnknownIdentifierError",
                                  "UnknownElementError", "PutBackError"])
def test_every_module_error_pickles_with_its_code_and_message(name):
    # Made as the module raises them: the text, then the code and the message set apart.
    error = getattr(veltopy, name)("Error code: 164, message: no such element")
    error.code, error.message = 164, "no such element"
    copy = pickle.loads(pickle.dumps(error, protocol=pickle.HIGHEST_PROTOCOL))
    assert type(copy) is type(error)
    assert (copy.code, copy.message, str(copy), copy.args) == (
        164, "no such element", "Error code: 164, message: no such element", error.args)


def test_refusals_and_unknown_elements_keep_their_second_base():
    assert issubclass(veltopy.RefusedValueError, ValueError)
    assert issubclass(veltopy.UnknownElementError, IndexError)
    for name in ("ConnectionClosedError", "NestedCallError", "RefusedValueError",
                 "UnknownIdentifierError", "UnknownElementError", "PutBackError"):
        assert issubclass(getattr(veltopy, name), veltopy.VeltoRuntimeError)
    assert veltopy.VeltoRuntimeError.__module__ == "veltopy"


def test_an_exception_made_in_python_reads_like_a_check_of_the_module():
    error = veltopy.RefusedValueError("made here")
    assert (str(error), error.code, error.message, error.args) == ("made here", 0, "made here",
                                                                    ("made here",))
    assert veltopy.VeltoRuntimeError().message == ""
    with pytest.raises(TypeError):
        veltopy.VeltoRuntimeError("x", code=3)


def test_version_is_the_package_version():
    from importlib.metadata import version

    assert veltopy.__version__ == version("veltopy")


def test_exported_codes_are_the_ones_the_module_and_runtime_use(api):
    rate = api.get_identifier_info("Rate")
    assert (rate.me_type, rate.storage_type) == (NodeType.PARAMETER, StorageType.DOUBLE)
    assert api.get_identifier_info("Count").storage_type == StorageType.INT
    assert api.get_identifier_info("Cities").me_type == NodeType.SET
    assert api.get_identifier_info("Cities").velto_type == IdentifierType.ROOT_SET
    assert api.get_identifier_info("c2").me_type == NodeType.INDEX
    assert api.get_identifier_info("Store").me_type == NodeType.PROCEDURE
    words = list(api.get_identifier_info("Optional").procedure_args_types)
    assert [word & ARGUMENT_STORAGE_MASK for word in words] == [StorageType.DOUBLE,
                                                                 StorageType.INT]
    assert [bool(word & ARGUMENT_OPTIONAL) for word in words] == [False, True]
    with pytest.raises(veltopy.VeltoRuntimeError) as raised:
        api.create_identifier("Nowhere")
    assert raised.value.code == ErrorCode.UNKNOWN_IDENTIFIER


def test_codes_are_int_enums_with_one_name_per_value():
    for group in (veltopy.codes.ErrorCode, NodeType, IdentifierType, StorageType,
                  veltopy.codes.Attribute):
        assert issubclass(group, enum.IntEnum)
        assert len({member.value for member in group}) == len(group)
    assert NodeType(4).name == "INDEX"
    from veltopy.codes import DATA_HANDLE_FLAGS, INDEX_RESTRICTION_FLAG  # importable by name

    assert isinstance(DATA_HANDLE_FLAGS, int) and isinstance(INDEX_RESTRICTION_FLAG, int)


def test_the_stub_gives_every_code_its_exported_value():
    # stubtest checks the names of the enums' members, not their values.
    stub = Path(__file__).resolve().parents[2] / "velto_api_py/python/veltopy-stubs/codes.pyi"
    for node in ast.parse(stub.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ClassDef):
            group = getattr(veltopy.codes, node.name)
            stubbed = {item.targets[0].id: item.value.value for item in node.body}
            assert stubbed == {member.name: member.value for member in group}, node.name


def module_error(kind, text, code=0):
    """An exception as the module's translator makes it."""
    error = kind(f"Error code: {code}, message: {text}" if code else text)
    error.code, error.message = code, text
    return error


@pytest.mark.parametrize("error, kind", [
    # By the runtime's code, for the module's base class.
    (module_error(veltopy.VeltoRuntimeError, "procedure Sum failed", 171), velto.ProcedureError),
    (module_error(veltopy.VeltoRuntimeError, "no procedure", 170), velto.ProcedureError),
    (module_error(veltopy.VeltoRuntimeError, "outside the domain", 124),
     velto.UnknownElementError),
    (module_error(veltopy.VeltoRuntimeError, "not in superset", 165), velto.UnknownElementError),
    (module_error(veltopy.VeltoRuntimeError, "binary value 2", 125), velto.RefusedValueError),
    (module_error(veltopy.VeltoRuntimeError, "a project is open", 106), velto.ProjectError),
    (module_error(veltopy.VeltoRuntimeError, "no file", 101), velto.ProjectError),
    (module_error(veltopy.VeltoRuntimeError, "no X", 121), velto.UnknownIdentifierError),
    (module_error(veltopy.VeltoRuntimeError, "two\nlines", 999), velto.VeltoError),
    (module_error(veltopy.VeltoRuntimeError, "Cannot finish column x"), velto.VeltoError),
    # By the module's class, whatever the text says.
    (module_error(veltopy.UnknownIdentifierError, "Identifier not found: X"),
     velto.UnknownIdentifierError),
    (module_error(veltopy.UnknownElementError, "Element 'Paris' not found in set with index c"),
     velto.UnknownElementError),
    (module_error(veltopy.RefusedValueError, "Identifier is not a set: Rate"),
     velto.RefusedValueError),
    (module_error(veltopy.ConnectionClosedError, "The VeltoAPI connection is closed"),
     velto.ProjectClosedError),
    (module_error(veltopy.NestedCallError, "get_values is in progress"), velto.NestedCallError),
    (module_error(veltopy.PutBackError, "Rate may be incomplete"), velto.PutBackError),
    # A text that once decided the class no longer does.
    (module_error(veltopy.VeltoRuntimeError, "Identifier not found: X"), velto.VeltoError),
])
def test_velto_maps_by_class_and_code(error, kind):
    translated = translate(error)
    assert type(translated) is kind
    assert (translated.code, translated.message) == (error.code, error.message)
    assert error.message in str(translated)
    # The layer's class is also the module's, so a handler of either catches it.
    assert isinstance(translated, type(error))


def test_a_runtime_error_from_below_the_module_is_still_a_velto_error():
    with pytest.raises(velto.VeltoError, match="^Cannot finish column x$") as raised:
        with translated():
            raise RuntimeError("Cannot finish column x")
    assert type(raised.value) is velto.VeltoError and raised.value.code == 0


def test_velto_errors_stand_in_for_the_modules_error(runtime, tmp_path):
    path = tmp_path / "small.json"
    path.write_text(json.dumps(SMALL_MODEL), encoding="utf-8")
    with velto.Project.open(path) as project:
        with pytest.raises(velto.UnknownElementError) as raised:
            project["Rate"].assign({"c": ["Paris"], "Rate": [1.0]}, checking=True)
    # It says what the module's error said, so that one is not chained: one traceback.
    assert raised.value.__cause__ is None and raised.value.__suppress_context__
    assert isinstance(raised.value, veltopy.UnknownElementError)
    assert isinstance(raised.value, KeyError) and isinstance(raised.value, IndexError)


def test_a_put_back_error_keeps_the_refusal_that_started_it_as_its_cause(runtime, tmp_path):
    path = tmp_path / "small.json"
    path.write_text(json.dumps(SMALL_MODEL), encoding="utf-8")
    with velto.Project.open(path) as project:
        # The write fails at its values, and putting the old values back fails too.
        runtime.inject("ValueAssignMulti", 777, "injected fault", calls=2, after=1)
        try:
            with pytest.raises(velto.PutBackError) as raised:
                project["Rate"].replace({"Rome": 1.0})
        finally:
            runtime.reset()
    cause = raised.value.__cause__
    assert isinstance(cause, veltopy.VeltoRuntimeError) and "injected fault" in cause.message


def test_tables_refuse_with_the_same_classes(api):
    table = pa.table({"c": ["Oslo"], "Rate": ["high"]})
    with pytest.raises(ValueError) as raised:
        api.add_values_dataframe_arrow("Rate", table, {})
    assert type(raised.value) is veltopy.RefusedValueError
