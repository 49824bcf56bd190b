"""inventory: an example application for brelmor build, laid out as
applications usually are (a package with __main__.py, a data file, third-party
dependencies), with its licence check in a module of its own.

    brelmor build examples/inventory --public public.pem --standalone
    inventory.dist/inventory --licence licence.jwt

During development, the same source runs under the interpreter with
``brelmor run --public public.pem examples/inventory --licence licence.jwt``.
"""

__version__ = "1.0"
