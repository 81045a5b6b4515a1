"""What the installed package guards: the module loads only beside a pyarrow of the major
version it was built with, and says which one otherwise."""

import pyarrow
import pytest

from conftest import run_python

MAJOR = int(pyarrow.__version__.split(".")[0])
NEEDED = f"veltopy needs pyarrow>={MAJOR},<{MAJOR + 1}"


def test_import_veltopy_gives_the_extension_module_itself():
    result = run_python("""
        import veltopy, velto
        print(veltopy.__file__.endswith(".so"), veltopy.VeltoAPI.__module__,
              sys.modules["veltopy"] is veltopy)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "veltopy", "True"]


@pytest.mark.parametrize("loaded, message", [
    (f"'{MAJOR + 1}.0.0'", f"{NEEDED} (it was built with pyarrow "),
    (f"'{MAJOR - 1}.0.1'", f"but pyarrow {MAJOR - 1}.0.1 is loaded from /elsewhere/pyarrow"),
    (None, f"{NEEDED}, and pyarrow cannot be imported"),
])
def test_another_pyarrow_is_refused_with_the_range_needed(loaded, message):
    if loaded is None:
        fake = "sys.modules['pyarrow'] = None"
    else:
        fake = ("import types\n"
                "sys.modules['pyarrow'] = types.SimpleNamespace(__version__=%s, "
                "__file__='/elsewhere/pyarrow/__init__.py')" % loaded)
    result = run_python(f"{fake}\nimport veltopy")
    assert result.returncode == 1
    error = result.stderr.splitlines()[-1]
    assert error.startswith("ImportError: ") or error.startswith("ModuleNotFoundError: ")
    assert message in error and f"pip install 'pyarrow>={MAJOR},<{MAJOR + 1}'" in error
