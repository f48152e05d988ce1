"""Sphinx configuration of the pulsaro guide (``sphinx-build -W -b html docs OUT``).

Build it against the installed package (``pip install ".[docs]"``): the
toolkit is imported from there, with its native tracker core.
"""

import importlib.machinery
import importlib.util
import sys
from importlib.metadata import version as installed_version
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))          # the guide's own extension, _ext/


def _module_from_stubs() -> None:
    """Document the extension module through its stubs.

    The module's own docstrings are terse and belong to its behaviour; the
    stubs carry the types it accepts and returns and the reference text. The
    stub file is valid Python, so it is loaded in the module's place for
    autodoc; the toolkit imports the real module only inside the functions
    that run it, which the guide never calls.
    """
    path = HERE.parent / "src" / "pulsaro-stubs" / "__init__.pyi"
    loader = importlib.machinery.SourceFileLoader("pulsaro", str(path))
    spec = importlib.util.spec_from_loader("pulsaro", loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules["pulsaro"] = module


_module_from_stubs()

project = "pulsaro"
copyright = "the pulsaro developers"
release = installed_version("pulsaro")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinxarg.ext",
]

root_doc = "index"
exclude_patterns = ["_build", "make_figures.py"]
templates_path: list = []

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False}
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "pydata_sphinx_theme"
html_title = "pulsaro " + release
html_theme_options = {
    "navigation_depth": 2,
    "show_toc_level": 2,
    "navbar_end": ["navbar-icon-links"],
}
html_static_path: list = []
html_show_sourcelink = False

# Option names such as --time must stay two hyphens (the command-line page
# quotes the parsers' help verbatim).
smartquotes = False
