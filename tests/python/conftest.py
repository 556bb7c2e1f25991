import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
# The built modules: LX_PYTHON_MODULE_DIR, else the plain build of this tree.
MODULE_DIR = os.environ.get("LX_PYTHON_MODULE_DIR", os.path.join(HERE, "..", "..", "build", "src", "python"))
sys.path.insert(0, os.path.abspath(MODULE_DIR))

pytest_plugins = ["lx_pytest"]
