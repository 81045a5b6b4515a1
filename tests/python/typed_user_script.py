"""A user's script as a type checker sees it, using every public name of ``velto``: the test
suite checks it with ``mypy --strict`` and runs it on the sample project, and scripts/test.sh
checks it with the stubs of the typing extra (pyarrow's and pandas')."""

from __future__ import annotations

import datetime as dt

import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

import velto
import veltopy_reference

# What a user writes from the column names of their CSV files.
DEMAND_COLUMNS = {"product": "p", "day": "m", "units": "Demand"}


def main() -> None:
    with velto.Project.open(veltopy_reference.sample_project()) as project:
        # By name, as at the prompt: the class depends on the model, so the checker takes it
        # as it comes.
        project["Plants"].add("East")
        plants: int = len(project["Plants"])
        total: float = project["TotalDemand"].value

        # The typed accessors: the checker knows what each storage gives.
        products: velto.Set = project.set("Products")
        demand: velto.NumericParameter = project.parameter("Demand")
        bread: float = demand["Bread", dt.date(2024, 1, 1)]
        demand["Bread", "2024-01-02"] = bread + 1
        capacity: float = project.parameter("Capacity")["North"]
        name: str = project.string_parameter("PlanName").value
        label: str = project.string_parameter("ProductLabel")["Cake"]
        plant: str | None = project.element_parameter("MainPlant")["Bread"]
        horizon: float = project.scalar("Horizon").value
        run = project.procedure("ComputeTotals")
        result: int = run(Scale=1.0)
        stored: dict[velto.StoredKey, float] = dict(demand)

        frame: pd.DataFrame = demand.to_pandas(columns=DEMAND_COLUMNS)
        demand.assign(frame, columns=DEMAND_COLUMNS)
        demand.update(frame, columns=DEMAND_COLUMNS)
        demand.replace(frame, columns=DEMAND_COLUMNS)
        table: pa.Table = demand.to_arrow()
        largest = pc.max(table.column("Demand")).as_py()
        base: velto.Snapshot = project.snapshot(["Demand"])
        project.restore(base)
        print(describe(project, ["Demand", "Products", "ComputeTotals"]))
        for key, value in demand.items():
            print(key, value)
        cakes: dict[velto.StoredKey, float] = demand["Cake", :]
        maybe: float | None = demand.get(("Cake", "2024-01-01"))
        dense = demand.to_dense()
        pivoted: pd.DataFrame = demand.pivot(index="p", columns="m")
        print(cakes, maybe, dense, pivoted, demand.description)
        print(plants, total, list(products), bread, capacity, name, label, plant, horizon,
              result, len(stored), largest, velto.__version__)


def describe(project: velto.Project, names: list[str]) -> list[str]:
    """What each name is, in words; the classes of the model as the checker knows them."""
    lines = []
    for name in names:
        thing: velto.Identifier | velto.Procedure = project[name]
        if isinstance(thing, velto.Procedure):
            lines.append(f"procedure {thing.name}{thing.arguments}")
            continue
        kind: velto.Kind = thing.kind
        if isinstance(thing, velto.Parameter) and not isinstance(
                thing, (velto.StringParameter, velto.ElementParameter)):
            key: velto.Key = ("Bread", "2024-01-01")
            value: velto.Value = thing[key]
            lines.append(f"{kind} {name}: {value}")
        else:
            lines.append(f"{kind} {name}")
    return lines


def plan(path: str, factors: list[float]) -> velto.ScenarioResults | None:
    """Scenario runs and the errors a caller tells apart (type-checked; the tests of scenario
    runs run them)."""
    scenarios = [velto.Scenario(f"x{factor}", args={"Factor": factor}) for factor in factors]
    try:
        return velto.run_scenarios(path, scenarios, "PlanProduction", ["Cost"])
    except velto.ScenariosInterrupted as stopped:
        # Ctrl-C: the statuses of the scenarios so far.
        return stopped.results
    except velto.EngineDiedError as died:
        # An isolated engine that ended: how, and the last lines it wrote.
        code: int | None = died.exit_code
        print(code, "\n".join(died.stderr))
    except velto.ProjectClosedError:
        raise
    except (velto.ProjectError, velto.UnknownIdentifierError, velto.UnknownElementError,
            velto.RefusedValueError, velto.OutOfRangeError, velto.ProcedureError,
            velto.NestedCallError, velto.PutBackError) as error:
        print(type(error).__name__, error)
    except velto.VeltoError:
        raise
    return None


if __name__ == "__main__":
    main()
