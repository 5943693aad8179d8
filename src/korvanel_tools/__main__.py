"""python -m korvanel_tools: the korvanel command."""

import sys

from korvanel_tools.command import main

if __name__ == "__main__":  # worker processes import this module too
    sys.exit(main())
