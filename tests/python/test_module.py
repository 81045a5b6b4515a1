"""The module entry and its containers: int_vector, set_mappings and mappings."""

import pytest

import veltopy


def test_registrations_come_in_order():
    # bind_map also registers its KeysView, ValuesView and ItemsView helper classes.
    names = [n for n in vars(veltopy) if not n.startswith("_") and not n.endswith("View")]
    assert names == [
        "int_vector",
        "set_mappings",
        "all_model_identifiers_map",
        "identifier_info",
        "mappings",
        # Before the connection, whose value_accessor method returns one.
        "value_accessor",
        "VeltoAPI",
        # Added after the six: the exception classes, base first, and the codes.
        "VeltoRuntimeError",
        "ConnectionClosedError",
        "NestedCallError",
        "RefusedValueError",
        "UnknownIdentifierError",
        "UnknownElementError",
        "PutBackError",
        "OutOfRangeError",
        "codes",
    ]
    assert veltopy.__doc__ is None


def test_velto_api_methods_are_bound_in_table_order():
    methods = [n for n in vars(veltopy.VeltoAPI) if not n.startswith("_")]
    # Later methods (dictionaries, Arrow tables) take their places between these.
    expected = [
        "add_attribute", "get_attribute", "create_procedure", "run_procedure",
        "create_identifier", "data_version", "get_value", "add_value", "get_set_values",
        "add_set_values", "identifier_empty", "get_identifier_cardinality",
        "get_exposed_identifiers", "walk_model", "get_identifier_info",
        "get_current_velto_api", "close",
    ]
    assert [n for n in methods if n in expected] == expected


def test_int_vector_behaves_like_a_list():
    v = veltopy.int_vector([1, 2, 3])
    assert repr(v) == "int_vector[1, 2, 3]"
    assert len(v) == 3 and v and not veltopy.int_vector()
    assert v[-1] == 3 and list(v[0:2]) == [1, 2]
    v.append(4)
    v.extend(range(5, 7))
    v.insert(0, 0)
    assert list(v) == [0, 1, 2, 3, 4, 5, 6]
    del v[1:3]
    assert v.pop() == 6 and v.pop(0) == 0
    v[0] = 9
    v.remove(4)
    assert list(v) == [9, 5] and v.count(5) == 1 and 9 in v
    assert veltopy.int_vector(v) == v and veltopy.int_vector([1]) != v
    v.clear()
    assert len(v) == 0
    with pytest.raises(IndexError):
        v.pop()
    with pytest.raises(TypeError):
        v.append(1.5)


def test_set_mappings_holds_mappings_by_reference():
    sets = veltopy.set_mappings()
    sets["Cities"] = veltopy.mappings()
    sets["Cities"].add(7, "Köln")
    assert "Cities" in sets and len(sets) == 1 and list(sets) == ["Cities"]
    assert sets["Cities"].get_element("Köln") == 7
    assert [k for k, _ in sets.items()] == ["Cities"]
    del sets["Cities"]
    assert not sets
    with pytest.raises(KeyError):
        sets["Cities"]


def test_mappings_lookups_both_ways():
    table = veltopy.mappings()
    assert table.to_string() == ""
    table.add(3, "a")
    table.add(5, "b")
    assert table.get_element("b") == 5 and table.get_name(3) == "a"
    assert sorted(table.to_string().splitlines(keepends=True)) == ["a : 3\n", "b : 5\n"]


def test_mappings_readding_a_name_keeps_the_old_number_entry():
    table = veltopy.mappings()
    table.add(3, "a")
    table.add(4, "a")
    assert table.get_element("a") == 4
    assert table.get_name(3) == "a" and table.get_name(4) == "a"
    table.add(-2, "neg")
    assert "neg : -2\n" in table.to_string()


@pytest.mark.parametrize("call, message", [
    (lambda t: t.get_name(1), "^Unknown element number: 1$"),
    (lambda t: t.get_element("Köln"), "^Unknown element name: Köln$"),
])
def test_mappings_unknown_key_raises_index_error(call, message):
    with pytest.raises(IndexError, match=message):
        call(veltopy.mappings())


def test_mappings_non_ascii_names_round_trip():
    table = veltopy.mappings()
    names = ["Zürich", "東京", "emoji 🚂", ""]
    for number, name in enumerate(names):
        table.add(number, name)
    assert [table.get_name(n) for n in range(len(names))] == names
    assert [table.get_element(name) for name in names] == list(range(len(names)))


def test_mappings_arguments_are_checked():
    table = veltopy.mappings()
    with pytest.raises(TypeError):
        table.add(1.0, "a")
    with pytest.raises(TypeError):
        table.add(1, 2)


def test_type_stubs_name_every_class():
    # stubtest cannot tell a missing class from pybind11's metaclass, so compare them here.
    import ast
    import importlib.util
    import pathlib

    stub = pathlib.Path(importlib.util.find_spec("veltopy-stubs").submodule_search_locations[0])
    tree = ast.parse((stub / "__init__.pyi").read_text())
    stubbed = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    runtime = {n for n, v in vars(veltopy).items() if isinstance(v, type) and not n.startswith("_")}
    assert runtime - stubbed <= {"KeysView", "ValuesView", "ItemsView"}


def test_imports_from_any_folder_without_library_path():
    # The module finds pyarrow's Arrow libraries through its run path alone.
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    done = subprocess.run(
        [sys.executable, "-c", "import veltopy; print(veltopy.mappings().to_string() == '')"],
        cwd="/", env=env, capture_output=True, text=True, check=True,
    )
    assert done.stdout.strip() == "True"
