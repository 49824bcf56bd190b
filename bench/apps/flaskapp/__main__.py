import sys

from flaskapp.cli import main

sys.exit(main())
