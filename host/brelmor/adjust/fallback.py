"""Functions a build keeps as the interpreter's own bytecode.

Cython compiles almost every Python construct the way the interpreter runs
it; for the few it cannot compile, or compiles differently, the build keeps
the smallest enclosing unit as the code object the building interpreter
makes of it, marshalled into the program, instead of failing or running
something else.  The build names each such unit and the reason.

A unit is either

- a function: a ``def`` at module level, or a method of a class at module
  level (classes nested in classes included), which has no enclosing
  function: it is rebuilt from its code object with the module's globals,
  its defaults, keyword defaults and annotations evaluated where the
  ``def`` stood, its decorators applied, and the class cell of a method
  that uses ``super()`` or ``__class__`` filled by ``type`` itself
  (``__classcell__`` in the class namespace); or
- a statement at module level (a class that cannot be compiled, or one
  holding a function with an enclosing function): executed from its code
  object in the module's namespace where it stood.

The rewrite keeps every other line where it was: the unit's first line holds
the statement that rebuilds it and its other lines are left blank, so
tracebacks and messages of the rest of the module name the same lines, and
the unit's own code objects carry the original file name and lines.
"""

from __future__ import annotations

import __future__
import ast
import marshal
import warnings
from dataclasses import dataclass, field

VERIFIER = "_runtime_verify_es256_jwt"
# The C-level names of compiled code only (the verifier and the machine code).
RUNTIME_NAMES = (VERIFIER, "_runtime_machine_code")

# The program's runtime module (build/boot.py compiled with the verifier),
# which holds the helpers of compiled code that runs the interpreter's.
RUNTIME_MODULE = "_brelmor_runtime"
# The names under which a module with kept units sees the runtime helpers.
FUNCTION_HELPER = "_brelmor_interpreted_function"
STATEMENT_HELPER = "_brelmor_interpreted_statement"
IMPORT_LINE = (f"from {RUNTIME_MODULE} import interpreted_function as {FUNCTION_HELPER}, "
               f"interpreted_statement as {STATEMENT_HELPER}\n")

_SCOPES = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef, ast.ListComp, ast.SetComp,
           ast.DictComp, ast.GeneratorExp)
_FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)


@dataclass
class Kept:
    """One unit kept as bytecode: its node, where it is (the ``ClassDef``
    nodes around it, outermost first), and why."""

    node: ast.stmt
    classes: tuple = ()
    reason: str = ""
    whole: bool = False  # a statement at module level, run as it stands
    is_function: bool = field(init=False)

    def __post_init__(self) -> None:
        self.is_function = not self.whole and isinstance(self.node, _FUNCTIONS)

    @property
    def first_line(self) -> int:
        return _first_line(self.node)

    @property
    def key(self) -> tuple:
        """What tells two units of one module apart."""
        return self.first_line, self.is_function

    @property
    def qualified_name(self) -> str:
        name = getattr(self.node, "name", None)
        name = name.id if isinstance(name, ast.Name) else name  # a type statement's
        return ".".join([c.name for c in self.classes] + [name or "the statement"])


# ---------------------------------------------------------------- finding the units


def _first_line(node) -> int:
    """A statement's first line: its first decorator's, if any."""
    return min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])


def _walk_own(node):
    """The nodes of ``node``'s own scope: nested functions, lambdas, classes
    and comprehensions are yielded but not entered."""
    for child in ast.iter_child_nodes(node):
        yield child
        if not isinstance(child, _SCOPES):
            yield from _walk_own(child)


def _units(tree: ast.Module):
    """Each statement at module level with its function units (functions
    of the module and methods of its classes, however deeply nested in
    classes)."""
    for statement in tree.body:
        stack = [(statement, ())]
        found = []
        while stack:
            node, classes = stack.pop()
            if isinstance(node, _FUNCTIONS):
                found.append(Kept(node, classes))
            elif isinstance(node, ast.ClassDef):
                stack.extend((child, classes + (node,)) for child in node.body)
        yield statement, found


def _cell_names(function: ast.AST) -> set[str]:
    """The names of ``function`` that a nested scope may use: bound in the
    function and named in a nested function, lambda or comprehension (more
    than the interpreter's cell variables when a nested scope binds the
    same name: such a function is kept as bytecode though it need not be)."""
    assigned = {arg.arg for arg in _arguments(function)}
    for node in _walk_own(function):
        if isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            assigned.add(node.id)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            assigned.add(node.name)
        elif isinstance(node, (ast.Nonlocal, ast.Global)):
            assigned.difference_update(node.names)
    used = set()
    for node in _walk_own(function):
        if isinstance(node, _SCOPES):
            used |= {name.id for name in ast.walk(node) if isinstance(name, ast.Name)}
    return assigned & used


def _arguments(function) -> list[ast.arg]:
    args = function.args
    return [*args.posonlyargs, *args.args, *args.kwonlyargs, *filter(None, (args.vararg, args.kwarg))]


def _uses_class_cell(node: ast.AST) -> bool:
    return any(isinstance(n, ast.Name) and n.id in ("super", "__class__") for n in ast.walk(node))


def _function_reason(function, maybe_none=frozenset()) -> str | None:
    """Why Cython cannot compile ``function`` (any function, at any depth)
    as the interpreter runs it, or None (``maybe_none``: as for
    ``_frame_reason``, its own and those of the functions around it)."""
    cells = _cell_names(function)
    for node in _walk_own(function):
        if isinstance(node, ast.Delete) and any(isinstance(t, ast.Name) and t.id in cells for t in node.targets):
            return "it deletes a variable that a nested function uses"
        if isinstance(node, ast.ExceptHandler) and node.name in cells:
            return "a nested function uses the name of an 'except ... as' clause"
        if isinstance(node, (ast.Try, ast.TryStar)) and any(
                isinstance(n, (ast.Break, ast.Continue)) for s in node.finalbody for n in _walk_own_stmt(s)):
            return "break or continue in a finally block"
        if isinstance(node, ast.Call):
            reason = _frame_reason(node, maybe_none)
            if reason:
                return reason
    return None


# Calls that read the frame of the function that makes them (compiled
# functions have none of their own): (module or None, function) -> (the
# number of arguments that make the call independent of the frame, counting
# the positional ones after eval's and exec's code and the keywords named;
# None: none do).
_NAMESPACES = ("globals", "locals")
_MODULE = ("module",)
_FRAME_CALLS = {
    ("sys", "_getframe"): (None, ()), ("inspect", "currentframe"): (None, ()), ("inspect", "stack"): (None, ()),
    ("doctest", "DocTestSuite"): (1, ("m", "module")), ("doctest", "testmod"): (1, ("m", "module")),
    (None, "eval"): (1, _NAMESPACES), (None, "exec"): (1, _NAMESPACES),
}
# Calls that name what they make after the calling function's module
# (``__module__``, which pickle follows) unless given ``module=``; a
# compiled function's caller is the nearest interpreted frame, of another
# module.
for _key in [("dataclasses", "make_dataclass"), (None, "make_dataclass"), ("collections", "namedtuple"),
             (None, "namedtuple")]:
    _FRAME_CALLS[_key] = (1, _MODULE)


def _frame_reason(call: ast.Call, maybe_none=frozenset()) -> str | None:
    """Why ``call`` needs the frame of the function that makes it, or None;
    ``maybe_none`` are the names of parameters (of the function or one
    around it) that default to None: passed as a namespace, the call may
    get None, which means the caller's."""
    function = call.func
    if isinstance(function, ast.Attribute) and isinstance(function.value, ast.Name):
        key = (function.value.id, function.attr)
    elif isinstance(function, ast.Name):
        key = (None, function.id)
    else:
        return None
    if key not in _FRAME_CALLS:
        return None
    enough, keywords = _FRAME_CALLS[key]

    def given(value) -> bool:
        return not (isinstance(value, ast.Constant) and value.value is None
                    or isinstance(value, ast.Name) and value.id in maybe_none)

    positional = call.args[1:] if keywords == _NAMESPACES else call.args
    if keywords == _MODULE:
        positional = []
    count = len([a for a in positional if given(a)]) + len([k for k in call.keywords if k.arg in keywords
                                                             and given(k.value)])
    if enough is not None and count >= enough or any(
            isinstance(a, ast.Starred) for a in call.args) or any(k.arg is None for k in call.keywords):
        return None
    if key[0] is None and keywords == _NAMESPACES:
        return f"{key[1]}() without explicit namespaces sees the function's variables"
    if keywords == _MODULE:
        return f"{key[1]}() without module= names its result after the calling function's module"
    return f"{key[0] + '.' if key[0] else ''}{key[1]}() reads the calling function's frame"


def _defaults_to_none(function) -> set[str]:
    """The parameters of ``function`` whose default is None."""
    args = function.args
    positional = [*args.posonlyargs, *args.args]
    pairs = list(zip(positional[len(positional) - len(args.defaults):], args.defaults))
    pairs += [(arg, default) for arg, default in zip(args.kwonlyargs, args.kw_defaults) if default is not None]
    return {arg.arg for arg, default in pairs if isinstance(default, ast.Constant) and default.value is None}


def _walk_own_stmt(statement):
    yield statement
    yield from _walk_own(statement)


def _walk_class_body(statement):
    """The nodes a class body evaluates for ``statement``: a function or
    class statement contributes its decorators, defaults, bases and keywords
    (the bodies run in scopes of their own, which do not see the class's
    names), any other statement everything but the scopes nested in it."""
    if isinstance(statement, (*_FUNCTIONS, ast.ClassDef)):
        if isinstance(statement, ast.ClassDef):
            parts = [*statement.bases, *statement.keywords]
        else:
            args = statement.args
            parts = [*args.defaults, *filter(None, args.kw_defaults)]
        for part in [*statement.decorator_list, *parts]:
            yield from _walk_own_stmt(part)
        return
    yield from _walk_own_stmt(statement)


def _class_reason(node: ast.ClassDef) -> str | None:
    """Why Cython cannot compile the class statement ``node``, or None."""
    if any(keyword.arg is None for keyword in node.keywords) or any(
            isinstance(base, ast.Constant) for base in node.bases):
        return "a class statement with ** arguments or bases that are not names"
    bound = {n.id for s in node.body for n in _walk_class_body(s)
             if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)}
    bound |= {s.name for s in node.body if isinstance(s, (*_FUNCTIONS, ast.ClassDef))}
    for statement in node.body:
        for scope in _walk_class_body(statement):
            if not isinstance(scope, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp, ast.Lambda)):
                continue
            # A comprehension's first iterable is evaluated in the class body.
            outer = set() if isinstance(scope, ast.Lambda) else {id(n) for n in ast.walk(scope.generators[0].iter)}
            names = {n.id for n in ast.walk(scope) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)
                     and id(n) not in outer}
            if names & bound:
                return "a comprehension or lambda in a class body uses a name of the class body"
            if not isinstance(scope, ast.Lambda) and any(
                    isinstance(inner, (*_FUNCTIONS, ast.Lambda)) for inner in ast.walk(scope)):
                return "a comprehension in a class body holds a function or lambda"
    return None


def _names_class_cell(method) -> bool:
    """Whether ``method`` (or a scope in it other than a class) names
    ``__class__`` itself."""
    return any(isinstance(node, ast.Name) and node.id == "__class__" for node in _walk_own(method)) \
        or any(isinstance(node, _SCOPES) and not isinstance(node, ast.ClassDef) and _names_class_cell(node)
               for node in _walk_own(method))


def _dataclass_with_slots(node: ast.ClassDef) -> bool:
    """``@dataclass(..., slots=True)`` or ``@dataclasses.dataclass(...)``."""
    for decorator in node.decorator_list:
        if not isinstance(decorator, ast.Call):
            continue
        function = decorator.func
        name = function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)
        if name == "dataclass" and any(keyword.arg == "slots" and not (
                isinstance(keyword.value, ast.Constant) and not keyword.value.value) for keyword in decorator.keywords):
            return True
    return False


def _nested_class_cell(method) -> bool:
    """Whether a scope nested in ``method`` uses ``super()`` or
    ``__class__``."""
    return any(isinstance(node, _SCOPES) and not isinstance(node, ast.ClassDef) and _uses_class_cell(node)
               for node in _walk_own(method))


# Bases whose metaclass calls the class's own methods while it makes the
# class: an enumeration makes its members with ``__new__`` and ``__init__``.
_MEMBERS_MADE_IN_CLASS_CREATION = ("Enum", "Flag")
_CALLED_IN_CLASS_CREATION = ("__new__", "__init__")


def _base_name(base) -> str:
    return base.attr if isinstance(base, ast.Attribute) else getattr(base, "id", "")


def _enumerations(tree: ast.Module) -> set:
    """The class statements of ``tree`` that make enumerations: a base named
    like the enumerations of ``enum`` (``Enum``, ``IntFlag``, ``StrEnum``,
    ...) or a class of the module that makes one."""
    classes = [node for node in ast.walk(tree) if isinstance(node, ast.ClassDef)]
    names = set()
    found = set()
    while True:
        more = {node for node in classes if node not in found and any(
            _base_name(base).endswith(_MEMBERS_MADE_IN_CLASS_CREATION) or _base_name(base) in names
            for base in node.bases)}
        if not more:
            return found
        found |= more
        names |= {node.name for node in more}


def _calls_locals(node) -> bool:
    """Whether ``node``'s own scope calls ``locals()``."""
    return any(isinstance(n, ast.Call) and isinstance(n.func, ast.Name) and n.func.id == "locals" and not n.args
               for n in _walk_own(node))


# Attributes of a function object that compiled functions have but do not
# act on when assigned.
_FUNCTION_STATE = ("__defaults__", "__kwdefaults__")


def _introspection_problems(tree: ast.Module):
    """(node, reason) for code that looks at or changes what compiled
    functions keep elsewhere than the interpreter's: their variables and
    cells, their defaults."""
    for outer in ast.walk(tree):
        if not isinstance(outer, (ast.Module, *_FUNCTIONS, ast.Lambda)):
            continue
        defined = {n.name: n for n in _walk_own(outer) if isinstance(n, _FUNCTIONS)}
        for node in _walk_own(outer):
            if isinstance(node, ast.Attribute) and node.attr == "__closure__" and not isinstance(outer, ast.Module):
                yield node, "it reads __closure__, which compiled functions do not fill"
            elif isinstance(node, ast.Attribute) and node.attr in _FUNCTION_STATE and isinstance(
                    node.ctx, ast.Store) and isinstance(node.value, ast.Name) and node.value.id in defined:
                yield defined[node.value.id], f"its {node.attr} is assigned, which a compiled function does not read"
            elif isinstance(node, ast.AnnAssign) and not node.simple and isinstance(node.target, ast.Name) \
                    and not isinstance(outer, ast.Module):
                yield node, "an annotated name in parentheses, which the interpreter does not make a local variable"
            elif isinstance(node, (*_FUNCTIONS, ast.Lambda, ast.ClassDef)) and _calls_locals(node) \
                    and not isinstance(outer, ast.Module):
                # Inside a function, locals() of a nested function holds its
                # free variables, and that of a class body is the namespace
                # its names are read from.
                yield node, "locals() in a function or class nested in a function"
            elif isinstance(node, ast.Lambda) and any(
                    isinstance(n, (ast.Yield, ast.YieldFrom)) for n in _walk_own(node)):
                yield node, "a lambda with yield, which Cython makes a generator of its own type"


def _problems(tree: ast.Module, source: str):
    """(node, reason) for every place Cython cannot compile as the
    interpreter runs it."""
    # function -> the parameters defaulting to None of it and of the
    # functions around it (a lambda's own do not count)
    maybe_none = {}
    for node in ast.walk(tree):
        if isinstance(node, (*_FUNCTIONS, ast.Lambda)):
            names = maybe_none.get(node, frozenset())
            if not isinstance(node, ast.Lambda):
                names |= _defaults_to_none(node)
            maybe_none[node] = names
            for inner in ast.walk(node):
                if inner is not node and isinstance(inner, (*_FUNCTIONS, ast.Lambda)):
                    maybe_none[inner] = names  # the nearest function around it comes last
    yield from _introspection_problems(tree)
    enumerations = _enumerations(tree)
    for node in ast.walk(tree):
        if getattr(node, "type_params", None) or isinstance(node, ast.TypeAlias):
            yield node, "type parameters or a type statement (syntax Cython does not know)"
        elif isinstance(node, ast.ExceptHandler) and isinstance(node.type, ast.Tuple) \
                and not _segment(source, node.type).startswith("("):
            yield node, "an except clause naming several exceptions without parentheses"
        if isinstance(node, (*_FUNCTIONS, ast.Lambda)):
            reason = _function_reason(node, maybe_none[node])
            if reason:
                yield node, reason
        elif isinstance(node, ast.ClassDef):
            reason = _class_reason(node)
            if reason:
                yield node, reason
            slots = _dataclass_with_slots(node)
            for method in node.body:
                if not isinstance(method, _FUNCTIONS):
                    continue
                if _nested_class_cell(method):
                    yield method, "super() or __class__ in a nested function or comprehension"
                elif _names_class_cell(method):
                    yield method, "it names __class__, the class cell, which compiled methods do not have"
                elif node in enumerations and method.name in _CALLED_IN_CLASS_CREATION \
                        and _uses_class_cell(method):
                    yield method, ("super() or __class__ in a method an enumeration's class creation calls, "
                                   "before compiled methods have their class")
                elif slots and _uses_class_cell(method):
                    yield method, ("super() or __class__ in a dataclass with slots, which makes a new class "
                                   "that compiled methods would not follow")


def find(source: str) -> list[Kept]:
    """The units of ``source`` that must be kept as bytecode, each once, in
    the order of the source (none when it does not parse: the compiler
    reports that)."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return []
    kept: dict[tuple, Kept] = {}
    for node, reason in _problems(tree, source):
        unit = unit_at(tree, node.lineno)
        if unit is not None and getattr(node, "type_params", None):
            # The function's code sits in a scope of its type parameters:
            # the statement at module level is kept whole.
            unit = unit_at(tree, node.lineno, functions=False)
        if unit is not None and unit.key not in kept:
            unit.reason = reason + licence_note(tree, unit)
            kept[unit.key] = unit
    return outermost(list(kept.values()))


def _licence_names(tree: ast.Module) -> set[str]:
    """The names the module binds, anywhere, to a value that comes from the
    licence checks: assigned from an expression that calls them or reads a
    name already found (to a fixed point; scopes are not told apart, so a
    name may be counted that holds no such value)."""
    found: set[str] = set()

    def tainted(value) -> bool:
        return any(isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load)
                   and (node.id in RUNTIME_NAMES or node.id in found) for node in ast.walk(value))

    while True:
        before = len(found)
        for node in ast.walk(tree):
            if isinstance(node, (ast.Assign, ast.AnnAssign, ast.AugAssign, ast.NamedExpr)) and node.value is not None \
                    and tainted(node.value):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                found.update(name.id for target in targets for name in ast.walk(target)
                             if isinstance(name, ast.Name))
        if len(found) == before:
            return found


def licence_note(tree: ast.Module, unit: Kept) -> str:
    """What a unit kept as bytecode has to do with the licence, as words to
    add to its reason: its code object can be read and patched like any
    compiled Python file, so a vendor should know when it acts on the
    licence check's result.  (A unit that calls the checks themselves is
    refused by ``rewrite``.)  Empty when it reads no name holding that
    result."""
    names = _licence_names(tree)
    reads = sorted({node.id for node in ast.walk(unit.node)
                    if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id in names})
    if not reads:
        return ""
    return f"; it reads {', '.join(reads)}, which hold{'s' if len(reads) == 1 else ''} the licence check's result"


def outermost(kept: list[Kept]) -> list[Kept]:
    """``kept`` without the units inside a statement kept whole, in the
    order of the source."""
    statements = [unit for unit in kept if not unit.is_function]
    return sorted((unit for unit in kept if not unit.is_function or not any(
        s.first_line <= unit.first_line <= s.node.end_lineno for s in statements)),
        key=lambda unit: unit.first_line)


def unit_at(tree: ast.Module, line: int, functions: bool = True) -> Kept | None:
    """The innermost unit that holds ``line``: a function unit (unless
    ``functions`` is false), else the statement at module level."""
    for statement, units in _units(tree):
        if not _first_line(statement) <= line <= statement.end_lineno:
            continue
        holding = [unit for unit in units if unit.first_line <= line <= unit.node.end_lineno]
        if holding and functions:
            return max(holding, key=lambda unit: unit.first_line)
        return Kept(statement, (), whole=True)
    return None


# ---------------------------------------------------------------- rewriting


def _future_flags(tree: ast.Module) -> int:
    flags = 0
    for statement in tree.body:
        if isinstance(statement, ast.ImportFrom) and statement.module == "__future__":
            for alias in statement.names:
                feature = getattr(__future__, alias.name, None)
                if feature is not None:
                    flags |= feature.compiler_flag
    return flags


def _code_of(module_code, unit: Kept):
    """The code object the interpreter made of the function ``unit``."""
    code = module_code
    for node in (*unit.classes, unit.node):
        first = _first_line(node)
        for const in code.co_consts:
            if hasattr(const, "co_name") and const.co_name == node.name and const.co_firstlineno in (first,
                                                                                                       node.lineno):
                code = const
                break
        else:
            raise ValueError(f"no code object for {unit.qualified_name} at line {first}")
    return code


def _segment(source: str, node) -> str:
    return ast.get_source_segment(source, node, padded=False)


def _function_statement(source: str, unit: Kept, module_code) -> str:
    node = unit.node
    code = _code_of(module_code, unit)
    args = node.args
    defaults = "".join(f"({_segment(source, d)}), " for d in args.defaults)
    kwdefaults = ", ".join(f"{arg.arg!r}: ({_segment(source, d)})"
                           for arg, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None)
    annotations = {arg.arg: _segment(source, arg.annotation) for arg in _arguments(node) if arg.annotation}
    if node.returns is not None:
        annotations["return"] = _segment(source, node.returns)
    namespace = "locals()" if unit.classes else "None"
    made = (f"{FUNCTION_HELPER}({marshal.dumps(code)!r}, globals(), {namespace}, ({defaults}), "
            f"{{{kwdefaults}}}, {annotations!r})")
    for decorator in reversed(node.decorator_list):
        made = f"({_segment(source, decorator)})({made})"
    return f"{node.name} = {made}"


def _statement_code(lines: list[str], unit: Kept, filename: str, flags: int):
    text = "\n" * (unit.first_line - 1) + "".join(lines[unit.first_line - 1:unit.node.end_lineno])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return compile(text, filename, "exec", flags=flags, dont_inherit=True)


def rewrite(source: str, kept: list[Kept], filename: str) -> str:
    """``source`` with each kept unit replaced by the statement that makes
    it from its bytecode (compiled as by the interpreter, named
    ``filename``)."""
    if not kept:
        return source
    tree = ast.parse(source)
    flags = _future_flags(tree)
    with warnings.catch_warnings():
        # The interpreter's compile-time warnings are for who runs the source.
        warnings.simplefilter("ignore")
        module_code = compile(source, filename, "exec", flags=flags, dont_inherit=True)
    original = source.splitlines(keepends=True)
    lines = list(original)
    for unit in sorted(kept, key=lambda unit: unit.first_line, reverse=True):
        first, last = unit.first_line, unit.node.end_lineno
        used = next((node.id for node in ast.walk(unit.node)
                     if isinstance(node, ast.Name) and node.id in RUNTIME_NAMES), None)
        if used is not None:
            # The verifier and the machine code are C-level names of compiled code only.
            raise ValueError(f"{filename}:{first}: {unit.qualified_name} calls {used} but cannot be compiled "
                             f"({unit.reason}); move the licence check into a function of its own")
        indent = lines[first - 1][:len(lines[first - 1]) - len(lines[first - 1].lstrip())]
        if unit.is_function:
            statement = _function_statement(source, unit, module_code)
        else:
            code = _statement_code(original, unit, filename, flags)
            statement = f"{STATEMENT_HELPER}({marshal.dumps(code)!r}, globals())"
        text = indent + statement + "\n"
        padding = (last - first + 1) - text.count("\n")
        if padding < 0:
            raise ValueError(f"cannot keep {unit.qualified_name} as bytecode in its lines")
        lines[first - 1:last] = [text + "\n" * padding]
    return "".join(lines)
