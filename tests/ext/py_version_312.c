/* Preloaded ahead of libpython, this makes extensions read a 3.12 version word. */
__attribute__((visibility("default"))) const unsigned long Py_Version = 0x030C05F0UL;
