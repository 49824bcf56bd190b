"""brelmorpro: ES256 licence tokens for programs built with brelmor.

The package's modules all live in one native library next to this file
(``main`` with the interpreter's extension suffix).  Importing the package
activates the host's loader, which maps every ``brelmorpro.<module>`` name and
the top-level ``_brm_shared`` runtime to that library.
"""

from brelmor.loader import install as _install

_install()
del _install
