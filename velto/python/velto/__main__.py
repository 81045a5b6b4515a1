"""``python -m velto``: the command line ``velto``."""

import sys

from .cli import main

sys.exit(main())
