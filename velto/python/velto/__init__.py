"""velto: a Velto modelling project from Python, by name.

Open a project, find its identifiers by name, read and write single values by element names,
move whole identifiers in and out as pyarrow, pandas and polars tables or dicts, change sets
and run procedures::

    import velto

    with velto.Project.open("planning.json") as project:
        demand = project.parameter("Demand")
        print(demand["Bread", "2024-01-01"])
        frame = demand.to_pandas()
        project.run("ComputeTotals", Scale=1.0)

``project.snapshot()`` and ``project.restore(snapshot)`` keep and put back a project's data;
``velto.run_scenarios`` runs a project over many scenarios on worker processes or a Dask
cluster. Built on the extension module ``veltopy``; pandas, polars, dask and tqdm are optional.
"""

import importlib.metadata as _metadata

from .errors import (
    EngineDiedError,
    NestedCallError,
    OutOfRangeError,
    ProcedureError,
    ProjectClosedError,
    ProjectError,
    PutBackError,
    RefusedValueError,
    UnknownElementError,
    UnknownIdentifierError,
    VeltoError,
)
from .identifiers import (
    ElementParameter,
    Identifier,
    Key,
    Kind,
    NumericParameter,
    Parameter,
    Procedure,
    Set,
    StoredKey,
    StringParameter,
    Value,
)
from .project import Project
from .scenarios import Scenario, ScenarioResults, ScenariosInterrupted, run_scenarios
from .snapshot import Snapshot

try:
    # The version of the installed distribution, which brings this layer with the module.
    __version__ = _metadata.version("veltopy")
except _metadata.PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "ElementParameter",
    "EngineDiedError",
    "Identifier",
    "Key",
    "Kind",
    "NestedCallError",
    "OutOfRangeError",
    "NumericParameter",
    "Parameter",
    "ProcedureError",
    "Procedure",
    "Project",
    "ProjectClosedError",
    "ProjectError",
    "PutBackError",
    "RefusedValueError",
    "Scenario",
    "ScenarioResults",
    "ScenariosInterrupted",
    "Set",
    "Snapshot",
    "StoredKey",
    "StringParameter",
    "UnknownElementError",
    "UnknownIdentifierError",
    "Value",
    "VeltoError",
    "__version__",
    "run_scenarios",
]


def __dir__() -> list[str]:
    # What completion offers after "velto.": the public names, not the modules of the layer.
    return sorted(__all__)
