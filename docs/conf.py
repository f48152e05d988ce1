"""Sphinx configuration of the pulsaro guide (``sphinx-build -W -b html docs OUT``).

Build it against the installed package (``pip install ".[docs]"``): the
toolkit is imported from there, with its native tracker core.
"""

import argparse
import importlib.machinery
import importlib.util
import sys
from importlib.metadata import version as installed_version
from pathlib import Path
from typing import Any, Callable, Dict

import sphinxarg.ext

HERE = Path(__file__).resolve().parent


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


def _name_metavars(parser: argparse.ArgumentParser, data: Dict[str, Any]) -> None:
    """Give each option of the command-line reference its metavar, as
    ``--out CSV`` beside the help text, the way ``--help`` shows it (the
    reference lists bare option names otherwise)."""
    formatter = parser._get_formatter()
    shown = {}
    for action in parser._actions:
        if action.option_strings and action.nargs != 0:
            metavar = formatter._format_args(action, formatter._get_default_metavar_for_optional(action))
            shown.update({option: f"{option} {metavar}" for option in action.option_strings})
    for group in data.get("action_groups", []):
        for entry in group["options"]:
            entry["name"] = [shown.get(name, name) for name in entry["name"]]
    children = {child["name"]: child for child in data.get("children", [])}
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, subparser in action.choices.items():
                if name in children:
                    _name_metavars(subparser, children[name])


def _with_metavars(parse: Callable[..., Dict[str, Any]]) -> Callable[..., Dict[str, Any]]:
    def parse_parser(parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> Dict[str, Any]:
        data = parse(parser, *args, **kwargs)
        _name_metavars(parser, data)
        return data
    return parse_parser


sphinxarg.ext.parse_parser = _with_metavars(sphinxarg.ext.parse_parser)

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
# Signatures show names and defaults as written (``options=ReadOptions()``);
# the types are the docstrings' own, in words ("str or pathlib.Path"), not
# the annotations spelled out (NumPy's array aliases expanded, the stubs'
# private protocols). Attributes and properties keep their annotated type.
autodoc_typehints = "description"
autodoc_typehints_description_target = "documented"
autodoc_preserve_defaults = True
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
# The pages are one level under the index, so the left sidebar (the
# section's navigation) would stand empty on each: the top bar lists them.
html_sidebars: Dict[str, list] = {"**": []}
html_static_path = ["_static"]
html_css_files = ["guide.css"]
# Literal blocks are shown as they are (command output, tables); code says
# its language (python, console).
highlight_language = "none"
html_show_sourcelink = False

# Option names such as --time must stay two hyphens (the command-line page
# quotes the parsers' help verbatim).
smartquotes = False
