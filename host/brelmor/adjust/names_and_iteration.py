"""Where Cython's generated code departs from the interpreter in how names
are found and mangled, how a class body reads its names, how a ``for``
loop advances its iterator and what ``yield from`` accepts; each function
adjusts one thing and is applied by ``brelmor.adjust.compat``."""

from __future__ import annotations

from .stages import add_stage, tree_nodes


def global_names_are_mangled() -> None:
    """``global __x`` in a method (or a class body) names the module's
    ``_C__x``, as every other use of ``__x`` in class ``C`` does, and so
    does ``_C__x`` itself in that scope.  Cython kept the name unmangled:
    the method wrote the global ``__x``."""
    from Cython.Compiler import Symtab

    def pull_in(declare):
        def declare_global(self, name, pos):
            if self.lookup_here(name):
                return declare(self, name, pos)
            mangled = self.mangle_class_private_name(name)
            entry = self.global_scope().lookup_target(mangled)
            # The mangled spelling (``_C__x``, an assignment expression's
            # target in a comprehension, say) is the same global.
            self.entries[name] = self.entries[mangled] = entry
        return declare_global

    for scope in (Symtab.LocalScope, Symtab.PyClassScope):
        if "declare_global" in vars(scope):
            scope.declare_global = pull_in(scope.declare_global)


def global_functions_have_their_own_qualname() -> None:
    """A function or class a nested function declares ``global`` and
    defines is the module's: its ``__qualname__`` is its name, not
    ``outer.<locals>.g``.  Cython kept the nesting for functions (classes
    were already right)."""
    from Cython.Compiler.ParseTreeTransforms import CalculateQualifiedNamesTransform as Transform

    def declared_global(self, function) -> bool:
        """Whether the scope around ``function`` declares its name global."""
        if getattr(function, "is_wrapper", False) or not getattr(function, "name", None) or not self.qualified_name:
            return False
        env = self.current_env()
        entry = None if env.is_module_scope else env.lookup_here(function.name)
        return entry is not None and entry.scope.is_module_scope

    def at_module_level(visit, function_of):
        def visit_node(self, node):
            if not declared_global(self, function_of(node)):
                return visit(self, node)
            nested, self.qualified_name = self.qualified_name, []
            try:
                return visit(self, node)
            finally:
                self.qualified_name = nested
        return visit_node

    Transform.visit_DefNode = at_module_level(Transform.visit_DefNode, lambda node: node)
    Transform.visit_PyCFunctionNode = at_module_level(Transform.visit_PyCFunctionNode, lambda node: node.def_node)


_YIELD_FROM_PROTO = """
static CYTHON_INLINE __Pyx_PySendResult __Pyx_BrelmorGenerator_Yield_From(__pyx_CoroutineObject *gen,
                                                                          PyObject *source, PyObject **retval);
"""
_YIELD_FROM = r"""
/* `yield from` in a generator that is not a coroutine refuses a coroutine,
   as the interpreter does (before anything of it runs). */
static CYTHON_INLINE __Pyx_PySendResult __Pyx_BrelmorGenerator_Yield_From(__pyx_CoroutineObject *gen,
                                                                          PyObject *source, PyObject **retval) {
    if (PyCoro_CheckExact(source)
#ifdef __Pyx_Coroutine_USED
        || __Pyx_Coroutine_Check(source)
#endif
    ) {
        PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
        *retval = NULL;
        return PYGEN_ERROR;
    }
    return __Pyx_Generator_Yield_From(gen, source, retval);
}
"""


def yield_from_refuses_coroutines() -> None:
    """``yield from coroutine`` in a plain generator raises the
    interpreter's TypeError; Cython ran the coroutine.  A generator function
    decorated with ``types.coroutine`` (or any decorator named
    ``coroutine``) may delegate to coroutines, as the interpreter's marked
    generators may."""
    from Cython.Compiler import ExprNodes, Nodes, Visitor
    from Cython.Compiler.Code import UtilityCode
    from Cython.Compiler.ParseTreeTransforms import PostParse

    generator_yield_from = UtilityCode.load_cached("GeneratorYieldFrom", "Coroutine.c")
    refusing = UtilityCode(proto=_YIELD_FROM_PROTO, impl=_YIELD_FROM, name="BrelmorGeneratorYieldFrom", requires=[generator_yield_from])
    original = ExprNodes.YieldFromExprNode.yield_from_func

    def marked_as_coroutine(function) -> bool:
        for decorator in getattr(function, "decorators", None) or ():
            expression = decorator.decorator
            name = getattr(expression, "attribute", None) or getattr(expression, "name", None)
            if name == "coroutine":
                return True
        return False

    class MarkCoroutineGenerators(Visitor.CythonTransform):
        """Marks the ``yield from`` of functions decorated as coroutines
        (the decorators are gone once the tree is analysed)."""

        def visit_DefNode(self, node):
            if marked_as_coroutine(node):
                for inner in tree_nodes(node.body, stop=(Nodes.FuncDefNode, Nodes.ClassDefNode)):
                    if isinstance(inner, ExprNodes.YieldFromExprNode):
                        inner.brelmor_may_delegate_to_coroutines = True
            self.visitchildren(node)
            return node

    def yield_from_func(self, code):
        if getattr(self, "brelmor_may_delegate_to_coroutines", False):
            return original(self, code)
        code.globalstate.use_utility_code(refusing)
        return "__Pyx_BrelmorGenerator_Yield_From"

    add_stage(PostParse, MarkCoroutineGenerators)
    ExprNodes.YieldFromExprNode.yield_from_func = yield_from_func


def iterators_are_advanced_through_their_type() -> None:
    """A ``for`` loop advances its iterator through the iterator's type as
    it is at each step: an iterator whose class loses ``__next__`` during
    the loop raises the interpreter's TypeError ("'It' object is not
    iterable").  Cython kept the function it found when the loop started."""
    from Cython.Compiler import ExprNodes

    from .semantics import _RewrittenLines

    generate = ExprNodes.IteratorNode.generate_iter_next_result_code

    def generate_iter_next_result_code(self, result_name, code):
        pointer, iterator = self.iter_func_ptr, self.py_result()
        if not pointer:
            return generate(self, result_name, code)
        old = f"{result_name} = {pointer}({iterator});"
        new = f"{result_name} = __Pyx_PyObject_GetIterNextFunc({iterator})({iterator});"
        return generate(self, result_name, _RewrittenLines(code, lambda text: new if text == old else text))

    ExprNodes.IteratorNode.generate_iter_next_result_code = generate_iter_next_result_code


_NAME_IN_CLASS_BODY = r"""
/* A name the class body does not bind, looked up in its namespace first (a
   name added through vars() or locals()): a new reference; NULL with no
   error when the namespace lacks it, NULL with an error if the look-up
   failed otherwise. */
static PyObject *__Pyx_BrelmorNameInClassBody(PyObject *namespace, PyObject *name) {
    PyObject *found = NULL;
    if (PyDict_CheckExact(namespace)) {
        if (PyDict_GetItemRef(namespace, name, &found) < 0) return NULL;
        return found;
    }
    found = PyObject_GetItem(namespace, name);
    if (found == NULL && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return found;
}
"""


def class_bodies_read_their_namespace() -> None:
    """A class body reads a name it does not bind from its namespace first,
    then from the module and the builtins, as the interpreter's class body
    does: a name added through ``vars()`` or ``locals()`` (or by the
    metaclass's ``__prepare__``) is found.  Cython read such names from the
    module only.  A name the body declares ``global`` is the module's."""
    import builtins

    from Cython.Compiler import ExprNodes
    from Cython.Compiler.Code import UtilityCode

    helper = UtilityCode(proto=_NAME_IN_CLASS_BODY, name="BrelmorNameInClassBody")
    Node = ExprNodes.NameNode
    analyse, generate = Node.analyse_types, Node.generate_result_code

    def written_name(entry) -> bool:
        """Whether ``entry`` is a global or builtin the program names (not
        one of the names Cython's own code uses)."""
        name = str(entry.name or "")
        if name.lower().startswith("__pyx"):
            return False
        return entry.is_pyglobal or entry.is_builtin and hasattr(builtins, name)

    def analyse_types(self, env):
        node = analyse(self, env)
        entry = node.entry
        in_class_body = node is self and entry is not None and getattr(env, "is_py_class_scope", False)
        if in_class_body and entry.is_cfunction and entry.as_variable is not None \
                and entry.as_variable.is_builtin and written_name(entry.as_variable):
            # A builtin Cython would call in C (len): the object, found as any name.
            entry = self.entry = entry.as_variable
            self.type = entry.type
        if in_class_body and not entry.is_pyclass_attr and written_name(entry) \
                and entry.type.is_pyobject and env.entries.get(self.name) is not entry:
            self.brelmor_class_scope = env
            self.is_literal = False
            self.is_temp = True
        return node

    def generate_result_code(self, code):
        scope = getattr(self, "brelmor_class_scope", None)
        if scope is None:
            return generate(self, code)
        code.globalstate.use_utility_code(helper)
        result = self.result()
        code.putln(f"{result} = __Pyx_BrelmorNameInClassBody({scope.namespace_cname}, "
                   f"{code.intern_identifier(self.entry.name)});")
        code.putln(f"if (!{result}) {{")
        code.putln(code.error_goto_if("PyErr_Occurred()", self.pos))
        if self.entry.is_builtin and self.entry.is_const:
            # (a builtin Cython looked up once, when the module started)
            code.putln(f"{result} = {self.calculate_result_code()};")
            code.put_incref(result, self.type)
        else:
            generate(self, code)
        code.putln("}")

    Node.analyse_types = analyse_types
    Node.generate_result_code = generate_result_code


def bool_subscripts_stay_bool() -> None:
    """``x[True]`` and ``x[False]`` pass the bool to ``__getitem__`` (and to
    ``__setitem__``, ``__delitem__``), as the interpreter does:
    ``Literal[False]`` is not ``Literal[0]``.  Cython took the constant for
    the C integer 1 or 0 and indexed with an int."""
    from Cython.Compiler import Builtin, ExprNodes

    analyse = ExprNodes.IndexNode.analyse_base_and_index_types

    def analyse_base_and_index_types(self, env, *args, **kwargs):
        index = self.index
        if isinstance(index, ExprNodes.BoolNode) and not index.type.is_pyobject and self.base.type.is_pyobject:
            self.index = ExprNodes.BoolNode(index.pos, value=index.value, type=Builtin.bool_type)
        return analyse(self, env, *args, **kwargs)

    ExprNodes.IndexNode.analyse_base_and_index_types = analyse_base_and_index_types
