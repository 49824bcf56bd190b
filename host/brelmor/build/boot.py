"""The start-up of every built program: the finder of its compiled modules.

``brelmor build`` compiles this file into the program's runtime module,
which the program's ``main`` imports before anything else.  The program's
own modules are linked into the executable (each registered with
``PyImport_AppendInittab`` under its full name); ``install`` puts a finder
first on ``sys.meta_path`` that gives each of them a spec with a real
location, as a module loaded from a file would have:

- ``__file__`` is where the module's source was (a plain build: the source
  itself) or would be (a standalone folder: ``lib/app/`` in the folder),
  so data files next to a module are found beside ``__file__``;
- a package has ``__path__``, so its submodules, compiled or not, import;
- ``importlib.resources.files()`` reads a package's data files from its
  folder, and ``inspect.getsource`` reads the source where it exists.

Nothing here is imported at start-up beyond what the interpreter has
already loaded (``_imp``, ``sys`` and the import system itself).
"""

import sys
import _imp
from _frozen_importlib import ModuleSpec


class CompiledModuleLoader:
    """Creates and runs one compiled module through the interpreter's
    built-in module machinery."""

    def __init__(self, name, path):
        self.name = name
        self.path = path

    def create_module(self, spec):
        return _imp.create_builtin(spec)

    def exec_module(self, module):
        # Replaced by the interpreted one (below) before a module is imported.
        _imp.exec_builtin(module)

    def is_package(self, name):
        return self.path.endswith("/__init__.py")

    def get_code(self, name):
        return None

    def get_filename(self, name):
        return self.path

    def get_source(self, name):
        try:
            with open(self.path, encoding="utf-8") as source:
                return source.read()
        except (OSError, ValueError):
            return None

    def get_resource_reader(self, name):
        from importlib.resources.readers import FileReader
        return FileReader(self)


# A compiled module runs its body below an interpreted frame whose globals
# are the module's own, as a module run from source does: what looks at its
# caller's frame (``namedtuple``, ``make_dataclass``, ``TypeVar``, an
# ``Enum`` made by a call) names the module as its ``__module__``, so pickle
# finds what it made.  Both frames are named as the import system's own, so
# a traceback through an import leaves them out as it leaves out the
# import system's.
_EXEC_MODULE_SOURCE = """\
def exec_module(self, module):
    type(_call_with_frames_removed)(_call_with_frames_removed.__code__, module.__dict__)(_exec_builtin, module)

def _call_with_frames_removed(function, *args):
    return function(*args)
"""


def _interpret_exec_module():
    """Gives the loader its interpreted ``exec_module`` (once: compiling it
    takes about 60 us, which a program that imports no compiled module
    besides its main one does not spend)."""
    if "exec_module" in _INTERPRETED:
        return
    namespace = {"_exec_builtin": _imp.exec_builtin, "__name__": __name__}
    exec(compile(_EXEC_MODULE_SOURCE, "<frozen importlib._bootstrap>", "exec"), namespace)
    CompiledModuleLoader.exec_module = _INTERPRETED["exec_module"] = namespace["exec_module"]


_INTERPRETED = {}


class CompiledModuleFinder:
    """Finds the program's compiled modules: ``modules`` maps each name to
    its file relative to ``root``."""

    def __init__(self, modules, root):
        self.modules = modules
        self.root = root
        self.folders = {}  # each compiled package's folder: its compiled modules (name: whether a package)

    def find_spec(self, name, path=None, target=None):
        if name == "multiprocessing.context":
            return _fork_by_default(name, path, target)
        spec = self.spec(name)
        if spec is not None:
            _interpret_exec_module()
        return spec

    def spec(self, name):
        relative = self.modules.get(name)
        if relative is None:
            return None
        origin = relative if relative.startswith("/") else self.root + "/" + relative
        package = origin.endswith("/__init__.py")
        spec = ModuleSpec(name, CompiledModuleLoader(name, origin), origin=origin, is_package=package)
        spec.has_location = True
        if package:
            spec.submodule_search_locations = [origin.rpartition("/")[0]]
        return spec

    def invalidate_caches(self):
        pass


class CompiledFolderFinder:
    """The path-entry finder of a compiled package's folder.  It lists the
    compiled modules that were in the folder besides what the folder holds
    (``pkgutil.iter_modules(__path__)`` finds them, as under the
    interpreter, although a standalone folder has no source), and finds
    what the folder holds through the interpreter's own finder for it, but
    never a Python source or bytecode module: an application module that
    the build did not find is not in the program, plain or standalone (a
    plain program does not load it from the source tree instead)."""

    def __init__(self, folder, children, finder):
        self.folder = folder
        self.children = children  # name: whether it is a package
        self.finder = finder      # the interpreter's finder for the folder, or None

    def find_spec(self, name, target=None):
        spec = self.finder.find_spec(name, target) if self.finder is not None else None
        if spec is not None and (spec.origin or "").endswith((".py", ".pyc")):
            return None
        return spec

    def invalidate_caches(self):
        if self.finder is not None:
            self.finder.invalidate_caches()

    def iter_modules(self, prefix=""):
        for name in sorted(self.children):
            yield prefix + name, self.children[name]
        if self.finder is not None:
            import pkgutil
            for name, package in pkgutil.iter_importer_modules(self.finder, prefix):
                name = name[len(prefix):]
                if name not in self.children and self.find_spec(name) is not None:
                    yield prefix + name, package


class _ForkByDefault:
    """The loader of ``multiprocessing.context``, which then makes the fork
    start method the default (see ``_fork_by_default``)."""

    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec) if hasattr(self.loader, "create_module") else None

    def exec_module(self, module):
        self.loader.exec_module(module)
        module._default_context = module.DefaultContext(module._concrete_contexts["fork"])


def _fork_by_default(name, path, target):
    """The spec of ``multiprocessing.context`` as the other finders give it,
    loaded so that the default start method is fork: the program is its own
    ``sys.executable`` and cannot run the helpers of the spawn and
    forkserver methods (``run_helper``), so the interpreter's default,
    forkserver, could only fail; fork runs the parent's code in the child.
    A program that asks for another method still gets it (and the helper's
    refusal)."""
    for finder in sys.meta_path:
        if finder is _finder or not hasattr(finder, "find_spec"):
            continue
        spec = finder.find_spec(name, path, target)
        if spec is not None:
            if spec.loader is not None:
                spec.loader = _ForkByDefault(spec.loader)
            return spec
    return None


def _folder_hook(path):
    """The path hook for the folders of the compiled packages."""
    children = _finder.folders.get(path) if _finder is not None else None
    if children is None:
        raise ImportError("not a compiled package's folder")
    finder = None
    for hook in sys.path_hooks:
        if hook is not _folder_hook:
            try:
                finder = hook(path)
                break
            except ImportError:
                continue
    return CompiledFolderFinder(path, children, finder)


_finder = None


def install(modules, root):
    """Puts the finder first, ahead of the built-in importer (which would
    take the compiled modules for built-in ones without a location), and
    the path hook of the compiled packages' folders first."""
    global _finder
    if root is None:
        root = sys.prefix + "/lib/app"
    _finder = CompiledModuleFinder(modules, root)
    folders = {}
    for name, relative in modules.items():
        origin = relative if relative.startswith("/") else root + "/" + relative
        package = origin.endswith("/__init__.py")
        if package:
            folders.setdefault(origin[:-len("/__init__.py")], {})
        parent, _, last = name.rpartition(".")
        if parent in modules:
            folder = (origin[:-len("/__init__.py")] if package else origin).rpartition("/")[0]
            folders.setdefault(folder, {})[last] = package
    _finder.folders = folders
    sys.meta_path.insert(0, _finder)
    sys.path_hooks.insert(0, _folder_hook)


# The helper process multiprocessing starts for its resource tracker runs
# ``sys.executable [FLAGS] -c CODE``; in a built program sys.executable is
# the program itself.
_TRACKER = "from multiprocessing.resource_tracker import main;main("
# How the helpers' code starts: the forkserver's imports sys first.
_HELPER_STARTS = ("from multiprocessing.", "import sys; from multiprocessing.")


def run_helper():
    """Handles the program being started as a helper of ``multiprocessing``
    (``PROGRAM [FLAGS] -c "from multiprocessing..." [ARGS]``) instead of running
    it again, which would start the next helper in turn.  The resource
    tracker runs (its exact command, a descriptor number and nothing else);
    the other helpers, which would run code sent by another process, are
    refused.  True when the process was such a helper."""
    argv = sys.argv
    if "-c" not in argv[1:]:
        return False
    position = argv.index("-c", 1)
    if len(argv) < position + 2 or not all(flag.startswith("-") for flag in argv[1:position]) \
            or not argv[position + 1].startswith(_HELPER_STARTS):
        return False
    code = argv[position + 1]
    number = code[len(_TRACKER):-1]
    if code.startswith(_TRACKER) and code.endswith(")") and number.isascii() and number.isdigit() \
            and len(argv) == position + 2:
        from multiprocessing.resource_tracker import main
        main(int(number))
        return True
    sys.stderr.write("this program cannot run the helper processes of multiprocessing's spawn and forkserver "
                     "start methods; use the fork start method\n")
    raise SystemExit(1)


def main_spec(name):
    """The spec of the main module ``name``, its package imported first (as
    ``python3.14 -m`` imports it); the program's ``main`` runs the module."""
    package = name.rpartition(".")[0]
    if package:
        __import__(package)
    return _finder.spec(name)


# Units of the program kept as the interpreter's bytecode (brelmor.adjust.fallback):
# each module that has some imports these two.

def interpreted_function(data, module_globals, namespace, defaults, kwdefaults, annotations):
    """The function whose marshalled code object is ``data``, as its ``def``
    would have made it: its defaults and keyword defaults, its annotations
    (as the compiled functions keep them, source text), the module's
    globals; a method that uses ``super()`` or ``__class__`` gets the class
    cell that ``type`` fills when its class is made (``namespace`` is the
    class body's)."""
    import marshal
    from types import CellType, FunctionType

    code = marshal.loads(data)
    closure = None
    if code.co_freevars:
        cell = namespace.get("__classcell__")
        if cell is None:
            cell = namespace["__classcell__"] = CellType()
        closure = (cell,)
    function = FunctionType(code, module_globals, argdefs=defaults or None, closure=closure,
                            kwdefaults=kwdefaults or None)
    function.__annotations__ = annotations
    return function


def interpreted_statement(data, module_globals):
    """Runs the module-level statement whose marshalled code object is
    ``data`` in the module's namespace."""
    import marshal

    exec(marshal.loads(data), module_globals)


# Class bodies with annotations (brelmor.adjust.class_annotations) make their
# ``__annotate__`` here.

class _ClassScope:
    """What a class's ``__annotate__`` reads before the module's globals:
    the class's namespace (the cell that creating the class fills), then,
    for a class defined in a function, the function's variables (``names``
    maps each to a function that reads it; an unbound one is not there)."""

    __slots__ = ("cell", "names")

    def __init__(self, cell, names):
        self.cell = cell
        self.names = names

    def __getitem__(self, name):
        try:
            namespace = self.cell.cell_contents
        except ValueError:
            pass
        else:
            if name in namespace:
                return namespace[name]
        read = self.names.get(name) if self.names else None
        if read is not None:
            try:
                return read()
            except NameError:
                pass
        raise KeyError(name)


def class_annotations(data, qualname, names, module_globals):
    """The ``__annotate__`` function of a class (its marshalled code is
    ``data``) and the cell that ``type`` fills with the class's namespace,
    for the class body to store as ``__annotate_func__`` and
    ``__classdictcell__``."""
    import marshal
    from types import CellType, FunctionType

    cell = CellType()
    function = FunctionType(marshal.loads(data), module_globals, closure=(CellType(_ClassScope(cell, names)),))
    function.__qualname__ = qualname
    return function, cell
