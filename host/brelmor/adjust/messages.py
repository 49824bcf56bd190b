"""Error messages of built programs worded as the interpreter words them:
keywords a call passes that name no keyword parameter, calls of functions
that take no arguments, division by zero, and a metaclass's
``__prepare__`` that returns no mapping (each function adjusts one thing
and is applied by ``brelmor.adjust.compat``)."""

from __future__ import annotations

_KEYWORD_ERRORS = r"""
/* Whether NAME is one of NAMES (UTF-8, separated by ','): 1, 0, or -1. */
static int __Pyx_BrelmorNameIn(PyObject *name, const char *names) {
    while (*names) {
        const char *end = strchr(names, ',');
        PyObject *listed;
        int equal;
        if (end == NULL) end = names + strlen(names);
        listed = PyUnicode_DecodeUTF8(names, end - names, NULL);
        if (listed == NULL) return -1;
        equal = PyUnicode_Compare(name, listed) == 0;
        Py_DECREF(listed);
        if (equal) return 1;
        if (PyErr_Occurred()) return -1;
        names = *end ? end + 1 : end;
    }
    return 0;
}

/* NAMES (UTF-8, separated by ',') as a list of str, or NULL. */
static PyObject *__Pyx_BrelmorNameList(const char *names) {
    PyObject *list = PyList_New(0);
    while (list != NULL && *names) {
        const char *end = strchr(names, ',');
        PyObject *name;
        if (end == NULL) end = names + strlen(names);
        name = PyUnicode_DecodeUTF8(names, end - names, NULL);
        if (name == NULL || PyList_Append(list, name) < 0) Py_CLEAR(list);
        Py_XDECREF(name);
        names = *end ? end + 1 : end;
    }
    return list;
}

/* The interpreter's "f() got an unexpected keyword argument 'x'", with
   ". Did you mean 'y'?" when a keyword parameter's name is close. */
static void __Pyx_BrelmorUnexpectedKeyword(const char *qualname, PyObject *key, const char *keywords) {
    PyObject *candidates = __Pyx_BrelmorNameList(keywords), *module = NULL, *suggestion = NULL;
    if (candidates != NULL && PyList_GET_SIZE(candidates) > 0) {
        module = PyImport_ImportModule("_suggestions");
        if (module != NULL)
            suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
    }
    PyErr_Clear();
    if (suggestion != NULL && PyUnicode_Check(suggestion))
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     qualname, key, suggestion);
    else
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qualname, key);
    Py_XDECREF(candidates);
    Py_XDECREF(module);
    Py_XDECREF(suggestion);
}

/* After a call's arguments failed to parse with a TypeError: the
   interpreter's error for its keywords, which it checks first: at the
   first keyword that names no keyword parameter, either those that name
   positional-only parameters ("got some positional-only arguments passed
   as keyword arguments: 'a, b'") or, if none does, that keyword
   ("unexpected keyword argument").  KWDS: the call's keywords (a tuple of
   names or a dict); POSITIONAL_ONLY and KEYWORDS: the parameters' names,
   separated by ','.  Any other error stays as it was. */
static void __Pyx_BrelmorKeywordErrors(const char *qualname, PyObject *kwds, const char *positional_only,
                                       const char *keywords) {
    PyObject *keys, *named = NULL, *unexpected = NULL, *raised;
    Py_ssize_t index;
    int failed = 0;
    if (kwds == NULL || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
    raised = PyErr_GetRaisedException();
    keys = PyTuple_Check(kwds) ? Py_NewRef(kwds) : PyDict_Check(kwds) ? PyDict_Keys(kwds) : NULL;
    if (keys == NULL) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
        return;
    }
    for (index = 0; !failed && index < PySequence_Fast_GET_SIZE(keys); index++) {
        PyObject *key = PySequence_Fast_GET_ITEM(keys, index);
        int found;
        if (!PyUnicode_Check(key)) break;
        found = __Pyx_BrelmorNameIn(key, keywords);
        if (found == 0) found = __Pyx_BrelmorNameIn(key, positional_only) > 0 ? 2 : PyErr_Occurred() ? -1 : 0;
        if (found == 2)
            failed = (named == NULL && (named = PyList_New(0)) == NULL) || PyList_Append(named, key) < 0;
        else if (found < 0)
            failed = 1;
        if (found != 1 && unexpected == NULL)
            unexpected = key;
    }
    if (failed) {
        PyErr_Clear();
    } else if (named != NULL) {
        PyObject *separator = PyUnicode_FromString(", ");
        PyObject *joined = separator != NULL ? PyUnicode_Join(separator, named) : NULL;
        if (joined != NULL) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got some positional-only arguments passed as keyword arguments: '%U'", qualname,
                         joined);
            Py_CLEAR(raised);
        } else {
            PyErr_Clear();
        }
        Py_XDECREF(separator);
        Py_XDECREF(joined);
    } else if (unexpected != NULL) {
        __Pyx_BrelmorUnexpectedKeyword(qualname, unexpected, keywords);
        Py_CLEAR(raised);
    }
    if (raised != NULL) PyErr_SetRaisedException(raised);
    Py_XDECREF(named);
    Py_DECREF(keys);
}
"""


def keyword_errors_as_the_interpreter_says() -> None:
    """A call whose keywords name no parameter, or a positional-only one,
    fails as in the interpreter: "f() got an unexpected keyword argument
    'alpah'. Did you mean 'alpha'?" and "f() got some positional-only
    arguments passed as keyword arguments: 'a'" (Cython said the keyword was
    unexpected with no suggestion, or that the positional-only argument was
    missing).  When a call's arguments fail to parse, its keywords are
    looked at again, in the interpreter's order.  A function with ``**``
    takes every keyword."""
    from Cython.Compiler import Naming, Nodes
    from Cython.Compiler.Code import UtilityCode

    from .semantics import _c_text, _RewrittenLines

    errors = UtilityCode(proto="#include <string.h>\n" + _KEYWORD_ERRORS, name="BrelmorKeywordErrors")
    Wrapper = Nodes.DefNodeWrapper
    parse = Wrapper.generate_argument_parsing_code

    def generate_argument_parsing_code(self, env, code, decl_code):
        qualname = getattr(self.target, "qualname", None)
        if not qualname or self.starstar_arg is not None:
            return parse(self, env, code, decl_code)
        positional_only = _c_text(",".join(str(arg.name) for arg in self.args if arg.pos_only))
        keywords = _c_text(",".join(str(arg.name) for arg in self.args if not arg.pos_only))

        cleanup = "for (Py_ssize_t __pyx_temp=0; __pyx_temp < (Py_ssize_t)(sizeof(values)/sizeof(values[0]));"

        def rewrite(text):
            if not text.startswith(cleanup):
                return text
            code.globalstate.use_utility_code(errors)
            return (f"__Pyx_BrelmorKeywordErrors({_c_text(str(qualname))}, {Naming.kwds_cname}, "
                    f"{positional_only}, {keywords});\n{text}")

        return parse(self, env, _RewrittenLines(code, rewrite), decl_code)

    Wrapper.generate_argument_parsing_code = generate_argument_parsing_code


_NO_ARGUMENTS = """    const char* name = __Pyx_CyFunction_MethodDef(__Pyx_as_CyFunctionObject(func))->ml_name;
    PyErr_Format(PyExc_TypeError,
        "%.200s() %s (%" CYTHON_FORMAT_SSIZE_T "d given)",
        name, message, size);"""
_NO_ARGUMENTS_AS_THE_INTERPRETER = """    const char* name = __Pyx_CyFunction_MethodDef(__Pyx_as_CyFunctionObject(func))->ml_name;
    PyObject *qualname = __Pyx_as_CyFunctionObject(func)->func_qualname;
    if (qualname != NULL && strcmp(message, "takes no arguments") == 0) {
        PyErr_Format(PyExc_TypeError, "%U() takes 0 positional arguments but %zd %s given", qualname, size,
                     size == 1 ? "was" : "were");
        return;
    }
    PyErr_Format(PyExc_TypeError,
        "%.200s() %s (%" CYTHON_FORMAT_SSIZE_T "d given)",
        name, message, size);"""


def no_argument_calls_as_the_interpreter_says() -> None:
    """A function that takes no arguments, called with some, fails with the
    interpreter's "S.s() takes 0 positional arguments but 1 was given"
    (Cython said "s() takes no arguments (1 given)")."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("CythonFunctionShared", "CythonFunction.c")
    if _NO_ARGUMENTS not in utility.impl:
        raise RuntimeError("Cython's function type is not the one this build adjusts")
    utility.impl = utility.impl.replace(_NO_ARGUMENTS, _NO_ARGUMENTS_AS_THE_INTERPRETER)


def division_by_zero_as_the_interpreter_says() -> None:
    """Division and modulo by zero say "division by zero", as the
    interpreter's do for integers and floats alike (Cython said "float
    division", "float divmod()", "integer division or modulo by zero")."""
    from Cython.Compiler import ExprNodes
    from Cython.Compiler.Code import UtilityCodeBase

    def zero_division_message(self):
        return "division by zero"

    ExprNodes.DivNode.zero_division_message = zero_division_message
    ExprNodes.ModNode.zero_division_message = zero_division_message
    for utility in UtilityCodeBase.load_utilities_from_file("Optimize.c").values():
        if utility[1] and '"float division%s by zero"' in utility[1]:
            # (the template's second value, " or modulo", is consumed and not written)
            utility[1] = utility[1].replace('"float division%s by zero"', '"division by zero%.0s"')


_PREPARE = """    if (unlikely(!ns))
        return NULL;
"""
_PREPARE_CHECKED = """    if (unlikely(!ns))
        return NULL;
    if (unlikely(!PyMapping_Check(ns))) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     PyType_Check(metaclass) ? ((PyTypeObject *)metaclass)->tp_name : "<metaclass>",
                     Py_TYPE(ns)->tp_name);
        goto bad;
    }
"""


def prepare_must_return_a_mapping() -> None:
    """A metaclass whose ``__prepare__`` returns no mapping (``None``) fails
    as in the interpreter: "Meta.__prepare__() must return a mapping, not
    NoneType" (Cython failed later, storing ``__module__`` in it)."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("Py3ClassCreate", "ObjectHandling.c")
    if _PREPARE not in utility.impl:
        raise RuntimeError("Cython's class creation is not the one this build adjusts")
    utility.impl = utility.impl.replace(_PREPARE, _PREPARE_CHECKED)


def never_awaited_warnings_name_the_whole_qualname() -> None:
    """The warning of a coroutine that was never awaited names its whole
    qualified name, as the interpreter's does (Cython cut it at 50
    characters)."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("CoroutineBase", "Coroutine.c")
    old = "\"coroutine '%.50S' was never awaited\""
    if old not in utility.impl:
        raise RuntimeError("Cython's coroutine type is not the one this build adjusts")
    utility.impl = utility.impl.replace(old, "\"coroutine '%S' was never awaited\"")


_NOT_SUBSCRIPTABLE = """    __Pyx_RaiseTypeErrorWithObjectType(
        "'" __Pyx_FMT_TYPENAME "' object is not subscriptable", obj);"""
_TYPE_NOT_SUBSCRIPTABLE = """    if (PyType_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "type '%.200s' is not subscriptable", ((PyTypeObject*)obj)->tp_name);
        return NULL;
    }
""" + _NOT_SUBSCRIPTABLE


# A class whose ``__class_getitem__`` is None is not subscriptable either.
_CALL_CLASS_GETITEM = """        } else {
            PyObject *result = __Pyx_PyObject_CallOneArg(meth, key);"""
_CALL_CLASS_GETITEM_UNLESS_NONE = """        } else if (meth == Py_None) {
            Py_DECREF(meth);
""" + _CALL_CLASS_GETITEM


def classes_not_subscriptable_as_the_interpreter_says() -> None:
    """A class without ``__class_getitem__`` (or with None there)
    subscripted fails with the interpreter's "type 'Exception' is not
    subscriptable" (Cython said "'type' object is not subscriptable", and
    called the None)."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("ObjectGetItem", "ObjectHandling.c")
    if _NOT_SUBSCRIPTABLE not in utility.impl or _CALL_CLASS_GETITEM not in utility.impl:
        raise RuntimeError("Cython's subscription is not the one this build adjusts")
    utility.impl = utility.impl.replace(_NOT_SUBSCRIPTABLE, _TYPE_NOT_SUBSCRIPTABLE).replace(
        _CALL_CLASS_GETITEM, _CALL_CLASS_GETITEM_UNLESS_NONE)


_NO_KEYWORDS_HELPER = r"""
/* A call with keywords of a function that takes none (its parameters all
   positional-only, or none), as the interpreter words it: "f() got some
   positional-only arguments passed as keyword arguments: 'a'" when a
   keyword names its one parameter, else "f() got an unexpected keyword
   argument 'x'".  KWDS: the call's keywords (a tuple of names or a dict). */
static void __Pyx_BrelmorNoKeywords(PyObject *func, PyObject *kwds) {
    __pyx_CyFunctionObject *cyfunc = __Pyx_as_CyFunctionObject(func);
    PyObject *first = NULL, *parameter = NULL, *names = NULL, *key;
    Py_ssize_t pos = 0;
    int named = 0;
    if (cyfunc->func_qualname == NULL || kwds == NULL) goto fallback;
    if ((__Pyx_CyFunction_MethodDef(cyfunc)->ml_flags & METH_O) && cyfunc->func_code != NULL) {
        names = PyObject_GetAttrString(cyfunc->func_code, "co_varnames");
        if (names != NULL && PyTuple_Check(names) && PyTuple_GET_SIZE(names) > 0)
            parameter = PyTuple_GET_ITEM(names, 0);
        PyErr_Clear();
    }
    if (PyTuple_Check(kwds)) {
        for (pos = 0; pos < PyTuple_GET_SIZE(kwds); pos++) {
            key = PyTuple_GET_ITEM(kwds, pos);
            if (first == NULL) first = key;
            if (parameter != NULL && PyUnicode_Check(key) && PyUnicode_Compare(key, parameter) == 0) named = 1;
        }
    } else if (PyDict_Check(kwds)) {
        while (PyDict_Next(kwds, &pos, &key, NULL)) {
            if (first == NULL) first = key;
            if (parameter != NULL && PyUnicode_Check(key) && PyUnicode_Compare(key, parameter) == 0) named = 1;
        }
    }
    PyErr_Clear();
    if (first == NULL || !PyUnicode_Check(first)) goto fallback;
    if (named)
        PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     cyfunc->func_qualname, parameter);
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", cyfunc->func_qualname, first);
    Py_XDECREF(names);
    return;
fallback:
    Py_XDECREF(names);
    __Pyx_CyFunction_raise_type_error(func, "takes no keyword arguments");
}
"""

_RAISE_TYPE_ERROR_END = """        "%.200s() %s",
        name, message);
}
"""
# (what Cython writes, what the build writes instead) in the calls of its
# function type: with a dict of keywords, then with a tuple of their names.
_NO_KEYWORDS = [
    ("""    __Pyx_CyFunction_raise_type_error(
        func, "takes no keyword arguments");
    return NULL;""", """    __Pyx_BrelmorNoKeywords(func, kw);
    return NULL;"""),
    ("""        __Pyx_CyFunction_raise_type_error(
            func, "takes no keyword arguments");
        return -1;""", """        __Pyx_BrelmorNoKeywords(func, kwnames);
        return -1;"""),
]


def keywords_of_functions_without_keyword_parameters() -> None:
    """A function whose parameters are all positional-only (one, or none)
    called with keywords fails with the interpreter's message, "f() got
    some positional-only arguments passed as keyword arguments: 'a'" or
    "f() got an unexpected keyword argument 'x'" (Cython said "f() takes no
    keyword arguments")."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("CythonFunctionShared", "CythonFunction.c")
    if "__Pyx_BrelmorNoKeywords" in utility.impl:
        return
    if _RAISE_TYPE_ERROR_END not in utility.impl or any(old not in utility.impl for old, _ in _NO_KEYWORDS):
        raise RuntimeError("Cython's function type is not the one this build adjusts")
    impl = utility.impl.replace(_RAISE_TYPE_ERROR_END, _RAISE_TYPE_ERROR_END + _NO_KEYWORDS_HELPER, 1)
    for old, new in _NO_KEYWORDS:
        impl = impl.replace(old, new)
    utility.impl = impl
