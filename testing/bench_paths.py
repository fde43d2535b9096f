"""Import paths for a benchmark run from the source tree: the built modules, the stand-ins for
the outside modules and the test peers."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def setup_path(build, *extra):
    for p in (os.path.join(build, "pymodules"), os.path.join(ROOT, "modules", "outside"),
              os.path.join(ROOT, "testing")) + extra:
        sys.path.insert(0, p)
