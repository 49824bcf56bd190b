"""Two names the interpreter's compiler writes into every class body and
Cython's does not:

- ``__firstlineno__``: the first line of the class statement, its
  decorators included (``inspect`` finds a class's source by it);
- ``__static_attributes__``: the names the class's functions assign as
  ``self.NAME``, sorted.  The interpreter makes the class's shared key table
  from them: every instance keeps those attributes in its inline values
  whatever order it gets them in, and their loads and stores stay on the
  fast path.  Without them, an instance that sets its attributes in another
  order than the first instance did gets a dictionary of its own, larger
  and slower to read.

The values come from the module's text (``ast``); each class body gets the
two assignments where the interpreter's makes them, ``__firstlineno__``
first (the body may replace it) and ``__static_attributes__`` last."""

from __future__ import annotations

import ast

from .stages import add_stage

# Scopes that are units of their own under the interpreter's compiler (a
# list, set or dict comprehension runs inline in the scope around it).
_FUNCTION_UNITS = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.GeneratorExp)


def static_attributes(node: ast.ClassDef) -> tuple[str, ...]:
    """The ``__static_attributes__`` the interpreter gives the class
    statement ``node``: ``self.NAME`` stored (assigned, a loop, ``with`` or
    comprehension target) in a function, lambda or generator expression
    inside the class and not inside a class nested in it."""
    names = set()

    def visit(parent, in_function: bool) -> None:
        for child in ast.iter_child_nodes(parent):
            if isinstance(child, ast.ClassDef):
                # Its decorators, bases and keywords are evaluated here; its body is its own.
                for part in [*child.decorator_list, *child.bases, *child.keywords]:
                    visit_node(part, in_function)
                continue
            if isinstance(child, ast.AugAssign) or isinstance(child, ast.AnnAssign) and child.value is None:
                # ``self.x += 1`` and ``self.x: int`` load or only annotate the attribute.
                visit(child.target, in_function)
                for part in (child.value, child.annotation if isinstance(child, ast.AnnAssign) else None):
                    if part is not None:
                        visit_node(part, in_function)
                continue
            visit_node(child, in_function)

    def visit_node(node, in_function: bool) -> None:
        if in_function and isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Store) \
                and isinstance(node.value, ast.Name) and node.value.id == "self":
            names.add(node.attr)
        visit(node, in_function or isinstance(node, _FUNCTION_UNITS))

    visit(node, False)
    return tuple(sorted(names))


def first_line(node: ast.ClassDef) -> int:
    return min([node.lineno] + [decorator.lineno for decorator in node.decorator_list])


def install() -> None:
    """Adds the transform to Cython's pipeline after the parser's clean-up."""
    from Cython.Compiler.ParseTreeTransforms import NormalizeTree, PostParse
    from Cython.Compiler import Visitor
    from Cython.Compiler.TreeFragment import TreeFragment

    classes_of = {}

    def classes(descriptor) -> dict:
        """(line of ``class``, name) -> ClassDef of a module's text."""
        path = getattr(descriptor, "filename", None)
        if path not in classes_of:
            classes_of[path] = {}
            try:
                with open(path, encoding="utf-8") as file:
                    tree = ast.parse(file.read())
            except (OSError, SyntaxError, ValueError, TypeError):
                pass  # text ast does not read (C-type words): no values
            else:
                classes_of[path] = {(n.lineno, n.name): n for n in ast.walk(tree) if isinstance(n, ast.ClassDef)}
        return classes_of[path]

    class ClassAttributes(Visitor.CythonTransform):
        def visit_PyClassDefNode(self, node):
            self.visitchildren(node)
            statement = classes(node.pos[0]).get((node.pos[1], str(node.name)))
            if statement is None:
                return node

            def statements(text: str) -> list:
                fragment = TreeFragment(text, level="module",
                                        pipeline=[NormalizeTree(self.context), PostParse(self.context)])
                return fragment.substitute(pos=node.pos).stats

            node.body.stats[0:0] = statements(f"__firstlineno__ = {first_line(statement)}\n")
            node.body.stats.extend(statements(f"__static_attributes__ = {static_attributes(statement)!r}\n"))
            return node

    add_stage(PostParse, ClassAttributes)
