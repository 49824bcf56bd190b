"""What the build changes in what Cython generates, so that a compiled
module behaves as the interpreter runs it.

``compat`` is the driver the build runs as ``python -m brelmor.adjust.compat``;
it applies the others, each of which adjusts one thing:

- ``semantics``, ``names_and_iteration``, ``messages``: the language's rules
  and the interpreter's messages where Cython differs;
- ``lookups``, ``calls``: attribute, global and method look-ups and calls at
  the interpreter's speed;
- ``class_attributes``, ``class_annotations``: what the interpreter's
  compiler writes into class bodies;
- ``tracebacks`` (with ``tracebacks.c``): traceback entries as the
  interpreter makes them;
- ``fallback``: the units kept as the interpreter's bytecode;
- ``stages``: the transforms added to Cython's pipeline and the tree walk
  they share.
"""
