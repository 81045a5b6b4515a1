"""The notebooks guide's session, executed by a real kernel: open the sample project, show it,
run the cell that opens it again, show an identifier, read a frame and complete names (in
keys at every position, in the accessors' calls, after "velto.")."""

import re
from pathlib import Path

import nbformat
from nbclient import NotebookClient
from traitlets.config import Config

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "notebooks.md"


def cells():
    """The cells of the notebooks guide, with its opening cell run a second time, then cells
    that complete names and take sizes."""
    shown = re.findall(r"```python[^\n]*\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S)
    setup, opening, identifier, frame, _closing = shown
    return [setup, opening, opening, identifier, frame,
            "from IPython.core.completer import provisionalcompleter\n"
            "with provisionalcompleter():\n"
            "    for text in [\"project['De\", 'demand[\"Br', 'project.parameter(\"De',\n"
            "                 'project.run(\"Co', 'demand[\"Bread\", \"2024-01-0', 'velto.Proj']:\n"
            "        print(sorted({c.text for c in get_ipython().Completer.completions(\n"
            "            text, len(text))}))",
            "len(demand), len(project['Products']), velto.__version__ == "
            "__import__('importlib.metadata').metadata.version('veltopy')"]


def outputs_of(cell):
    texts = []
    for output in cell.outputs:
        assert output.output_type != "error", "\n".join(output.traceback)
        texts.append(output.get("text") or output.get("data", {}))
    return texts


def test_a_notebook_opens_shows_and_reopens_a_project(runtime, tmp_path):
    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells()])
    # Local sockets, not TCP: nothing to reach from outside, and no warning from the kernel.
    local = Config({"KernelManager": {"transport": "ipc", "ip": str(tmp_path / "kernel")}})
    NotebookClient(notebook, timeout=120, kernel_name="python3", config=local,
                   resources={"metadata": {"path": str(tmp_path)}}).execute()
    opened, reopened, demand, frame, completions, sizes = [
        outputs_of(cell) for cell in notebook.cells[1:]]
    for shown in (opened, reopened):
        page = shown[-1]["text/html"]
        assert "<tr><td>Demand</td><td>parameter</td><td>p, m</td><td>5</td></tr>" in page
    assert demand[-1]["text/plain"] == "<velto parameter Demand(p, m): 5 values>"
    assert "<tr><td>Bread</td><td>2024-01-01</td><td>120.0</td></tr>" in \
        demand[-1]["text/html"]
    assert "Bread" in frame[-1]["text/plain"] and "2024-01-01" in frame[-1]["text/plain"]
    assert completions[-1].splitlines() == [
        "['Demand', 'DemandShare']", "['Bread']", "['Demand', 'DemandShare']",
        "['ComputeTotals']", str([f"2024-01-0{day}" for day in range(1, 10)]),
        "['Project', 'ProjectClosedError', 'ProjectError']"]
    assert sizes[-1]["text/plain"] == "(5, 4, True)"
