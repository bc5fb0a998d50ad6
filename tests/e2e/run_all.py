#!/usr/bin/env python3
"""Runs every end-to-end test of the launcher."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import test_launcher  # noqa: E402,F401  (registers its tests)
import test_update  # noqa: E402,F401
import test_server  # noqa: E402,F401
import test_publish  # noqa: E402,F401
import test_setsmith  # noqa: E402,F401
import test_https  # noqa: E402,F401
import test_signed  # noqa: E402,F401
import test_hosting  # noqa: E402,F401
from harness import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
