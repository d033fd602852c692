"""python3.13 -m tools.interpreters NAME: NAME's interpreter printed, made into the cache on first use."""
import sys

from tools import Unavailable
from tools.interpreters import RECIPES, find

if len(sys.argv) != 2 or sys.argv[1] not in RECIPES:
    raise SystemExit(f"usage: python3.13 -m tools.interpreters {'|'.join(RECIPES)}")
try:
    print(find(sys.argv[1]))
except Unavailable as e:
    raise SystemExit(str(e))
