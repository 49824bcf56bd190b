"""Where Cython's generated code departs from the interpreter's semantics of
calls, names and exceptions, and what the build changes in it (each function
here adjusts one thing and is applied by ``brelmor.adjust.compat``)."""

from __future__ import annotations

from . import lookups
from .stages import add_stage, tree_nodes


def handlers_restore_their_own_exception_state() -> None:
    """Entering an ``except`` block saves the exception being handled where
    the code runs, and leaving it restores that.  Cython saved the topmost
    one of the whole chain but restored it into the running frame's own
    slot: a generator that yields inside an ``except`` block, resumed from
    inside its caller's ``except``, kept the caller's exception as its own
    after the block (``sys.exception()`` stale when resumed from elsewhere).
    The state saved is the running frame's own, as the interpreter saves."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("SaveResetException", "Exceptions.c")
    old = ("  #if CYTHON_USE_EXC_INFO_STACK && PY_VERSION_HEX >= 0x030B00a4\n"
           "    _PyErr_StackItem *exc_info = __Pyx_PyErr_GetTopmostException(tstate);\n"
           "    PyObject *exc_value = exc_info->exc_value;")
    new = ("  #if CYTHON_USE_EXC_INFO_STACK && PY_VERSION_HEX >= 0x030B00a4\n"
           "    _PyErr_StackItem *exc_info = tstate->exc_info;\n"
           "    PyObject *exc_value = exc_info->exc_value;")
    if old not in utility.impl:
        raise RuntimeError("Cython's SaveResetException is not the one this build adjusts")
    utility.impl = utility.impl.replace(old, new)


_GET_METHOD_PROTO = """
/* The interpreter's own method look-up (exported, not in the public headers):
   1 and the function when OBJ is to be passed as self, 0 and the attribute
   otherwise, 0 and NULL with an error set. */
PyAPI_FUNC(int) _PyObject_GetMethod(PyObject *obj, PyObject *name, PyObject **method);
""" + lookups.METHOD_LOOKUP


def methods_looked_up_before_their_arguments() -> None:
    """``obj.method(arguments)`` looks ``method`` up before it evaluates the
    arguments, as the interpreter does (an attribute look-up that fails, or
    has effects, comes first: ``None.write(next(items))`` does not consume
    an item).  Cython's call through ``PyObject_VectorcallMethod`` looked
    the method up after the arguments; the same call is made with the
    method looked up first, through the interpreter's own look-up that does
    not create a bound method.  Methods Cython calls directly for builtin
    types (``append``, ``pop``, ...) keep its order."""
    from Cython.Compiler import ExprNodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.PyrexTypes import py_object_type

    get_method = UtilityCode(proto=_GET_METHOD_PROTO, name="BrelmorGetMethod", requires=[lookups.declarations()])
    Node = ExprNodes.PyMethodCallNode
    init, evaluate, dispose, unpack = (Node.__init__, Node.generate_evaluate_function,
                                       Node.generate_dispose_function, Node.generate_runtime_method_unpacking_code)

    # A call Cython would make through PyObject_VectorcallMethod keeps the
    # object it would pass (function_obj) and is made as any other call.
    def __init__(self, pos, **kwargs):
        init(self, pos, **kwargs)
        self.use_method_vectorcall = False

    def generate_evaluate_function(self, code, self_arg):
        if self.function_obj is None:
            return evaluate(self, code, self_arg)
        code.globalstate.use_utility_code(get_method)
        obj = self.function_obj
        obj.generate_evaluation_code(code)
        function = code.funcstate.allocate_temp(py_object_type, manage_ref=True)
        code.putln(f"{self_arg} = NULL;")
        code.putln(f"if (__Pyx_BrelmorGetMethod({obj.py_result()}, "
                   f"{code.intern_identifier(self.function.attribute)}, &{function})) {{")
        code.putln(f"{self_arg} = {obj.py_result()};")
        code.put_incref(self_arg, py_object_type)
        code.putln("}")
        code.putln(code.error_goto_if_null(function, self.pos))
        code.put_gotref(function, py_object_type)
        return function

    def generate_dispose_function(self, code, function):
        if self.function_obj is None:
            return dispose(self, code, function)
        self.function_obj.generate_disposal_code(code)
        self.function_obj.free_temps(code)
        code.put_decref_clear(function, py_object_type)
        code.funcstate.release_temp(function)

    def generate_runtime_method_unpacking_code(self, code, self_arg, space_for_selfarg_var, method_obj):
        if self.function_obj is None:
            return unpack(self, code, self_arg, space_for_selfarg_var, method_obj)
        code.putln(f"if ({self_arg}) {space_for_selfarg_var} = 0;")

    Node.__init__ = __init__
    Node.generate_evaluate_function = generate_evaluate_function
    Node.generate_dispose_function = generate_dispose_function
    Node.generate_runtime_method_unpacking_code = generate_runtime_method_unpacking_code


_EXCEPT_PATTERN_PROTO = """
/* An except clause's pattern, a new reference, when it is an exception class
   or a tuple of them; else NULL and the interpreter's TypeError, in the
   context of the exception being matched. */
static PyObject *__Pyx_BrelmorExceptPattern(PyObject *pattern) {
    PyObject *raised, *error;
    int valid = 1;
    if (PyTuple_Check(pattern)) {
        Py_ssize_t i;
        for (i = 0; i < PyTuple_GET_SIZE(pattern); i++)
            valid &= PyExceptionClass_Check(PyTuple_GET_ITEM(pattern, i)) != 0;
    } else {
        valid = PyExceptionClass_Check(pattern) != 0;
    }
    if (likely(valid))
        return Py_NewRef(pattern);
    raised = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    if (raised) {
        error = PyErr_GetRaisedException();
        PyException_SetContext(error, raised);
        PyErr_SetRaisedException(error);
    }
    return NULL;
}
"""


def except_patterns_are_checked() -> None:
    """``except 42:`` raises the interpreter's TypeError when an exception
    reaches it (Cython matched any object, and so let the exception pass).
    A pattern that is not a builtin exception's name is checked when the
    clause is tried."""
    import builtins

    from Cython.Compiler import ExprNodes, Nodes, PyrexTypes
    from Cython.Compiler.Code import UtilityCode

    check = UtilityCode(proto=_EXCEPT_PATTERN_PROTO, name="BrelmorExceptPattern")
    function_type = PyrexTypes.CFuncType(PyrexTypes.py_object_type, [
        PyrexTypes.CFuncTypeArg("pattern", PyrexTypes.py_object_type, None)])
    analyse = Nodes.ExceptClauseNode.analyse_expressions

    def builtin_exception(pattern) -> bool:
        entry = getattr(pattern, "entry", None)
        return pattern.is_name and entry is not None and entry.is_builtin \
            and isinstance(getattr(builtins, pattern.name, None), type) \
            and issubclass(getattr(builtins, pattern.name), BaseException)

    def analyse_expressions(self, env):
        node = analyse(self, env)
        if node.pattern:
            node.pattern = [pattern if builtin_exception(pattern) else ExprNodes.PythonCapiCallNode(
                pattern.pos, "__Pyx_BrelmorExceptPattern", function_type, utility_code=check, args=[pattern],
                is_temp=True) for pattern in node.pattern]
        return node

    Nodes.ExceptClauseNode.analyse_expressions = analyse_expressions


_SUPER_PROTO = """
/* The module's own `super` when a global of that name is not the builtin
   (a new reference), else NULL (with an error set if the look-up failed). */
static PyObject *__Pyx_BrelmorShadowedSuper(PyObject *globals) {
    static PyObject *name = NULL;
    PyObject *found = NULL;
    if (!name && !(name = PyUnicode_InternFromString("super")))
        return NULL;
    if (PyDict_GetItemRef(globals, name, &found) < 0)
        return NULL;
    if (found == (PyObject *)&PySuper_Type)
        Py_CLEAR(found);
    return found;
}

/* super(FIRST, SECOND) through the module's own super if it has one, which
   gets them only if they were `written` (super() in a method passes the
   class and the instance for the builtin alone). */
static PyObject *__Pyx_BrelmorCallSuper(PyObject *globals, PyObject *first, PyObject *second, int written) {
    PyObject *shadow = __Pyx_BrelmorShadowedSuper(globals), *result;
    PyObject *args[3] = {NULL, first, second};
    if (!shadow && PyErr_Occurred())
        return NULL;
    result = PyObject_Vectorcall(shadow ? shadow : (PyObject *)&PySuper_Type, args + 1,
                                 (!shadow || written ? 2 : 0) | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_XDECREF(shadow);
    return result;
}
#define __Pyx_BrelmorSuper(globals, type, obj) __Pyx_BrelmorCallSuper(globals, type, obj, 0)
#define __Pyx_BrelmorSuper2(globals, first, second) __Pyx_BrelmorCallSuper(globals, first, second, 1)

/* super(...) with another number of arguments (one), as written, through
   the module's own super if it has one. */
static PyObject *__Pyx_BrelmorSuperWith(PyObject *globals, PyObject *args) {
    PyObject *shadow = __Pyx_BrelmorShadowedSuper(globals), *result;
    if (!shadow && PyErr_Occurred())
        return NULL;
    result = PyObject_Call(shadow ? shadow : (PyObject *)&PySuper_Type, args, NULL);
    Py_XDECREF(shadow);
    return result;
}
"""


def super_is_looked_up_when_called() -> None:
    """``super`` is a global name looked up when called: a module global of
    that name set at run time (``unittest.mock.patch("module.super")``) is
    called instead of the builtin, with the arguments as written (none for
    ``super()``); the builtin still gets the class and the instance."""
    from Cython.Compiler import ExprNodes, PyrexTypes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.ParseTreeTransforms import TransformBuiltinMethods

    helpers = UtilityCode(proto=_SUPER_PROTO, name="BrelmorSuper")
    obj = PyrexTypes.py_object_type
    # (globals, type, obj): super() and super(type, obj)
    zero_arguments = PyrexTypes.CFuncType(obj, [PyrexTypes.CFuncTypeArg(name, obj, None)
                                                for name in ("globals", "type", "obj")])
    with_arguments = PyrexTypes.CFuncType(obj, [PyrexTypes.CFuncTypeArg(name, obj, None)
                                                for name in ("globals", "args")])
    inject = TransformBuiltinMethods._inject_super

    def _inject_super(self, node, func_name):
        written = list(node.args)
        node = inject(self, node, func_name)
        # No entry yet: nothing in the module binds the name, so it is the
        # builtin (declared when first used).
        env = self.current_env()
        entry = env.lookup(func_name)
        if not isinstance(node, ExprNodes.SimpleCallNode) or entry and not (
                entry.is_builtin or entry.scope is env.builtin_scope()):
            return node
        globals_node = ExprNodes.GlobalsExprNode(node.pos)
        if not written and len(node.args) == 2 and isinstance(node.args[0], ExprNodes.ClassCellNode):
            return ExprNodes.PythonCapiCallNode(node.pos, "__Pyx_BrelmorSuper", zero_arguments,
                                                utility_code=helpers, args=[globals_node, *node.args])
        if len(written) == 2 and not any(arg.is_starred for arg in written):
            return ExprNodes.PythonCapiCallNode(node.pos, "__Pyx_BrelmorSuper2", zero_arguments,
                                                utility_code=helpers, args=[globals_node, *written])
        if written and not any(arg.is_starred for arg in written):
            return ExprNodes.PythonCapiCallNode(node.pos, "__Pyx_BrelmorSuperWith", with_arguments,
                                                utility_code=helpers,
                                                args=[globals_node, ExprNodes.TupleNode(node.pos, args=written)])
        return node

    TransformBuiltinMethods._inject_super = _inject_super


def classmethod_is_the_builtin() -> None:
    """In a class body Cython takes ``classmethod`` for its own helper,
    which unwraps a bound method to its function: ``classmethod(A().f)``
    then calls ``f`` without its instance.  In a Python class the name is
    looked up as any other (the builtin, unless the module has its own)."""
    from Cython.Compiler import Symtab

    lookup = Symtab.PyClassScope.lookup

    def lookup_classmethod_as_a_name(self, name):
        if name == "classmethod":
            return Symtab.Scope.lookup(self, name)
        return lookup(self, name)

    Symtab.PyClassScope.lookup = lookup_classmethod_as_a_name


def dead_branches_keep_their_names() -> None:
    """A name that a function binds only in a branch that never runs
    (``if False: x = 0``) is still one of its locals: reading it raises
    ``UnboundLocalError``, not ``NameError``.  Cython drops a branch whose
    condition is constant before it declares the function's names; a branch
    that binds a name (or declares one ``global``) is kept, as dead C code
    the C compiler removes."""
    from Cython.Compiler import ExprNodes, Nodes, Optimize

    binding = tuple(getattr(Nodes, name) for name in (
        "SingleAssignmentNode", "CascadedAssignmentNode", "InPlaceAssignmentNode", "ForInStatNode",
        "FuncDefNode", "ClassDefNode", "DelStatNode", "GlobalNode", "NonlocalNode", "WithStatNode",
        "ExceptClauseNode", "FromImportStatNode") if hasattr(Nodes, name)) + (ExprNodes.AssignmentExpressionNode,)

    def binds(node) -> bool:
        return any(isinstance(inner, binding) for inner in tree_nodes(node))

    fold = Optimize.ConstantFolding.visit_IfStatNode

    def visit_IfStatNode(self, node):
        kept = [clause for clause in node.if_clauses
                if clause.condition.has_constant_result() and not clause.condition.constant_result
                and binds(clause.body)]
        result = fold(self, node)
        if not kept:
            return result
        # The dead clauses first: they run never, and what ran stays as it was.
        return Nodes.IfStatNode(node.pos, if_clauses=kept, else_clause=result)

    Optimize.ConstantFolding.visit_IfStatNode = visit_IfStatNode


def class_bodies_read_free_variables() -> None:
    """A class body in a function reads the function's variables as free
    variables: one not yet bound raises the interpreter's ``NameError``
    ("cannot access free variable ..."), also for the class's own name,
    which is bound only once the class is made (``class T: y = T`` in a
    function).  Cython's flow analysis counts that name as bound before the
    body runs and would read a null variable; a transform after it marks
    such reads as possibly unbound and names them free variables."""
    import copy

    from Cython.Compiler import Code, ExprNodes, Visitor
    from Cython.Compiler.FlowControl import ControlFlowAnalysis

    class FreeVariablesOfClassBodies(Visitor.CythonTransform):
        def __call__(self, root):
            self.functions = 0
            self.classes = []  # (entry of the class's own name, class scope) of the bodies being read
            return super().__call__(root)

        def visit_FuncDefNode(self, node):
            classes, self.classes = self.classes, []
            self.functions += 1
            self.visitchildren(node)
            self.functions -= 1
            self.classes = classes
            return node

        visit_LambdaNode = visit_FuncDefNode

        def visit_PyClassDefNode(self, node):
            self.visitchildren(node, exclude=("body",))
            if not self.functions:
                self.visitchildren(node, attrs=("body",))
                return node
            own = node.scope.outer_scope.lookup(node.target.name) if node.scope.outer_scope else None
            self.classes.append((own, node.scope))
            self.visitchildren(node, attrs=("body",))
            self.classes.pop()
            return node

        def visit_NameNode(self, node):
            if not self.classes or getattr(node, "is_target", False):
                return node
            # Names get their entries later; the class scope finds the same.
            scope = self.classes[-1][1]
            entry = scope.lookup(node.name)
            if entry is not None and entry.scope is not scope and entry.type.is_pyobject \
                    and (entry.is_local or entry.in_closure or entry.from_closure):
                node.brelmor_free_in_class = True
                if any(entry is own for own, _ in self.classes):
                    node.cf_maybe_null = True
            return node

    reading = []
    generate_result_code = ExprNodes.NameNode.generate_result_code
    put_error_if_unbound = Code.CCodeWriter.put_error_if_unbound

    def generate_name_result_code(self, code):
        reading.append(getattr(self, "brelmor_free_in_class", False))
        try:
            return generate_result_code(self, code)
        finally:
            reading.pop()

    def put_error_if_unbound_as_free(self, pos, entry, in_nogil_context=False, unbound_check_code=None):
        if reading and reading[-1] and not entry.from_closure:
            entry = copy.copy(entry)
            entry.from_closure = True
        return put_error_if_unbound(self, pos, entry, in_nogil_context, unbound_check_code)

    add_stage(ControlFlowAnalysis, FreeVariablesOfClassBodies)
    ExprNodes.NameNode.generate_result_code = generate_name_result_code
    Code.CCodeWriter.put_error_if_unbound = put_error_if_unbound_as_free


# What a compiled function's code object runs if something runs it: the
# interpreter's instructions for ``raise TypeError(MESSAGE)``, with TypeError
# and MESSAGE its first two constants.
_CANNOT_RUN = "the code object of a compiled function cannot be run"


def _raising_instructions() -> bytes:
    import opcode

    def instruction(name: str, argument: int = 0) -> bytes:
        return bytes([opcode.opmap[name], argument]) + bytes(2 * opcode._inline_cache_entries.get(name, 0))

    return b"".join([instruction("RESUME"), instruction("LOAD_CONST", 0), instruction("PUSH_NULL"),
                     instruction("LOAD_CONST", 1), instruction("CALL", 1), instruction("RAISE_VARARGS", 1)])


def code_objects_cannot_run() -> None:
    """A compiled function's ``__code__`` carries only its names and line
    table: Cython filled its instructions with zeros, the interpreter's
    inline-cache filler, and ``exec(f.__code__)`` or a function made from it
    aborted the whole process ("Executing a cache").  The instructions
    raise a TypeError saying why instead; the line table is as before."""
    from Cython.Compiler.Code import UtilityCode

    code = _raising_instructions()
    utility = UtilityCode.load_cached("NewCodeObj", "ModuleSetupCode.c")
    replacements = [
        ("    PyObject *code_obj = NULL, *varnames_tuple_dedup = NULL, *code_bytes = NULL;\n",
         "    PyObject *code_obj = NULL, *varnames_tuple_dedup = NULL, *code_bytes = NULL, *consts = NULL;\n"
         "    static const unsigned char raising[] = {%s};\n" % ", ".join(map(str, code))),
        ("        Py_ssize_t code_len = (line_table_length * 2 + 4) & ~3LL;\n",
         "        Py_ssize_t code_len = (line_table_length * 2 + 4) & ~3LL;\n"
         "        if (code_len < (Py_ssize_t) sizeof(raising)) code_len = (Py_ssize_t) sizeof(raising);\n"),
        ("        memset(c_code_bytes, 0, (size_t) code_len);\n",
         "        memset(c_code_bytes, 0, (size_t) code_len);\n"
         "        memcpy(c_code_bytes, raising, sizeof(raising));\n"),
        ("    code_obj = (PyObject*) __Pyx__PyCode_New(\n",
         "    if (!code_bytes && !(code_bytes = PyBytes_FromStringAndSize((const char *) raising, sizeof(raising)))) goto done;\n"
         "    if (!(consts = Py_BuildValue(\"(Os)\", PyExc_TypeError, \"%s\"))) goto done;\n"
         "    code_obj = (PyObject*) __Pyx__PyCode_New(\n" % _CANNOT_RUN),
        ("        (int) descr.nlocals,\n        0,\n", "        (int) descr.nlocals,\n        3,\n"),
        ("        code_bytes ? code_bytes : EMPTY(bytes),\n        EMPTY(tuple),\n",
         "        code_bytes,\n        consts,\n"),
        ("    Py_XDECREF(code_bytes);\n", "    Py_XDECREF(code_bytes);\n    Py_XDECREF(consts);\n"),
    ]
    impl = utility.impl
    for old, new in replacements:
        if impl.count(old) != 1:
            raise RuntimeError("Cython's code objects are not made as this build expects")
        impl = impl.replace(old, new)
    utility.impl = impl


_UNPACKING_ERRORS = r"""
static void __Pyx_BrelmorNotEnoughValues(Py_ssize_t got, Py_ssize_t expected, int at_least) {
    PyErr_Format(PyExc_ValueError, at_least ? "not enough values to unpack (expected at least %zd, got %zd)"
                                            : "not enough values to unpack (expected %zd, got %zd)", expected, got);
}
static void __Pyx_BrelmorTooManyValues(Py_ssize_t expected, Py_ssize_t got) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", expected, got);
}
/* What PyObject_GetIter or PySequence_List gave OBJ for unpacking: an
   object that cannot be iterated at all is named as the interpreter names it. */
static PyObject *__Pyx_BrelmorUnpackable(PyObject *result, PyObject *obj) {
    if (result == NULL && PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == NULL
            && !PySequence_Check(obj)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
    }
    return result;
}
"""


# ``target = PyObject_GetIter(value);`` and the list a starred target takes
_MAKE_ITERATOR = r"= (PyObject_GetIter|PySequence_List|__Pyx_PySequence_ListKeepNew)\(([\w>.-]+)\);"
_UNPACKABLE = r"= __Pyx_BrelmorUnpackable(\1(\2), \2);"


class _RewrittenLines:
    """A code writer whose ``putln``/``put`` text goes through ``rewrite``
    first; everything else is the writer's own."""

    def __init__(self, code, rewrite) -> None:
        self._code, self._rewrite = code, rewrite

    def __getattr__(self, name):
        return getattr(self._code, name)

    def __setattr__(self, name, value):
        if name in ("_code", "_rewrite"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._code, name, value)

    def putln(self, text="", *args, **kwargs):
        return self._code.putln(self._rewrite(text), *args, **kwargs)

    def put(self, text, *args, **kwargs):
        return self._code.put(self._rewrite(text), *args, **kwargs)


def unpacking_errors_as_the_interpreter_says() -> None:
    """``a, b, c = value`` fails with the interpreter's messages: "not
    enough values to unpack (expected 3, got 1)" ("expected at least" with
    a starred target), "too many values to unpack (expected 2, got 3)" for
    a list or tuple, "cannot unpack non-iterable int object".  Cython said
    "need more than 1 value to unpack", left out the count it got, and let
    the iteration's own "'int' object is not iterable" through."""
    import re

    from Cython.Compiler import ExprNodes
    from Cython.Compiler.Code import UtilityCode

    errors = UtilityCode(proto=_UNPACKING_ERRORS, name="BrelmorUnpackingErrors")
    Node = ExprNodes.SequenceNode
    special, generic, starred = (Node.generate_special_parallel_unpacking_code,
                                 Node.generate_generic_parallel_unpacking_code, Node.generate_starred_assignment_code)

    def fixed(node) -> int:
        return len([arg for arg in node.args if not arg.is_starred])

    def at_least(node) -> int:
        return int(any(arg.is_starred for arg in node.args))

    def rewriting(code, replacements):
        code.globalstate.use_utility_code(errors)

        def rewrite(text):
            for pattern, replacement in replacements:
                text = re.sub(pattern, replacement, text)
            return text
        return _RewrittenLines(code, rewrite)

    def generate_special_parallel_unpacking_code(self, code, rhs, use_loop):
        count = len(self.args)
        return special(self, rewriting(code, [
            (r"__Pyx_RaiseTooManyValuesError\(\d+\)", f"__Pyx_BrelmorTooManyValues({count}, size)"),
            (r"__Pyx_RaiseNeedMoreValuesError\(size\)", f"__Pyx_BrelmorNotEnoughValues(size, {count}, 0)"),
        ]), rhs, use_loop)

    def generate_generic_parallel_unpacking_code(self, code, rhs, unpacked_items, use_loop, terminate=True):
        expected = fixed(self) if at_least(self) else len(unpacked_items)
        return generic(self, rewriting(code, [
            (_MAKE_ITERATOR, _UNPACKABLE),
            (r"__Pyx_RaiseNeedMoreValuesError\(index\)",
             f"__Pyx_BrelmorNotEnoughValues(index, {expected}, {at_least(self)})"),
        ]), rhs, unpacked_items, use_loop, terminate)

    def generate_starred_assignment_code(self, rhs, code):
        return starred(self, rhs, rewriting(code, [
            (_MAKE_ITERATOR, _UNPACKABLE),
            (r"__Pyx_RaiseNeedMoreValuesError\((\d+\+[^)]+)\)", rf"__Pyx_BrelmorNotEnoughValues(\1, {fixed(self)}, 1)"),
        ]))

    Node.generate_special_parallel_unpacking_code = generate_special_parallel_unpacking_code
    Node.generate_generic_parallel_unpacking_code = generate_generic_parallel_unpacking_code
    Node.generate_starred_assignment_code = generate_starred_assignment_code


_ARGUMENT_ERRORS = r"""
#include <string.h>
/* How many of the keyword-only parameters KEYWORD_ONLY (names separated by
   ',') the call's keywords KWDS (a tuple of names or a dict) pass. */
static Py_ssize_t __Pyx_BrelmorKeywordOnlyGiven(PyObject *kwds, const char *keyword_only) {
    Py_ssize_t given = 0;
    const char *name = keyword_only;
    while (kwds != NULL && *name) {
        const char *end = strchr(name, ',');
        PyObject *key;
        int found;
        if (end == NULL) end = name + strlen(name);
        key = PyUnicode_FromStringAndSize(name, end - name);
        if (key == NULL) return -1;
        found = PyDict_Check(kwds) ? PyDict_Contains(kwds, key) : PySequence_Contains(kwds, key);
        Py_DECREF(key);
        if (found < 0) return -1;
        given += found;
        name = *end ? end + 1 : end;
    }
    return given;
}

/* Raises the interpreter's "f() missing 2 required positional arguments:
   'a' and 'b'" for the names in MISSING (quoted strings); KIND is
   "positional" or "keyword-only".  Takes the reference to MISSING. */
static void __Pyx_BrelmorMissing(const char *qualname, const char *kind, PyObject *missing) {
    Py_ssize_t count = PyList_GET_SIZE(missing);
    PyObject *listed = NULL;
    if (count == 1) {
        listed = Py_NewRef(PyList_GET_ITEM(missing, 0));
    } else if (count > 1) {
        /* 'a' and 'b'; 'a', 'b', and 'c' */
        PyObject *separator = PyUnicode_FromString(", ");
        PyObject *head = PyList_GetSlice(missing, 0, count - 1);
        PyObject *joined = separator && head ? PyUnicode_Join(separator, head) : NULL;
        if (joined) listed = PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", joined,
                                                  PyList_GET_ITEM(missing, count - 1));
        Py_XDECREF(separator);
        Py_XDECREF(head);
        Py_XDECREF(joined);
    } else {
        listed = PyUnicode_FromString("");
    }
    if (listed != NULL)
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %U", qualname, count, kind,
                     count == 1 ? "" : "s", listed);
    Py_XDECREF(listed);
    Py_DECREF(missing);
}

/* Appends NAME quoted ('name') to LIST; -1 on error. */
static int __Pyx_BrelmorAppendQuoted(PyObject *list, PyObject *name) {
    PyObject *quoted = PyUnicode_FromFormat("'%U'", name);
    int done = quoted != NULL ? PyList_Append(list, quoted) : -1;
    Py_XDECREF(quoted);
    return done;
}

/* The parameters of NAMES (separated by ',') from FIRST up to END whose
   entry of VALUES is empty (VALUES NULL: all of them) are missing. */
static void __Pyx_BrelmorNamesMissing(const char *qualname, const char *kind, const char *names, Py_ssize_t first,
                                      Py_ssize_t end, PyObject *const *values) {
    PyObject *missing = PyList_New(0);
    const char *name = names;
    Py_ssize_t index;
    if (missing == NULL) return;
    for (index = 0; *name && index < end; index++) {
        const char *stop = strchr(name, ',');
        if (stop == NULL) stop = name + strlen(name);
        if (index >= first && (values == NULL || values[index] == NULL)) {
            PyObject *text = PyUnicode_FromStringAndSize(name, stop - name);
            int done = text != NULL ? __Pyx_BrelmorAppendQuoted(missing, text) : -1;
            Py_XDECREF(text);
            if (done < 0) {
                Py_DECREF(missing);
                return;
            }
        }
        name = *stop ? stop + 1 : stop;
    }
    __Pyx_BrelmorMissing(qualname, kind, missing);
}

/* The interpreter's TypeError for a call with too many positional
   arguments, or with required ones missing: those of POSITIONAL (the
   parameters' names separated by ',') from FOUND up to MIN whose entry of
   VALUES is empty (VALUES NULL: all of them). */
static void __Pyx_BrelmorArgumentsInvalid(const char *qualname, Py_ssize_t min, Py_ssize_t max, Py_ssize_t found,
                                          PyObject *const *values, const char *positional, PyObject *kwds,
                                          const char *keyword_only) {
    if (found > max) {
        char counts[64], keywords[96] = "";
        Py_ssize_t keyword_only_given = __Pyx_BrelmorKeywordOnlyGiven(kwds, keyword_only);
        if (keyword_only_given < 0) return;
        if (min < max) PyOS_snprintf(counts, sizeof counts, "from %zd to %zd", min, max);
        else PyOS_snprintf(counts, sizeof counts, "%zd", max);
        if (keyword_only_given)
            PyOS_snprintf(keywords, sizeof keywords, " positional argument%s (and %zd keyword-only argument%s)",
                          found != 1 ? "s" : "", keyword_only_given, keyword_only_given != 1 ? "s" : "");
        PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", qualname, counts,
                     min < max || max != 1 ? "s" : "", found, keywords,
                     found == 1 && !keyword_only_given ? "was" : "were");
        return;
    }
    __Pyx_BrelmorNamesMissing(qualname, "positional", positional, found, min, values);
}

/* The required keyword-only parameters missing from a call: those from
   FIRST up to END whose entry of VALUES is empty (NAMES: the parameters'
   names, OFFSET entries before VALUES' first). */
static void __Pyx_BrelmorKeywordsRequired(const char *qualname, PyObject *const *values, PyObject **const *names,
                                          Py_ssize_t offset, Py_ssize_t first, Py_ssize_t end) {
    PyObject *missing = PyList_New(0);
    Py_ssize_t index;
    if (missing == NULL) return;
    for (index = first; index < end; index++) {
        if (values[index] == NULL && __Pyx_BrelmorAppendQuoted(missing, *names[index - offset]) < 0) {
            Py_DECREF(missing);
            return;
        }
    }
    __Pyx_BrelmorMissing(qualname, "keyword-only", missing);
}
"""

_ARGUMENT_MESSAGES = [
    ("RaiseKeywordRequired", '"%s() needs keyword-only argument %U"',
     '"%s() missing 1 required keyword-only argument: \'%U\'"'),
    ("RaiseDoubleKeywords", '"%s() got multiple values for keyword argument \'%U\'"',
     '"%s() got multiple values for argument \'%U\'"'),
]


def _c_text(text: str) -> str:
    return '"' + "".join(chr(b) if 32 <= b < 127 and b not in b'"\\?' else f"\\{b:03o}" for b in text.encode()) + '"'


def argument_errors_as_the_interpreter_says() -> None:
    """A call with the wrong arguments fails with the interpreter's words
    and the function's qualified name: "C.m() takes 2 positional arguments
    but 3 were given", "f() missing 2 required positional arguments: 'a'
    and 'b'", "h() missing 1 required keyword-only argument: 'k'", "g() got
    multiple values for argument 'a'".  Cython said "m() takes exactly 2
    positional arguments (3 given)" and the like."""
    import re

    from Cython.Compiler import Naming, Nodes
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.StringEncoding import EncodedString

    for name, old, new in _ARGUMENT_MESSAGES:
        utility = UtilityCode.load_cached(name, "FunctionArguments.c")
        if old not in utility.impl:
            raise RuntimeError(f"Cython's {name} is not the one this build adjusts")
        utility.impl = utility.impl.replace(old, new)
    errors = UtilityCode(proto=_ARGUMENT_ERRORS, name="BrelmorArgumentErrors")
    invalid = re.compile(r"__Pyx_RaiseArgtupleInvalid\(([^,]+), \d+, (\d+), (\d+), ([\w]+)\)")
    keywords_required = re.compile(r"__Pyx_RaiseKeywordRequired\(([^,]+), \*\(([\w]+)\[i - (\d+)\]\)\)")
    # (no keywords passed: every required keyword-only parameter is missing)
    keywords_none = re.compile(r"__Pyx_RaiseKeywordRequired\(([^,*]+), [^*()]+\)")
    Wrapper = Nodes.DefNodeWrapper
    parse = Wrapper.generate_argument_parsing_code

    def generate_argument_parsing_code(self, env, code, decl_code):
        qualname = getattr(self.target, "qualname", None)
        if not qualname:
            return parse(self, env, code, decl_code)
        positional = _c_text(",".join(str(arg.name) for arg in self.args if not arg.kw_only))
        keyword_only = _c_text(",".join(str(arg.name) for arg in self.args if arg.kw_only))
        required_keyword_only = _c_text(",".join(str(arg.name) for arg in self.args
                                                 if arg.kw_only and not arg.default))

        # The required keyword-only parameters come first among the keyword-only ones.
        required_end = len([arg for arg in self.args if not arg.kw_only]) + self.num_required_kw_args

        def rewrite(text):
            if "__Pyx_RaiseArgtupleInvalid(" not in text and "__Pyx_RaiseKeywordRequired(" not in text:
                return text
            code.globalstate.use_utility_code(errors)
            text = invalid.sub(lambda m: f"__Pyx_BrelmorArgumentsInvalid({m[1]}, {m[2]}, {m[3]}, {m[4]}, "
                                         f"{'values' if int(m[2]) else 'NULL'}, {positional}, "
                                         f"{Naming.kwds_cname}, {keyword_only})", text)
            text = keywords_required.sub(lambda m: f"__Pyx_BrelmorKeywordsRequired({m[1]}, values, {m[2]}, {m[3]}, "
                                                   f"i, {required_end})", text)
            return keywords_none.sub(lambda m: f'__Pyx_BrelmorNamesMissing({m[1]}, "keyword-only", '
                                               f'{required_keyword_only}, 0, PY_SSIZE_T_MAX, NULL)', text)

        # The messages name the function by its qualified name.
        name, self.name = self.name, EncodedString(qualname)
        try:
            return parse(self, env, _RewrittenLines(code, rewrite), decl_code)
        finally:
            self.name = name

    Wrapper.generate_argument_parsing_code = generate_argument_parsing_code



def match_cases_start_from_the_subject() -> None:
    """Each case of a ``match`` is tried only when the cases before it did
    not match: where it starts, no variable a case before it binds is bound.
    Cython turns a run of simple value cases (``case "x":``) into an ``if``,
    and its flow analysis started such a run where the general case before
    it ended: a name bound only in the cases (``case ["x"]: y = 0`` /
    ``case "x": y = 1``) counted as bound there, and the generated code
    released its unset value (a crash when the subject is a ``str``).  Only
    the simple cases before the first general one become an ``if``; the
    later ones are tried as general cases, which start where they should."""
    from Cython.Compiler.MatchCaseNodes import MatchNode

    refactor = MatchNode.refactor_cases

    def refactor_cases(self):
        general = False
        for case in self.cases:
            if case is None:
                continue
            if general:
                case.is_simple_value_comparison = _never
            elif not case.is_simple_value_comparison():
                general = True
        return refactor(self)

    MatchNode.refactor_cases = refactor_cases


def _never() -> bool:
    return False


def float_calls_with_keywords_are_objects() -> None:
    """``float(...)`` gives a C double that Cython makes from the call's one
    positional argument.  A call with keywords or unpacked arguments
    (``float(x=2)``, ``float(*args)``, ``float(1, 2)``) is a general call, which Cython left
    typed as a C double and assigned its object to (the C compiler refused
    the module); it is typed as the float object it returns, and the
    interpreter's TypeError or value comes from the call itself."""
    from Cython.Compiler import Builtin, ExprNodes, Optimize, PyrexTypes

    coerce = ExprNodes.CallNode.coerce_to_result_type

    def coerce_to_result_type(self, env, function, func_type=None):
        node = coerce(self, env, function, func_type)
        arguments = getattr(getattr(node, "arg_tuple", None), "args", None)
        if node.type is PyrexTypes.c_double_type and (
                not isinstance(node, ExprNodes.SimpleCallNode) or arguments is None or len(arguments) > 1):
            node.type = Builtin.float_type
            node.result_ctype = PyrexTypes.py_object_type
        return node

    ExprNodes.CallNode.coerce_to_result_type = coerce_to_result_type

    # float() with two or more positional arguments: the interpreter's
    # TypeError at run time, not a compile error.
    early, late = Optimize.EarlyReplaceBuiltinCalls, Optimize.OptimizeBuiltinCalls
    early_float, late_float = early._handle_simple_function_float, late._handle_simple_function_float

    def early_handle_float(self, node, pos_args):
        return node if len(pos_args) > 1 else early_float(self, node, pos_args)

    def late_handle_float(self, node, function, pos_args):
        return node if len(pos_args) > 1 else late_float(self, node, function, pos_args)

    early._handle_simple_function_float = early_handle_float
    late._handle_simple_function_float = late_handle_float


def isinstance_failures_are_raised() -> None:
    """``isinstance(x, A | B)`` and the like call ``PyObject_IsInstance``,
    which fails for a second argument it cannot check
    (``list[int] | int``).  Cython's call of it for a second argument that
    is not a known type took the failure for a true result and left the
    TypeError pending (raised later by whatever ran next, as a
    SystemError); the call is checked for failure."""
    from Cython.Compiler import ExprNodes, Optimize, PyrexTypes

    checked = PyrexTypes.CFuncType(PyrexTypes.c_bint_type, [
        PyrexTypes.CFuncTypeArg("arg", PyrexTypes.py_object_type, None),
        PyrexTypes.CFuncTypeArg("types", PyrexTypes.py_object_type, None)], exception_value=-1)
    handle = Optimize.OptimizeBuiltinCalls._handle_simple_function_isinstance

    def _handle_simple_function_isinstance(self, node, function, pos_args):
        result = handle(self, node, function, pos_args)
        if result is not node:
            for inner in tree_nodes(result):
                if isinstance(inner, ExprNodes.PythonCapiCallNode) \
                        and getattr(inner.function, "cname", None) == "PyObject_IsInstance":
                    inner.function.type = checked
        return result

    Optimize.OptimizeBuiltinCalls._handle_simple_function_isinstance = _handle_simple_function_isinstance


def except_star_takes_the_first_two_of_split() -> None:
    """``except*`` splits an exception group through its ``split()`` and
    uses the first two items of the tuple it returns, as the interpreter
    does; Cython refused a tuple longer than two ("must return a
    2-tuple")."""
    from Cython.Compiler.Code import UtilityCode

    utility = UtilityCode.load_cached("ExceptStar", "Exceptions.c")
    old = "if (unlikely(pair_size != 2)) {"
    if old not in utility.impl:
        raise RuntimeError("Cython's except* is not the one this build adjusts")
    utility.impl = utility.impl.replace(old, "if (unlikely(pair_size < 2)) {")
