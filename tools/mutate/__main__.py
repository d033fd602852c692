"""python3.13 -m tools.mutate [OPTIONS]: the mutation check (its options: --help)."""
import sys

from tools.mutate import main

sys.exit(main())
