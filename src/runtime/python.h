// The one place that includes the interpreter's headers: every file of the
// library is written against the limited interface of CPython 3.14.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030E0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
