"""Package rules: what known packages need and do not need, as data.

``package_rules.toml`` beside this file holds one ``[[rule]]`` table per
row, each with its ``reason``.  A row applies to the program when the
package it names (``package``, a top-level name; ``"*"``: any dependency)
is among its modules, and says one of these:

- ``hidden``: modules the package imports where no import statement or
  readable string names them (from C, or by a name it computes);
- ``packages``: packages whose every module it may load by a computed name;
- ``app_packages``: sub-packages of the application's own packages that it
  finds by listing folders (Django's ``management.commands``, ``migrations``,
  ``templatetags``): every module below them is compiled;
- ``read_names``: modules of the package whose texts name modules it loads
  by name (a settings module's defaults), read as the application's own
  modules are;
- ``leave_out``: top-level packages its modules import only for an
  optional feature, not followed from its modules (they come in when the
  program's own code, or another dependency, imports them); with
  ``when = "optional"`` only its imports inside functions, ``try`` or
  ``if`` are left out;
- ``module`` and ``imports``: for a module of the interpreter written in
  C, the modules it imports by name.

``brelmor build --list-modules`` shows what each row added or left out.
"""

from __future__ import annotations

import functools
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

RULES_FILE = Path(__file__).with_name("package_rules.toml")
ANY = "*"
_KEYS = {"package", "module", "imports", "hidden", "packages", "app_packages", "read_names", "leave_out", "when",
         "reason"}


@dataclass(frozen=True)
class Rule:
    package: str
    reason: str
    hidden: tuple[str, ...] = ()
    packages: tuple[str, ...] = ()
    app_packages: tuple[str, ...] = ()
    read_names: tuple[str, ...] = ()
    leave_out: tuple[str, ...] = ()
    when: str = "always"


@dataclass
class Rules:
    by_package: dict[str, list[Rule]] = field(default_factory=dict)
    c_imports: dict[str, tuple[tuple[str, ...], str]] = field(default_factory=dict)  # module: (imports, reason)

    def of(self, top: str) -> list[Rule]:
        return self.by_package.get(top, [])

    def leaving_out(self, importer_top: str, target_top: str, optional: bool) -> Rule | None:
        """The rule that leaves out ``target_top`` when a module of
        ``importer_top`` imports it (``optional``: inside a function, try
        or if), or None."""
        for rule in [*self.of(importer_top), *self.of(ANY)]:
            # A package the rule leaves out imports the others whole (pytest
            # its _pytest) when the program brings it in itself.
            if target_top in rule.leave_out and (rule.when == "always" or optional) \
                    and target_top != importer_top and importer_top not in rule.leave_out:
                return rule
        return None


def _names(row: dict, key: str, where: str) -> tuple[str, ...]:
    value = row.get(key, [])
    if not isinstance(value, list) or not all(isinstance(item, str) and item for item in value):
        raise ValueError(f"{where}: {key} must be a list of names")
    return tuple(value)


def parse(text: str, source: str = "package rules") -> Rules:
    """The rules of a rules file's text; ValueError names a bad row."""
    try:
        rows = tomllib.loads(text).get("rule", [])
    except tomllib.TOMLDecodeError as error:
        raise ValueError(f"{source}: {error}") from None
    rules = Rules()
    for number, row in enumerate(rows, 1):
        where = f"{source}: rule {number}"
        unknown = set(row) - _KEYS
        if unknown:
            raise ValueError(f"{where}: unknown keys {sorted(unknown)}")
        reason = row.get("reason")
        if not isinstance(reason, str) or not reason.strip():
            raise ValueError(f"{where}: every rule gives its reason")
        if "module" in row:
            rules.c_imports[row["module"]] = (_names(row, "imports", where), reason)
            continue
        package = row.get("package")
        if not isinstance(package, str) or not package:
            raise ValueError(f"{where}: a rule names its package (or module)")
        when = row.get("when", "always")
        if when not in ("always", "optional"):
            raise ValueError(f"{where}: when is \"always\" or \"optional\"")
        rule = Rule(package, reason, *(_names(row, key, where) for key in
                                       ("hidden", "packages", "app_packages", "read_names", "leave_out")), when)
        rules.by_package.setdefault(package, []).append(rule)
    return rules


@functools.cache
def load() -> Rules:
    return parse(RULES_FILE.read_text(encoding="utf-8"), RULES_FILE.name)
