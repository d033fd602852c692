"""python3.13 -m tools.lanes [NAME]: the lanes, or what one of them is made of."""
import sys

from tools.lanes import LANES, UnknownLane, describe, lane

if len(sys.argv) > 2:
    raise SystemExit(__doc__)
try:
    chosen = [lane(sys.argv[1])] if len(sys.argv) == 2 else LANES.values()
except UnknownLane as e:
    raise SystemExit(str(e))
print("\n".join(map(describe, chosen)))
