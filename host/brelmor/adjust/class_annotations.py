"""Class annotations as the interpreter makes them: evaluated when asked for.

Under the interpreter a class body with annotations (``x: int``) defines an
``__annotate__`` function that evaluates them on demand, looking names up in
the class's namespace first, then in the enclosing functions, the module and
the builtins; ``annotationlib`` (and so ``dataclasses``, ``typing``) calls it
for values, for forward references or for source strings.  The compiler on
its own gives such a class a dictionary of source strings.

Here each class body with annotations is given what the interpreter's would
have: the interpreter compiles a class with the same annotations (at the
build, so the program carries its marshalled code), and the class body makes
from it the function ``__annotate__`` with a class-dictionary cell that the
class's creation fills.  Inside a function, the annotations can also name
the function's variables, which compiled code keeps out of the interpreter's
sight: each name gets a ``lambda`` that reads it where the class is defined,
when the annotations are evaluated (``_brelmor_runtime.class_annotations``).

Modules that use ``from __future__ import annotations`` keep strings, as the
interpreter does.
"""

from __future__ import annotations

import ast
import marshal

from .fallback import RUNTIME_MODULE
from .stages import add_stage, tree_nodes


def annotate_code(class_name: str, first_line: int, annotations: list, filename: str):
    """The marshalled code object of the interpreter's ``__annotate__`` for a
    class named ``class_name`` at ``first_line`` with ``annotations``
    (``(name, source, line)`` in order), or None when the interpreter does
    not compile them as they stand."""
    lines = [""] * (first_line - 1) + [f"class {class_name}:"]
    for name, source, line in annotations:
        lines.extend([""] * (line - len(lines) - 1))
        lines.append(f"    {name}: {source}")
    try:
        code = compile("\n".join(lines) + "\n", filename, "exec", dont_inherit=True)
    except (SyntaxError, ValueError):
        return None
    for body in code.co_consts:
        if hasattr(body, "co_consts") and body.co_name == class_name:
            for annotate in body.co_consts:
                if hasattr(annotate, "co_name") and annotate.co_name == "__annotate__":
                    return marshal.dumps(annotate)
    return None


def names_read(sources) -> list:
    """The names the annotation sources read, in order of first use."""
    names = {}
    for source in sources:
        try:
            tree = ast.parse(source, mode="eval")
        except SyntaxError:
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
                names.setdefault(node.id, None)
    return list(names)


def install() -> None:
    """Adds the transform to Cython's pipeline, after the parser's clean-up
    and before closures are found (the lambdas it adds are closures)."""
    from Cython.Compiler import ExprNodes, Future, Nodes, Visitor
    from Cython.Compiler.ParseTreeTransforms import NormalizeTree, PostParse
    from Cython.Compiler.TreeFragment import TreeFragment

    class AnnotateClasses(Visitor.CythonTransform):
        def __call__(self, root):
            self.names = []  # enclosing functions and classes, for __qualname__
            self.in_function = 0
            if Future.annotations in self.context.future_directives:
                return root
            return super().__call__(root)

        def visit_FuncDefNode(self, node):
            self.names.append(f"{getattr(node, 'name', '<lambda>')}.<locals>")
            self.in_function += 1
            self.visitchildren(node)
            self.in_function -= 1
            self.names.pop()
            return node

        visit_LambdaNode = visit_FuncDefNode  # named "<lambda>"

        def visit_PyClassDefNode(self, node):
            self.names.append(str(node.name))
            self.visitchildren(node)
            qualname = ".".join(self.names)
            self.names.pop()
            annotations = list(self._annotations(node.body))
            if not annotations:
                return node
            data = annotate_code(str(node.name), node.pos[1], annotations,
                                 node.pos[0].get_filenametable_entry())
            if data is None:
                return node
            if self.in_function:
                names = "{" + ", ".join(f"{name!r}: lambda: {name}"
                                        for name in names_read(source for _, source, _ in annotations)) + "}"
            else:
                names = "None"
            # The statement goes through the stages the class body has been
            # through (a lambda gets its function there).
            fragment = TreeFragment(
                f"__annotate_func__, __classdictcell__ = __import__({RUNTIME_MODULE!r}).class_annotations("
                f"{data!r}, {qualname + '.__annotate__'!r}, {names}, globals())\n",
                level="module", pipeline=[NormalizeTree(self.context), PostParse(self.context)])
            statements = fragment.substitute(pos=node.pos).stats
            node.body.stats[0:0] = statements
            node.brelmor_annotate = True
            return node

        def _annotations(self, body):
            """The annotated names the class body itself binds, as
            ``(name, source, line)``, first binding first."""
            scopes = (Nodes.FuncDefNode, Nodes.ClassDefNode, ExprNodes.LambdaNode, ExprNodes.ComprehensionNode,
                      ExprNodes.GeneratorExpressionNode)
            seen = set()
            for node in tree_nodes(body, stop=scopes):
                annotation = getattr(node, "annotation", None)
                if isinstance(node, ExprNodes.NameNode) and isinstance(annotation, ExprNodes.AnnotationNode) \
                        and node.name not in seen:
                    seen.add(node.name)
                    yield str(node.name), str(annotation.string.value), node.pos[1]

    analyse_annotations = ExprNodes.Py3ClassNode.analyse_annotations

    def analyse_annotations_unless_made(self, env):
        if not getattr(self.class_def_node, "brelmor_annotate", False):
            analyse_annotations(self, env)

    add_stage(PostParse, AnnotateClasses)
    ExprNodes.Py3ClassNode.analyse_annotations = analyse_annotations_unless_made
