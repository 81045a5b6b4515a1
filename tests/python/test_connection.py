"""Connection lifecycle: construction in both modes, the current project, destruction with its
handle bookkeeping and warnings, and the texts of runtime failures."""

import copy
import gc

import pytest

import veltopy
from conftest import RUNTIME_DIR, SMALL_MODEL, Project, run_python


def test_no_runtime_is_refused_before_any_runtime_call():
    # A fresh process: here the runtime is not loaded yet, so it cannot be found by name.
    result = run_python(f"""
        import veltopy
        try:
            veltopy.VeltoAPI.get_current_velto_api()
        except TypeError:
            print("empty slot")
        for folder in ("/no/such/folder", ""):
            try:
                veltopy.VeltoAPI(folder, "project.json", object(), False)
            except RuntimeError as error:
                print(error)
        try:
            veltopy.VeltoAPI.get_current_velto_api()
        except TypeError:
            print("still empty")
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "empty slot" and lines[3] == "still empty"
    assert lines[1].startswith(
        "No usable Velto runtime found: tried libvelto3.so and libvelto.so by library name "
        "and in the folder '/no/such/folder': libvelto3.so: ")
    assert "/no/such/folder/libvelto3.so: cannot open shared object file" in lines[1]
    assert lines[2].startswith(
        "No usable Velto runtime found: tried libvelto3.so and libvelto.so by library name "
        "(no runtime folder was given): libvelto3.so: cannot open shared object file")


def test_a_rejected_project_command_raises_the_runtime_error(connect, tmp_path, runtime):
    with pytest.raises(RuntimeError, match=r"^Error code: 101, message: cannot read project"):
        connect(f'"{tmp_path / "missing.json"}"')
    # The failed construction left no project open.
    assert runtime.calls("ProjectOpen") == 1


def test_current_project_is_the_project_object_while_it_lives(connect, small_project):
    project = Project()
    api = connect(small_project, project=project)
    assert veltopy.VeltoAPI.get_current_velto_api() is project
    del project
    gc.collect()
    # A project object that died is never handed out.
    assert veltopy.VeltoAPI.get_current_velto_api() is None
    del api
    assert veltopy.VeltoAPI.get_current_velto_api() is None


def test_current_project_without_weak_reference_support(connect, small_project):
    project = ("a", "tuple", "cannot be weakly referenced")
    api = connect(small_project, project=project)
    assert veltopy.VeltoAPI.get_current_velto_api() is project
    del api
    assert veltopy.VeltoAPI.get_current_velto_api() is None


@pytest.mark.parametrize("make_project", [Project, list, dict])
def test_a_project_object_owning_its_connection_is_freed(connect, small_project, runtime,
                                                          make_project):
    project = make_project()
    api = connect(small_project, project=project)
    assert veltopy.VeltoAPI.get_current_velto_api() is project
    if isinstance(project, list):
        project.append(api)
    elif isinstance(project, dict):
        project["api"] = api
    else:
        project.api = api
    del project, api
    gc.collect()
    assert runtime.calls("ProjectClose") == 1
    assert veltopy.VeltoAPI.get_current_velto_api() is None
    # The project is closed: the next connection may open it again.
    connect(small_project)


def test_close_ends_the_connection_once(connect, small_project, runtime, capfd):
    project = Project()
    api = connect(small_project, project=project)
    api.walk_model(0)
    api.get_identifier_info("Rate")
    api.close()
    api.close()
    assert runtime.calls("ProjectClose") == 1
    assert runtime.live_identifier_handles() == 0
    assert veltopy.VeltoAPI.get_current_velto_api() is None
    for call in (lambda: api.walk_model(0), lambda: api.get_set_values("Cities")):
        with pytest.raises(RuntimeError, match="^The VeltoAPI connection is closed$"):
            call()
    del api
    assert runtime.calls("ProjectClose") == 1
    assert capfd.readouterr().err == ""
    connect(small_project).walk_model(0)


def test_an_object_made_without_its_constructor_is_refused():
    api = veltopy.VeltoAPI.__new__(veltopy.VeltoAPI)
    for _ in range(2):
        with pytest.raises(TypeError, match="^VeltoAPI object is not initialised"):
            api.walk_model(0)
    api.close()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        veltopy.VeltoAPI.walk_model(1, 0)


def test_arguments_have_names_and_methods_docstrings(connect, small_project):
    api = connect(small_project)
    api.walk_model(root=0)
    assert api.get_value(name="Rate", tuple=veltopy.int_vector([1])) == 1.5
    assert "runtime_dir" in veltopy.VeltoAPI.__init__.__doc__
    assert "add_value(self: VeltoAPI, name: str, tuple: " in veltopy.VeltoAPI.add_value.__doc__
    with pytest.raises(TypeError, match="incompatible function arguments"):
        api.get_value("Rate", [1])


def test_destruction_deletes_the_registry_handles_and_closes(connect, small_project, runtime,
                                                              capfd):
    api = connect(small_project)
    api.walk_model(0)
    for name in ("Rate", "Count", "Label", "Ping"):
        api.get_identifier_info(name)
    assert runtime.live_identifier_handles() == 3
    runtime.reset()
    del api
    assert runtime.calls("IdentifierHandleDelete") == 3
    assert runtime.calls("ProcedureHandleDelete") == 1
    assert runtime.calls("ProjectClose") == 1
    assert capfd.readouterr().err == ""


def test_handles_made_for_python_go_with_the_connection(connect, small_project, runtime, capfd):
    api = connect(small_project)
    api.walk_model(0)
    api.create_identifier("Rate")
    api.create_identifier("Rate")
    api.create_procedure("Ping")
    assert (runtime.live_identifier_handles(), runtime.live_procedure_handles()) == (2, 1)
    del api
    assert (runtime.live_identifier_handles(), runtime.live_procedure_handles()) == (0, 0)
    assert capfd.readouterr().err == ""


def test_failures_at_destruction_are_reported_and_destruction_completes(write_project):
    # In a fresh process: the project stays open in the runtime when its closing fails.
    command = write_project(SMALL_MODEL)
    result = run_python(f"""
        import veltopy
        from conftest import RUNTIME_DIR, runtime_diagnostics
        runtime = runtime_diagnostics()
        api = veltopy.VeltoAPI(RUNTIME_DIR, {command!r}, None, False)
        api.walk_model(0)
        api.get_identifier_info("Rate")
        api.get_identifier_info("Ping")
        runtime.inject("IdentifierHandleDelete", 5, "bad")
        runtime.inject("ProcedureHandleDelete", 6, "worse")
        runtime.inject("ProjectClose", 7, "stuck")
        del api
        print(veltopy.VeltoAPI.get_current_velto_api())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n"
    deletions, rest = result.stderr.splitlines(keepends=True)[:2], result.stderr.splitlines()[2:]
    # The registry is visited in its own order.
    assert sorted(deletions) == [
        "Error deleting handle: Error code: 5, message: bad\n",
        "Error deleting procedure handle: Error code: 6, message: worse\n"]
    assert "\n".join(rest) + "\n" == (
        "Warning: 1 data handles were not deleted\n"
        "Warning: 1 procedure handles were not deleted\n"
        "Error closing project: Error code: 7, message: stuck\n")


def test_lead_mode_uses_the_project_the_runtime_has_open(write_project):
    command = write_project(SMALL_MODEL)
    result = run_python(f"""
        import veltopy
        import veltopy_reference
        from conftest import runtime_diagnostics
        # As a host application would: the runtime in the process, with its project open.
        handle = veltopy_reference.open_project({command!r})
        runtime = runtime_diagnostics()
        older, project = object(), object()
        older_api = veltopy.VeltoAPI("", "ignored", older, False)
        api = veltopy.VeltoAPI("", "ignored", project, False)
        # An older connection going away leaves the newer one's project in place.
        del older_api
        assert veltopy.VeltoAPI.get_current_velto_api() is project
        api.walk_model(0)
        print(api.get_value("Rate", veltopy.int_vector([1])))
        runtime.reset()
        del api
        print(runtime.calls("ProjectClose"), runtime.calls("IdentifierHandleDelete"))
        veltopy_reference.close_project(handle)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.5\n0 1\n"
    assert result.stderr == ""


def test_handles_of_a_closed_project_address_nothing_in_the_next(write_project):
    first = write_project(SMALL_MODEL, "first.json")
    # The same model again, so that reused handle numbers would address the same nodes.
    model = copy.deepcopy(SMALL_MODEL)
    model["roots"][0]["comment"] = "kept"
    model["roots"][0]["nodes"][1]["nodes"][0]["comment"] = "also kept"
    second = write_project(model, "second.json")
    result = run_python(f"""
        import veltopy
        import veltopy_reference
        handle = veltopy_reference.open_project({first!r})
        api = veltopy.VeltoAPI("", "ignored", None, False)
        api.walk_model(0)
        info = api.get_identifier_info("Rate")
        # The host closes the project and opens another while the connection lives.
        veltopy_reference.close_project(handle)
        handle = veltopy_reference.open_project({second!r})
        for call in (lambda: api.add_attribute(info.me_handle, "overwritten", 1),
                     lambda: api.get_attribute(info.me_handle, 1),
                     lambda: api.get_value("Rate", veltopy.int_vector([1]))):
            try:
                call()
                print("no error")
            except RuntimeError as error:
                print(str(error).split(",")[0])
        fresh = veltopy.VeltoAPI("", "ignored", None, False)
        fresh.walk_model(0)
        for name in ("Model", "Rate"):
            print(fresh.get_attribute(fresh.get_identifier_info(name).me_handle, 1))
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert all(line.startswith("Error code: ") for line in lines[:3]), lines
    assert lines[3:] == ["kept", "also kept"]


@pytest.mark.parametrize("code, message, expected", [
    (5, "bad", "Error code: 5, message: bad"),
    (-3, "negative", "Error code: -3, message: negative"),
    (9, "clef \U0001D11E and ü", "Error code: 9, message: clef \U0001D11E and ü"),
    # The runtime's text comes whole, up to the 4,095 characters its error buffer holds.
    (8, "x" * 400, "Error code: 8, message: " + "x" * 400),
])
def test_runtime_failures_carry_code_and_message(api, runtime, code, message, expected):
    runtime.inject("IdentifierDataVersion", code, message)
    with pytest.raises(RuntimeError) as raised:
        api.data_version("Rate")
    assert type(raised.value) is veltopy.VeltoRuntimeError
    assert str(raised.value) == expected
    assert (raised.value.code, raised.value.message) == (code, expected.split("message: ", 1)[1])


@pytest.mark.parametrize("refusals, why", [(1, ""), (1, "busy"), (2, "busy")])
def test_a_failure_without_error_text(api, runtime, refusals, why):
    runtime.inject("IdentifierDataVersion", 5, "bad")
    runtime.inject("APILastError", 1, why, calls=refusals)
    with pytest.raises(veltopy.VeltoRuntimeError) as raised:
        api.data_version("Rate")
    # The bare text, whatever the refused question said.
    assert (str(raised.value), raised.value.code) == ("Could not get error message", 0)


def node(api, name):
    return api.get_identifier_info(name).me_handle


# The runtime reads texts up to their first null character: "Rate\0x" would address Rate.
@pytest.mark.parametrize("call, message", [
    (lambda api: api.get_identifier_info("Rate\0x"), "identifier name: Rate\\0x"),
    (lambda api: api.data_version("Rate\0"), "identifier name: Rate\\0"),
    (lambda api: api.create_identifier("Rate\0x"), "identifier name: Rate\\0x"),
    (lambda api: api.get_exposed_identifiers("Cities\0x"), "identifier name: Cities\\0x"),
    (lambda api: api.create_procedure("Ping\0x"), "procedure name: Ping\\0x"),
    (lambda api: api.run_procedure("Ping\0x"), "identifier name: Ping\\0x"),
    (lambda api: api.run_procedure("Refuse", reason="a\0b\0"), "string argument: a\\0b"),
    (lambda api: api.get_value("Label\0", veltopy.int_vector([1])),
     "identifier name: Label\\0"),
    (lambda api: api.add_value("Label", veltopy.int_vector([1]), "ab\0", {}),
     "string value: ab\\0"),
    (lambda api: api.get_set_values("Cities\0"), "identifier name: Cities\\0"),
    (lambda api: api.add_set_values("Cities", ["Paris", "a\0b"]), "element name: a\\0b"),
    (lambda api: api.add_attribute(node(api, "Rate"), "x\0y", 1),
     "attribute text: x\\0y"),
    (lambda api: veltopy.VeltoAPI(RUNTIME_DIR + "\0x", "p.json", None, False),
     "runtime folder: " + RUNTIME_DIR + "\\0x"),
    # Refused before the runtime, which would refuse a second project with its own error.
    (lambda api: veltopy.VeltoAPI(RUNTIME_DIR, "p.json\0x", None, False),
     "project command: p.json\\0x"),
])
def test_null_characters_are_refused_and_change_nothing(api, runtime, call, message):
    for name in ("Rate", "Cities", "Label", "Refuse", "Ping"):
        api.get_identifier_info(name)  # completed here, so that the call needs no new handle
    runtime.reset()
    with pytest.raises(RuntimeError) as raised:
        call(api)
    assert str(raised.value) == "Null character in " + message
    for operation in ("ProjectOpen", "IdentifierHandleCreate", "ProcedureHandleCreate",
                      "IdentifierEmpty", "ValueAssign", "SetElementNumber", "SetAddElement",
                      "ProcedureRun", "MeSetAttribute"):
        assert runtime.calls(operation) == 0, operation
    assert api.get_set_values("Cities") == ["Oslo", "Rome", "Lima"]
    assert api.get_value("Label", veltopy.int_vector([1])) == "Fjord city"


def test_a_null_character_may_end_a_string_argument(api):
    # It stands for the terminator that is otherwise appended.
    with pytest.raises(RuntimeError, match="^Error code: 171, .*: late$"):
        api.run_procedure("Refuse", reason="late\0")
