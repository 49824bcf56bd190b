// The shared runtime as the package modules see it.
//
// Every package module is a table of functions described by `FuncSpec`, whose
// bodies receive their arguments already checked and converted.  The runtime
// routines themselves (function objects, name lookup, imports, traceback
// entries, unpacking, raising) live in the top-level module `_brm_shared`;
// each package module fetches them by name and signature while it is
// initialised and reaches them through its `ModuleContext::api` table.
#pragma once

#include "runtime/python.h"

#include <cstdint>

namespace brm::rt {

// How a parameter's argument is checked before the body runs.
enum class ArgKind : uint8_t {
  kAny,        // any object, passed through
  kBytes,      // exactly `bytes` (no subclass, no None)
  kStr,        // exactly `str`
  kStrOrNone,  // exactly `str`, or None
  kDict,       // exactly `dict`
  kDictOrNone, // exactly `dict`, or None
  kInt,        // anything with the number protocol, converted to an exact int
};

struct Param {
  const char* name;
  ArgKind kind;
  const char* annotation;  // annotation text, or nullptr for none
};

struct ModuleContext;

// The running call of one function: the body records the source line of the
// step it is executing, so that a failure gets a traceback entry with that line.
struct Frame {
  ModuleContext* module;
  int line;
  void at(int source_line) { line = source_line; }
};

// Bodies get `nparams` borrowed-or-converted arguments (never null) and return
// a new reference, or nullptr with an exception set.
using FuncBody = PyObject* (*)(Frame& frame, PyObject* const* args);

struct FuncSpec {
  const char* name;      // bare name, e.g. "_point_add"
  const char* qualname;  // e.g. "_point_add" or "Plugin.extendBuild"
  int def_line;          // line of the `def` in the module's source
  const Param* params;
  int nparams;
  const char* return_annotation;  // nullptr for none
  FuncBody body;
};

// Runtime routines that `_brm_shared` exports as capsules.  The capsule
// name is the routine's signature; the importing module checks both.
struct RuntimeApi {
  // A function object for `spec`, bound to `module`; `defaults` is a tuple of
  // default values for the trailing parameters, or nullptr.
  PyObject* (*make_function)(const FuncSpec* spec, ModuleContext* module, PyObject* defaults);
  // Call-time lookup of a module-level name: module dictionary, then builtins.
  PyObject* (*lookup)(ModuleContext* module, PyObject* name);
  // `from <source> import <name>`; a source starting with "." is relative to
  // the module's package (".decodekey"), any other is absolute.
  PyObject* (*import_from)(ModuleContext* module, const char* source, PyObject* name);
  // Import a standard module by absolute name (new reference).
  PyObject* (*import_module)(const char* name);
  // Adds the traceback entry "<module>.<qualname>" at `line` to the pending exception.
  void (*add_traceback)(ModuleContext* module, const char* qualname, int line);
  // Unpacks an iterable into exactly `n` new references.
  int (*unpack)(PyObject* seq, Py_ssize_t n, PyObject** out);
  // Raises `type` with a message.
  void (*raise)(PyObject* type, const char* message);
  // Converts an argument declared `int` (see ArgKind::kInt).
  PyObject* (*to_int)(PyObject* value, const char* argname);
};

// Per-module record, kept in process-global storage (one set per process).
struct ModuleContext {
  const char* short_name;      // "keygen"
  const char* qualified_name;  // "brelmorpro.keygen"
  const char* source_name;     // "brelmorpro/keygen.py"
  PyObject* module = nullptr;  // the module object, once the exec step has claimed it
  PyObject* globals = nullptr; // its dictionary
  RuntimeApi api{};
};

}  // namespace brm::rt
