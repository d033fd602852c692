// The sorted cache of code objects used for traceback entries, keyed by line.
#ifndef VOSTRIMEL_CODE_CACHE_H
#define VOSTRIMEL_CODE_CACHE_H

#include "../module/module_state.h"

int code_cache_bisect(const code_cache_entry *entries, int32_t count, int32_t key);
PyCodeObject *code_cache_lookup(int32_t key);
void code_cache_insert(int32_t key, PyCodeObject *code);

#endif
