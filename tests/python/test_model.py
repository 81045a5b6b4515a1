"""The model walk and identifier registry, identifier and procedure handles, and model-editor
attributes."""

import pytest

import veltopy
import veltopy_reference


def info_fields(info):
    return (info.me_type, info.velto_type, info.dimension, info.flags, info.storage_type,
            list(info.procedure_args_types))


def test_walk_registers_the_nodes_of_every_root(api):
    assert api.get_identifier_info("Version").me_type == 10  # second root
    assert api.get_identifier_info("Model").me_type == 200
    with pytest.raises(RuntimeError, match=r"^Identifier not found: Nowhere$"):
        api.get_identifier_info("Nowhere")


def test_walking_from_a_node_covers_its_subtree_and_the_later_roots(connect, small_project):
    api = connect(small_project)
    api.walk_model(veltopy_reference.node_handle("Data"))
    assert api.get_identifier_info("Rate").me_type == 10
    assert api.get_identifier_info("Version").me_type == 10
    for outside in ("Model", "Cities"):
        with pytest.raises(RuntimeError, match="^Identifier not found: " + outside):
            api.get_identifier_info(outside)


def test_unknown_names_fail_before_any_walk(connect, small_project):
    api = connect(small_project)
    with pytest.raises(RuntimeError, match="^Identifier not found: Rate$"):
        api.get_identifier_info("Rate")


@pytest.mark.parametrize("name, fields", [
    # me_type, velto_type, dimension (stored values), flags, storage, argument types
    ("Rate", (10, 30, 2, 72, 1, [])),
    ("Count", (10, 30, 2, 72, 2, [])),
    ("Label", (12, 32, 1, 72, 4, [])),
    ("Cities", (1, 1, 3, 72, 3, [])),
    ("Store", (100, 0, 0, 0, 0, [1, 2])),
    ("Optional", (100, 0, 0, 0, 0, [1, 2 | 0x80])),
])
def test_completion_reads_the_identifier(api, name, fields):
    info = api.get_identifier_info(name)
    assert info_fields(info) == fields
    is_procedure = info.me_type == 100
    assert (info.data_handle == -1) == is_procedure
    assert (info.procedure_handle == -1) != is_procedure


def test_nodes_without_data_stay_incomplete(api, runtime):
    index = api.get_identifier_info("c2")  # an index: its range attribute is not empty
    assert index.data_handle != -1
    for name in ("Data", "Model"):
        info = api.get_identifier_info(name)
        assert (info.data_handle, info.procedure_handle) == (-1, -1)
    assert runtime.calls("IdentifierHandleCreate") == 1


def test_completion_happens_once_and_records_are_copies(api, runtime):
    first = api.get_identifier_info("Rate")
    second = api.get_identifier_info("Rate")
    assert first is not second
    assert info_fields(first) == info_fields(second)
    assert first.data_handle == second.data_handle
    assert runtime.calls("IdentifierHandleCreate") == 1


@pytest.mark.parametrize("failing", ["ValueCard", "AttributeFlagsGet", "AttributeType",
                                     "AttributeStorage"])
def test_a_failed_completion_is_tried_again(api, runtime, failing):
    runtime.inject(failing, 150, "busy")
    with pytest.raises(RuntimeError, match="^Error code: 150, message: busy$"):
        api.get_identifier_info("Rate")
    assert runtime.live_identifier_handles() == 0
    assert api.get_identifier_info("Rate").storage_type == 1
    assert runtime.live_identifier_handles() == 1


def test_names_longer_than_the_first_buffer_are_registered_whole(open_model):
    names = ["P" * 300, "P" * 299 + "Q"]
    api = open_model({"roots": [{"name": "Long", "nodes": [
        {"kind": "parameter", "name": name, "data": i} for i, name in enumerate(names)]}]})
    assert [api.get_value(name, veltopy.int_vector()) for name in names] == [0.0, 1.0]


def test_walking_again_keeps_the_handles(api, runtime):
    handle = api.get_identifier_info("Rate").data_handle
    api.walk_model(0)
    assert api.get_identifier_info("Rate").data_handle == handle
    assert runtime.calls("IdentifierHandleCreate") == 1


def test_identifier_info_is_read_only(api):
    info = api.get_identifier_info("Store")
    assert isinstance(info.procedure_args_types, veltopy.int_vector)
    with pytest.raises(AttributeError):
        info.data_handle = 3
    with pytest.raises(TypeError):
        veltopy.identifier_info()


@pytest.mark.parametrize("code, swallowed", [(202, True), (203, False)])
def test_walk_and_node_type_failures(connect, small_project, runtime, code, swallowed):
    api = connect(small_project)
    runtime.inject("MeType", code, "no type")  # the first node asked: the first root
    if swallowed:
        api.walk_model(0)
        assert api.get_identifier_info("Rate").me_type == 10
    else:
        with pytest.raises(RuntimeError, match=f"^Error code: {code}, message: no type$"):
            api.walk_model(0)
    # The node visited before the failure stays registered.
    assert api.get_identifier_info("Model").me_type == 0


def test_data_version_completes_the_record_first(api, runtime):
    before = api.data_version("Rate")
    assert (runtime.calls("IdentifierHandleCreate"), runtime.calls("IdentifierDataVersion")) == (1, 1)
    api.add_value("Rate", veltopy.int_vector([1]), 9.0, {"update": True})
    assert api.data_version("Rate") > before
    assert (runtime.calls("IdentifierHandleCreate"), runtime.calls("IdentifierDataVersion")) == (1, 2)
    with pytest.raises(RuntimeError, match="^Error code: "):
        api.data_version("Ping")  # a procedure has no data handle


def test_exposed_identifiers_are_the_element_names(api, runtime):
    assert api.get_exposed_identifiers("Cities") == ["Oslo", "Rome", "Lima"]
    assert api.get_exposed_identifiers("Empty") == []
    assert runtime.live_identifier_handles() == 0
    assert runtime.calls("IdentifierHandleDelete") == 2


@pytest.mark.parametrize("failing", ["SetOrdinalToName", "ValueCard"])
def test_exposed_identifiers_release_their_handle_on_failure(connect, small_project, runtime,
                                                             capfd, failing):
    api = connect(small_project)
    runtime.inject(failing, 164, "no such ordinal")
    with pytest.raises(RuntimeError, match="^Error code: 164, message: no such ordinal$"):
        api.get_exposed_identifiers("Cities")
    assert runtime.live_identifier_handles() == 0
    del api
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("restriction, flags", [(False, 72), (True, 8264)])
def test_identifier_handles_carry_the_restriction_flag(connect, small_project, restriction, flags):
    api = connect(small_project, restriction=restriction)
    api.walk_model(0)
    assert api.get_identifier_info("Rate").flags == flags


def test_identifier_handle_queries(api, runtime):
    first = api.create_identifier("Distance")
    second = api.create_identifier("Distance")
    assert first != second
    assert api.get_identifier_cardinality(first) == 2  # indices, not stored values
    api.identifier_empty(first)
    assert runtime.calls("IdentifierEmpty") == 1
    assert api.get_value("Distance", veltopy.int_vector([1, 2])) == 0.0
    with pytest.raises(RuntimeError, match="^Error code: "):
        api.get_identifier_cardinality(-5)


def test_procedure_handles_report_every_argument_type(write_project, connect):
    # More arguments than the 32 a fixed buffer would hold.
    arguments = [{"name": f"a{i}", "storage": "integer", "optional": True} for i in range(40)]
    command = write_project({"roots": [{"name": "Root", "nodes": [
        {"kind": "procedure", "name": "Wide", "arguments": arguments, "body": "return a39"}]}]})
    api = connect(command)
    handle, types = api.create_procedure("Wide")
    assert isinstance(types, veltopy.int_vector)
    assert list(types) == [2 | 0x80] * 40
    api.walk_model(0)
    assert api.run_procedure("Wide", **{f"a{i}": i for i in range(40)}) == 39


def test_create_procedure_for_an_unknown_name(api):
    with pytest.raises(RuntimeError, match="^Error code: 170, "):
        api.create_procedure("Nowhere")


@pytest.mark.parametrize("text, reads", [
    ("", 1),
    ("ä" * 511, 1),  # fits with its terminating null
    ("long \U0001F600 " + "x" * 600, 2),
    ("\ufeff starts with U+FEFF", 1),
])
def test_attributes_round_trip(api, runtime, text, reads):
    node = api.get_identifier_info("Rate").me_handle
    api.add_attribute(node, text, 1)
    runtime.reset()
    assert api.get_attribute(node, 1) == text
    assert runtime.calls("MeGetAttribute") == reads


def test_attribute_failures(api):
    node = api.get_identifier_info("Rate").me_handle
    with pytest.raises(RuntimeError, match="^Error code: 204, "):
        api.add_attribute(node, "text", 30)  # derived from the model
    with pytest.raises(RuntimeError, match="^Error code: 203, "):
        api.get_attribute(node, 999)
    assert api.get_attribute(api.get_identifier_info("Model").me_handle, 1) == "test model"
