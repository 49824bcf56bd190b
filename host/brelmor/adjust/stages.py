"""Transforms the build adds to the stages Cython runs on a module, and the
walk of a Cython tree they share."""

from __future__ import annotations


def add_stage(after: type, make) -> None:
    """Runs the transform ``make(context)`` right after the first stage of
    class ``after`` in every pipeline Cython makes for a module (not for a
    declaration file)."""
    from Cython.Compiler import Pipeline

    create_pipeline = Pipeline.create_pipeline

    def create_pipeline_with_stage(context, mode, exclude_classes=()):
        stages = create_pipeline(context, mode, exclude_classes)
        if mode == "pxd":
            return stages
        at = next(index for index, stage in enumerate(stages) if isinstance(stage, after))
        return stages[:at + 1] + [make(context)] + stages[at + 1:]

    Pipeline.create_pipeline = create_pipeline_with_stage


def tree_nodes(node, stop: tuple = ()):
    """``node`` and the nodes below it, depth first; below a node of a type
    in ``stop`` (a nested scope, say) nothing is visited."""
    from Cython.Compiler import Nodes

    yield node
    if isinstance(node, stop):
        return
    for attribute in node.child_attrs:
        child = getattr(node, attribute, None)
        for item in child if isinstance(child, list) else [child]:
            if isinstance(item, Nodes.Node):
                yield from tree_nodes(item, stop)
