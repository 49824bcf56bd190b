"""The C sources ``brelmor build`` adds to a program: its ``main`` and, for a
standalone folder, the static start-up executable.

The program's ``main`` starts the embedded interpreter isolated from its
surroundings, so nothing outside the program decides what code it runs:

- a plain build starts again without any ``LD_*`` variable (a standalone
  folder's start-up executable drops them before the program starts);

- the interpreter is pre-initialised and configured with the isolated
  defaults (``PyPreConfig_InitIsolatedConfig``, ``PyConfig_InitIsolatedConfig``):
  no ``PYTHON*`` variable is read, no user site directory, nothing of the
  current directory or of the program's location goes to ``sys.path``, and
  ``sys.flags.isolated`` is set;
- ``site`` is not run at start-up (``site_import = 0``), so no ``.pth`` file
  is processed and neither ``sitecustomize`` nor ``usercustomize`` is
  imported; only its ``exit`` and ``quit`` built-ins are installed, as
  programs use them;
- the module search path is set explicitly (``module_search_paths_set``), so
  the interpreter's path calculation never guesses: the standard library of
  the building interpreter for a plain build, the folder's own for a
  standalone one;
- UTF-8 mode is on: the program's text I/O and file names are UTF-8 whatever
  the locale (a standalone program may run where no locale exists);
- the arguments reach the program unparsed, and the interpreter keeps its
  usual signal handling (``KeyboardInterrupt``, ``SIGPIPE`` ignored).

Every executable ``main`` goes into carries the section ``.brelmor``, by
which ``brelmor build`` recognises a file it may replace (build_output).
"""

from __future__ import annotations

import os
import re

# The ELF section that marks executables made by ``brelmor build``.
MARK_SECTION = ".brelmor"

# Where a standalone folder keeps its parts, relative to the folder.
STANDALONE_LIB = "lib"


def c_string(text: str) -> str:
    """A C string literal holding the file-system bytes of ``text``."""
    out = []
    for byte in os.fsencode(text):
        char = chr(byte)
        if char in '"\\?':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def _c_array(items) -> str:
    return "{" + ", ".join([c_string(item) for item in items] + ["NULL"]) + "}"


# How a plain build finds the interpreter: the home and search path of the
# building interpreter, fixed at build time.
_FIXED_HOME = """\
static const char python_home[] = {home};
static const char *const search_path[] = {path};

static const char *find_home(void) {{
    return python_home;
}}
"""

# A plain program starts again without the variables that make the dynamic
# loader load other code into it, as a standalone folder's start-up
# executable runs it.  The exec is the system call itself: the C library's
# execve is one of the functions such a library could replace.
_RESTART = """\
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

extern char **environ;

static long system_execve(const char *path, char *const *argv, char *const *envp) {{
#if defined(__linux__) && defined(__x86_64__)
    long result;
    __asm__ volatile ("syscall" : "=a"(result) : "0"(59L), "D"(path), "S"(argv), "d"(envp)
                      : "rcx", "r11", "memory");
    return result;
#elif defined(__linux__) && defined(__aarch64__)
    register long number __asm__("x8") = 221;
    register long first __asm__("x0") = (long)path;
    register long second __asm__("x1") = (long)argv;
    register long third __asm__("x2") = (long)envp;
    __asm__ volatile ("svc 0" : "+r"(first) : "r"(number), "r"(second), "r"(third) : "memory");
    return first;
#else
    return execve(path, argv, envp);
#endif
}}

/* With any LD_* variable (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, ...) in the
 * environment, runs this same file again (/proc/self/exe, else the path the
 * kernel started) without them: whatever a preloaded library did before
 * main, its code does not stay in the program.  Never returns then. */
static void restart_without_loader_variables(char **argv) {{
    size_t count = 0, kept = 0, index;
    int found = 0;
    char **env;
    const char *self;

    for (index = 0; environ[index] != NULL; index++, count++)
        if (strncmp(environ[index], "LD_", 3) == 0) found = 1;
    if (!found) return;
    env = calloc(count + 1, sizeof *env);
    if (env != NULL) {{
        for (index = 0; index < count; index++)
            if (strncmp(environ[index], "LD_", 3) != 0) env[kept++] = environ[index];
        env[kept] = NULL;
        system_execve("/proc/self/exe", argv, env);
        self = (const char *)getauxval(AT_EXECFN);
        if (self != NULL) system_execve(self, argv, env);
    }}
    fprintf(stderr, "%s: cannot start again without the LD_* variables; unset them\\n",
            argv[0] != NULL ? argv[0] : "program");
    exit(127);
}}
"""

# How a standalone program finds the interpreter: its folder is the one that
# holds the dynamic loader that runs it (the start-up executable starts the
# folder's loader by its full path) or, for a program that links a shared
# libpython, the libpython that loader mapped (the start-up executable
# passes the folder's library directory to it); the search path is relative
# to that folder.  /proc is not needed, so a program in a chroot without it
# still starts.
_FOLDER_HOME = """\
#include <link.h>

static const char *const search_path[] = {path};
static char python_home[4096];

static int note_folder(struct dl_phdr_info *info, size_t size, void *data) {{
    const char *name = info->dlpi_name, *base;
    size_t length;
    (void)size;
    (void)data;
    if (name == NULL || name[0] != '/') return 0;
    base = strrchr(name, '/') + 1;
    if (strncmp(base, "libpython", 9) != 0 && strncmp(base, "ld-linux", 8) != 0) return 0;
    /* <folder>/{lib}/<library>: the folder is two levels up. */
    length = (size_t)(base - name) - 1;
    while (length > 0 && name[length - 1] == '/') length--;
    while (length > 0 && name[length - 1] != '/') length--;
    while (length > 1 && name[length - 1] == '/') length--;
    if (length == 0 || length >= sizeof python_home) return 0;
    memcpy(python_home, name, length);
    python_home[length] = '\\0';
    return 1;
}}

static const char *find_home(void) {{
    return dl_iterate_phdr(note_folder, NULL) ? python_home : NULL;
}}
"""

_MAIN = """\
/* Generated by brelmor build: the program's main().  It registers the
 * program's compiled modules, starts an isolated interpreter (no PYTHON*
 * variable, no site, no user site directory, an explicit module search
 * path), imports the runtime module (which installs the finder of the
 * compiled modules) and runs the main module as __main__. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <string.h>

{declarations}
extern int {main_flag};

static struct _inittab compiled_modules[] = {{
{inittab}    {{NULL, NULL}}
}};

/* Recognised by brelmor build before it replaces an existing file. */
__attribute__((used, section("{mark}")))
static const char built_by_brelmor[] = "built by brelmor build";

{home_code}
{restart_code}
/* A search path entry: absolute as given, else relative to the home. */
static PyStatus append_path(PyConfig *config, const char *home, const char *entry) {{
    char joined[8192];
    wchar_t *wide;
    PyStatus status;
    int length = entry[0] == '/' ? snprintf(joined, sizeof joined, "%s", entry)
                                 : snprintf(joined, sizeof joined, "%s/%s", home, entry);
    if (length < 0 || (size_t)length >= sizeof joined) return PyStatus_Error("module search path too long");
    wide = Py_DecodeLocale(joined, NULL);
    if (wide == NULL) return PyStatus_NoMemory();
    status = PyWideStringList_Append(&config->module_search_paths, wide);
    PyMem_RawFree(wide);
    return status;
}}

/* Runs the main module: its spec from the runtime module's finder (which
 * imports its package first), then the module created and run by the
 * interpreter's built-in machinery, called from here, so that a traceback
 * starts at the program's own code as a script's does. */
static PyObject *run_main(const char *runtime_name, const char *name) {{
    PyObject *runtime = NULL, *imp = NULL, *spec = NULL, *module = NULL, *done = NULL;

    runtime = PyImport_ImportModule(runtime_name);
    if (runtime == NULL) goto out;
    done = PyObject_CallMethod(runtime, "run_helper", NULL);
    if (done == NULL || done == Py_True) goto out;  /* a helper process of multiprocessing, finished */
    Py_CLEAR(done);
    spec = PyObject_CallMethod(runtime, "main_spec", "s", name);
    if (spec == NULL) goto out;
    imp = PyImport_ImportModule("_imp");
    if (imp == NULL) goto out;
    module = PyObject_CallMethod(imp, "create_builtin", "O", spec);
    if (module == NULL) goto out;
    if (PyObject_SetAttrString(module, "__spec__", spec) < 0
        || PyDict_SetItemString(PyImport_GetModuleDict(), name, module) < 0) goto out;
    done = PyObject_CallMethod(imp, "exec_builtin", "O", module);
out:
    Py_XDECREF(runtime);
    Py_XDECREF(imp);
    Py_XDECREF(spec);
    if (done == NULL) {{
        Py_XDECREF(module);
        return NULL;
    }}
    if (module == NULL) return done;  /* Py_True from run_helper */
    Py_DECREF(done);
    return module;
}}

/* The exit() and quit() built-ins that site would have installed. */
static int install_quitters(void) {{
    PyObject *site = PyImport_ImportModule("site"), *done;
    if (site == NULL) return -1;
    done = PyObject_CallMethod(site, "setquit", NULL);
    Py_DECREF(site);
    if (done == NULL) return -1;
    Py_DECREF(done);
    return 0;
}}

int main(int argc, char **argv) {{
    PyPreConfig preconfig;
    PyStatus status;
    PyConfig config;
    PyObject *module;
    const char *home;
    size_t index;

    {restart}
    if (PyImport_ExtendInittab(compiled_modules) < 0) return 1;

    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    PyConfig_InitIsolatedConfig(&config);
    config.isolated = 1;
    config.use_environment = 0;
    config.user_site_directory = 0;
    config.safe_path = 1;
    config.site_import = 0;
    config.parse_argv = 0;  /* the arguments are the program's own */
    config.install_signal_handlers = 1;

    home = find_home();
    if (home == NULL) {{
        status = PyStatus_Error("cannot find the folder of the program's libpython");
        goto failed;
    }}
    status = PyConfig_SetBytesString(&config, &config.home, home);
    if (PyStatus_Exception(status)) goto failed;
    config.module_search_paths_set = 1;
    for (index = 0; search_path[index] != NULL; index++) {{
        status = append_path(&config, home, search_path[index]);
        if (PyStatus_Exception(status)) goto failed;
    }}
    if (argc > 0) {{
        status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
        if (PyStatus_Exception(status)) goto failed;
    }}
    status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (PyStatus_Exception(status)) goto failed;
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) goto failed;
    PyConfig_Clear(&config);

    if (install_quitters() < 0) {{
        PyErr_Print();
        Py_FinalizeEx();
        return 1;
    }}
    {main_flag} = 1;
    module = run_main("{runtime}", "{main}");
    if (module == NULL) {{
        PyErr_Print();  /* exits with its status for SystemExit */
        Py_FinalizeEx();
        return 1;
    }}
    Py_DECREF(module);
    return Py_FinalizeEx() < 0 ? 120 : 0;

failed:
    PyConfig_Clear(&config);
    Py_ExitStatusException(status);
}}
"""


def program_main(units, search_path: list[str], home: str | None, module_table: str) -> str:
    """The program's ``main`` for its compiled ``units`` (the runtime module
    first, then the application's modules, one of them the main module),
    with ``home`` the interpreter's home fixed at build time (plain build),
    without it the standalone folder's (found at run time; ``search_path``
    is then relative to the folder); ``module_table`` is the C data the
    runtime module's finder reads."""
    if home is None:
        # The start-up executable already dropped the loader's variables.
        home_code = _FOLDER_HOME.format(path=_c_array(search_path), lib=STANDALONE_LIB)
        restart_code, restart = "", ""
    else:
        home_code = _FIXED_HOME.format(home=c_string(home), path=_c_array(search_path))
        restart_code, restart = _RESTART.format(), "restart_without_loader_variables(argv);\n"
    [main] = [unit for unit in units if unit.main]
    declarations = "".join(f"PyMODINIT_FUNC {unit.init}(void);\n" for unit in units)
    inittab = "".join(f"    {{{c_string(unit.module)}, {unit.init}}},\n" for unit in units)
    return _MAIN.format(declarations=declarations + module_table, inittab=inittab, main_flag=main.facts()["main_flag"],
                        runtime=units[0].module, main=main.module, mark=MARK_SECTION, home_code=home_code,
                        restart_code=restart_code, restart=restart)


def main_flag(c_file) -> str:
    """The flag by which a Cython module runs as ``__main__``."""
    with open(c_file, encoding="utf-8") as source:
        found = re.search(r"^int (__pyx_module_is_main_\w+) = 0;$", source.read(), re.MULTILINE)
    if found is None:
        raise ValueError(f"{c_file}: no main-module flag in Cython's output")
    return found[1]


_STARTER = """\
/* Generated by brelmor build: the start-up executable of a standalone
 * folder, linked statically so it needs nothing outside the folder.
 *
 * It finds its own folder from the path it was started by (AT_EXECFN, else
 * argv[0]; relative paths resolve against the current directory, symbolic
 * links are followed; /proc is not used) and runs the program in
 * <folder>/{lib}/ through the folder's own dynamic loader, which searches only
 * <folder>/{lib} for libraries.  Variables that would make the loader load
 * other code (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...: every LD_*) are
 * dropped from the environment the program gets. */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

static const char program[] = {program};
static const char loader[] = {loader};

/* Recognised by brelmor build before it replaces an existing file. */
__attribute__((used, section("{mark}")))
static const char built_by_brelmor[] = "built by brelmor build";

static void fail(const char *what, const char *path) {{
    fprintf(stderr, "%s: %s\\n", what, path);
    exit(127);
}}

int main(int argc, char **argv, char **envp) {{
    static char self[PATH_MAX], lib[PATH_MAX], loader_path[PATH_MAX], program_path[PATH_MAX];
    const char *started = (const char *)getauxval(AT_EXECFN);
    char **args, **env, *slash;
    int count = 0, index;

    if (started == NULL || started[0] == '\\0') started = argc > 0 ? argv[0] : NULL;
    if (started == NULL || realpath(started, self) == NULL) fail("cannot find the program's folder", started ? started : "?");
    slash = strrchr(self, '/');
    if (slash == NULL) fail("cannot find the program's folder", self);
    *slash = '\\0';
    if ((size_t)snprintf(lib, sizeof lib, "%s/{lib}", self) >= sizeof lib
        || (size_t)snprintf(loader_path, sizeof loader_path, "%s/%s", lib, loader) >= sizeof loader_path
        || (size_t)snprintf(program_path, sizeof program_path, "%s/%s", lib, program) >= sizeof program_path)
        fail("path too long", self);

    args = calloc((size_t)argc + 8, sizeof *args);
    for (index = 0; envp[index] != NULL; index++) count++;
    env = calloc((size_t)count + 1, sizeof *env);
    if (args == NULL || env == NULL) fail("out of memory", self);
    count = 0;
    for (index = 0; envp[index] != NULL; index++)
        if (strncmp(envp[index], "LD_", 3) != 0) env[count++] = envp[index];

    count = 0;
    args[count++] = loader_path;
    args[count++] = "--library-path";
    args[count++] = lib;
{argv0}    args[count++] = program_path;
    for (index = 1; index < argc; index++) args[count++] = argv[index];
    args[count] = NULL;
    execve(loader_path, args, env);
    fail("cannot run the program's loader", loader_path);
    return 127;
}}
"""


def starter(program: str, loader: str, pass_argv0: bool) -> str:
    """The static start-up executable of a standalone folder.  With
    ``pass_argv0`` the loader gets ``--argv0`` (glibc 2.33 and newer), so the
    program sees the name it was started by."""
    argv0 = ('    if (argc > 0) {\n        args[count++] = "--argv0";\n        args[count++] = argv[0];\n    }\n'
             if pass_argv0 else "")
    return _STARTER.format(program=c_string(program), loader=c_string(loader), mark=MARK_SECTION,
                           lib=STANDALONE_LIB, argv0=argv0)
