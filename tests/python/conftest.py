"""Fixtures for the tests of VeltoAPI: projects written to a temporary folder, connections to
the reference runtime, and the runtime's call counters and fault injection."""

import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

import veltopy
import veltopy_reference

RUNTIME_DIR = veltopy_reference.runtime_dir()


class Runtime:
    """The reference runtime's call counters and fault injection, by operation name (the
    exported entry point is found with or without its text suffix)."""

    def __init__(self, diagnostics):
        self._diagnostics = diagnostics

    def _entry(self, operation):
        for name in (f"Velto{operation}W", f"Velto{operation}"):
            try:
                self._diagnostics.call_count(name)
                return name
            except KeyError:
                pass
        raise KeyError(f"no entry point for {operation}")

    def calls(self, operation):
        return self._diagnostics.call_count(self._entry(operation))

    def reset(self):
        self._diagnostics.reset_counts()
        self._diagnostics.clear_faults()

    def inject(self, operation, code, message, calls=1, after=0):
        """After `after` more calls of the operation are let through, the next `calls` calls
        fail with code and message."""
        self._diagnostics.inject_fault(self._entry(operation), calls, code, message, after)

    def live_identifier_handles(self):
        return self._diagnostics.live_identifier_handles()

    def live_procedure_handles(self):
        return self._diagnostics.live_procedure_handles()


def runtime_diagnostics():
    # Loads the runtime into the process, where the connections' loader finds the same library.
    return Runtime(veltopy_reference.diagnostics())


@pytest.fixture
def runtime():
    diagnostics = runtime_diagnostics()
    diagnostics.reset()
    yield diagnostics
    diagnostics.reset()
    # A connection left alive by a failing test must not keep its project open for the next:
    # the traceback kept for post-mortem debugging holds the test's frame.
    sys.last_type = sys.last_value = sys.last_traceback = None
    gc.collect()


class Project:
    """Stands for the Python-side project object that owns a connection."""


# A small model: two roots, sets, parameters of every storage, and procedures.
SMALL_MODEL = {
    "roots": [
        {
            "name": "Model",
            "comment": "test model",
            "nodes": [
                {"kind": "section", "name": "Sets", "nodes": [
                    {"kind": "set", "name": "Cities", "index": ["c"],
                     "elements": ["Oslo", "Rome", "Lima"]},
                    {"kind": "index", "name": "c2", "range": "Cities"},
                    {"kind": "set", "name": "Empty", "index": ["e"], "elements": []},
                ]},
                {"kind": "section", "name": "Data", "nodes": [
                    {"kind": "parameter", "name": "Rate", "domain": ["c"],
                     "data": [["Oslo", 1.5], ["Rome", 2.5]]},
                    {"kind": "parameter", "name": "Count", "domain": ["c"], "storage": "integer",
                     "data": [["Oslo", 4], ["Lima", 6]]},
                    {"kind": "parameter", "name": "Distance", "domain": ["c", "c2"],
                     "data": [["Oslo", "Rome", 2000]]},
                    {"kind": "parameter", "name": "Flag", "domain": ["c"], "storage": "binary"},
                    {"kind": "string_parameter", "name": "Label", "domain": ["c"],
                     "data": [["Oslo", "Fjord city"]]},
                    {"kind": "string_parameter", "name": "Title", "data": "Small model"},
                    {"kind": "parameter", "name": "Total"},
                    {"kind": "parameter", "name": "Steps", "storage": "integer"},
                ]},
                {"kind": "section", "name": "Procedures", "nodes": [
                    {"kind": "procedure", "name": "Store",
                     "arguments": [{"name": "a", "storage": "double"},
                                   {"name": "b", "storage": "integer"}],
                     "body": "Total := a; Steps := b; return 7"},
                    {"kind": "procedure", "name": "Optional",
                     "arguments": [{"name": "x", "storage": "double"},
                                   {"name": "y", "storage": "integer", "optional": True}],
                     "body": "Total := x; Steps := y; return 2"},
                    {"kind": "procedure", "name": "Refuse",
                     "arguments": [{"name": "reason", "storage": "string", "optional": True}],
                     "body": "fail reason"},
                    {"kind": "procedure", "name": "Say",
                     "arguments": [{"name": "text", "storage": "string"}], "body": "fail text"},
                    {"kind": "procedure", "name": "Ping", "body": "return 11"},
                ]},
            ],
        },
        {
            "name": "Extra",
            "nodes": [{"kind": "parameter", "name": "Version", "data": 3}],
        },
    ]
}


# What the small model holds: every identifier's data and every set's elements.
SMALL_SETS = ["Cities", "Empty"]
SMALL_IDENTIFIERS = ["Rate", "Count", "Distance", "Flag", "Label", "Title", "Total", "Steps",
                     "Version"]


def snapshot(api):
    """Every identifier's data and every set's elements of the small model, through api."""
    data = {name: api.get_values(name) for name in SMALL_IDENTIFIERS}
    data.update({name: api.get_set_values(name) for name in SMALL_SETS})
    return data


# Cities with a chain of subsets, a subset in an order of its own, and data over them, for
# set rewrites.
NESTED_SETS = {"roots": [{"name": "Nested", "nodes": [
    {"kind": "set", "name": "Cities", "index": ["c"], "elements": ["Oslo", "Rome", "Lima"]},
    {"kind": "set", "name": "Coast", "subset_of": "Cities", "index": ["k"],
     "elements": ["Oslo", "Lima"]},
    {"kind": "set", "name": "Port", "subset_of": "Coast", "index": ["q"], "elements": ["Oslo"]},
    {"kind": "parameter", "name": "Depth", "domain": ["k"],
     "data": [["Oslo", 40.0], ["Lima", 12.0]]},
    {"kind": "element_parameter", "name": "Twin", "domain": ["c"], "range": "Cities",
     "data": [["Oslo", "Rome"]]},
    {"kind": "parameter", "name": "Rate", "domain": ["c"], "data": [["Oslo", 1.5]]},
    # A subset in an order of its own, with texts over it (one longer than a first read takes).
    {"kind": "set", "name": "Route", "subset_of": "Cities", "index": ["r"],
     "elements": ["Lima", "Oslo"]},
    {"kind": "string_parameter", "name": "Note", "domain": ["r"],
     "data": [["Lima", "dry"], ["Oslo", "fjord " * 60]]},
]}]}


def nested_state(api):
    """Every set of the nested model in its order, and the data over them."""
    state = {name: api.get_set_values(name) for name in ("Cities", "Coast", "Port", "Route")}
    state.update({name: api.get_values(name) for name in ("Depth", "Twin", "Rate", "Note")})
    return state


@pytest.fixture
def model_file(tmp_path):
    """Writes a model to a JSON project file and returns its path."""

    def write(model, name="plan.json"):
        path = tmp_path / name
        path.write_text(json.dumps(model), encoding="utf-8")
        return path

    return write


@pytest.fixture
def write_project(model_file):
    """Writes a model to a JSON project file and returns the project command line."""

    def write(model, name="project.json"):
        return f'"{model_file(model, name)}"'

    return write


@pytest.fixture
def small_project(write_project):
    return write_project(SMALL_MODEL)


@pytest.fixture
def connect(runtime):
    """Opens a project through a new connection; the project object defaults to a fresh one."""

    def open_connection(command, *, restriction=False, project=None):
        return veltopy.VeltoAPI(RUNTIME_DIR, command,
                                Project() if project is None else project, restriction)

    return open_connection


@pytest.fixture
def open_model(connect, write_project):
    """Writes a model, opens it through a new connection and walks it."""

    def open_walked(model):
        connection = connect(write_project(model))
        connection.walk_model(0)
        return connection

    return open_walked


@pytest.fixture
def api(connect, small_project):
    """A connection to the small model, walked."""
    connection = connect(small_project)
    connection.walk_model(0)
    return connection


def run_python(code):
    """Runs code in a fresh interpreter (for what must not touch this process's runtime)."""
    script = "import sys\nsys.path.insert(0, %r)\n" % os.path.dirname(__file__) + \
        textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)


# The project layer's behaviour tables run against both kinds of project: in this process, and
# in an engine process of its own. A test that reads this process's runtime (its call counters
# or injected faults) is marked in_process and runs once.
PROJECT_KINDS = ("in-process", "isolated")


def pytest_configure(config):
    config.addinivalue_line("markers", "in_process: reads this process's runtime, so runs "
                                      "against an in-process project only")


@pytest.fixture(params=PROJECT_KINDS)
def project_kind(request):
    if request.param == "isolated" and request.node.get_closest_marker("in_process"):
        pytest.skip("reads the runtime of this process, which an isolated project does not use")
    return request.param


@pytest.fixture
def open_project(project_kind):
    """Opens a project file as the test's kind of project."""
    import velto

    def open_(path, **options):
        return velto.Project.open(path, isolated=project_kind == "isolated", **options)

    return open_
