import sys

from brelmor.cli import main

sys.exit(main())
