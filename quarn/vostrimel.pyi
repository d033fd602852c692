# quarn.vostrimel defines nothing of its own; its namespace holds only what
# the import protocol puts there.
__test__: dict[str, object]
