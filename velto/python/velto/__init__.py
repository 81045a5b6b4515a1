"""velto: a Velto modelling project from Python, by name.

Open a project, find its identifiers by name, read and write single values by element names,
move whole identifiers in and out as pyarrow, pandas and polars tables or dicts, change sets
and run procedures::

    import velto

    with velto.Project.open("planning.json") as project:
        demand = project["Demand"]
        print(demand["Bread", "2024-01-01"])
        frame = demand.to_pandas()
        project.run("ComputeTotals", Scale=1.0)

Built on the extension module ``veltopy``; pandas and polars are optional.
"""

from __future__ import annotations

from .errors import (
    NestedCallError,
    ProcedureError,
    ProjectClosedError,
    ProjectError,
    PutBackError,
    RefusedValueError,
    UnknownElementError,
    UnknownIdentifierError,
    VeltoError,
)
from .identifiers import Identifier, Kind, Procedure, Set, Value
from .project import Project
from .scenarios import Scenario, ScenarioResults, run_scenarios
from .snapshot import Snapshot

__all__ = [
    "Identifier",
    "Kind",
    "NestedCallError",
    "ProcedureError",
    "Procedure",
    "Project",
    "ProjectClosedError",
    "ProjectError",
    "PutBackError",
    "RefusedValueError",
    "Scenario",
    "ScenarioResults",
    "Set",
    "Snapshot",
    "UnknownElementError",
    "UnknownIdentifierError",
    "Value",
    "VeltoError",
    "run_scenarios",
]
