"""The package's import graph: layers that import downward only.

Read from the source (every import statement, deferred ones too), so that a
circle or a library module reaching into the command fails here before it
makes a deferred import necessary."""

from __future__ import annotations

import ast
from pathlib import Path

from conftest import ROOT

PACKAGE = ROOT / "src" / "korvanel_tools"
# Modules of the package that stand below everything: the compiled core and the version.
BASEMENT = {"korvanel_tools._native", "korvanel_tools._version"}


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(path: Path, modules: set[str]) -> dict[str, set[str]]:
    """The package's modules that path imports, each with the names it takes from it."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rsplit(".", 1)[0]
    found: dict[str, set[str]] = {}
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name in modules:
                    found.setdefault(alias.name, set())
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*parts, *([base] if base else [])])
            for alias in node.names:
                if f"{base}.{alias.name}" in modules:
                    found.setdefault(f"{base}.{alias.name}", set())
                elif base in modules:
                    found.setdefault(base, set()).add(alias.name)
    found.pop(name, None)
    return found


def graph() -> dict[str, dict[str, set[str]]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    modules = {module_name(path) for path in paths} | BASEMENT
    return {module_name(path): imports(path, modules) for path in paths}


def circles(edges: dict[str, set[str]]) -> list[list[str]]:
    found: list[list[str]] = []
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(node: str) -> None:
        state[node] = 1
        path.append(node)
        for target in sorted(edges.get(node, ())):
            if state.get(target) == 1:
                found.append([*path[path.index(target) :], target])
            elif target not in state:
                visit(target)
        path.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def test_the_package_has_no_import_circle() -> None:
    edges = {module: set(targets) - {"korvanel_tools"} for module, targets in graph().items()}
    assert circles(edges) == []


def test_circles_are_found_when_there_are_some() -> None:
    assert circles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == [["a", "b", "c", "a"]]


def test_no_library_module_imports_the_command() -> None:
    reaching = {
        module: sorted(target for target in targets if target.startswith("korvanel_tools.command"))
        for module, targets in graph().items()
        if not module.startswith(("korvanel_tools.command", "korvanel_tools.__main__"))
    }
    assert {module: targets for module, targets in reaching.items() if targets} == {}


def test_no_module_takes_another_ones_private_names() -> None:
    taken = {
        (module, target, name)
        for module, targets in graph().items()
        for target, names in targets.items()
        for name in names
        if name.startswith("_") and not name.startswith("__") and target not in BASEMENT
    }
    assert taken == set()
