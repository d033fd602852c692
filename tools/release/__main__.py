"""python3.13 -m tools.release [--out DIR]: every file a release publishes, into dist/ by default."""
import sys

from tools.release import main

sys.exit(main())
