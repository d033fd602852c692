// The sorted cache of code objects used for traceback entries, keyed by line.
#include "code_cache.h"

// Room is added this many entries at a time; the array never shrinks.
static constexpr int32_t CODE_CACHE_STEP = 64;

// Index at which key is or would be stored. A key above the last one is
// appended without bisecting, the common case for lines met in order.
int
code_cache_bisect(const code_cache_entry *entries, int32_t count, int32_t key)
{
    int32_t start = 0;
    int32_t end = count - 1;
    int32_t mid = 0;

    // GCOVR_EXCL_BR_START: callers pass a non-empty array (the cache exists once it holds an entry)
    if (end >= 0 && key > entries[end].key) {
        // GCOVR_EXCL_BR_STOP
        return count;
    }
    while (start < end) {
        mid = start + (end - start) / 2;
        if (key < entries[mid].key) {
            end = mid;
        }
        else if (key > entries[mid].key) {
            start = mid + 1;
        }
        else {
            return mid;
        }
    }
    return key <= entries[mid].key ? mid : mid + 1;
}

PyCodeObject *
code_cache_lookup(int32_t key)
{
    code_cache_t *cache = &module_state.code_cache;
    if (cache->entries == nullptr) {
        return nullptr;
    }
    int32_t i = code_cache_bisect(cache->entries, cache->count, key);
    if (i < cache->count && cache->entries[i].key == key) {
        return reinterpret_cast<PyCodeObject *>(Py_NewRef(cache->entries[i].code));
    }
    return nullptr;
}

// Out of memory the code object is simply not cached: the cache is left
// exactly as it was and no reference is taken.
void
code_cache_insert(int32_t key, PyCodeObject *code)
{
    code_cache_t *cache = &module_state.code_cache;

    if (key == 0) {
        return;
    }
    if (cache->entries == nullptr) {
        // Resizing a null block allocates it: one allocator entry point for
        // both cases, one symbol fewer to bind when the library is loaded.
        code_cache_entry *entries = nullptr;
        PyMem_Resize(entries, code_cache_entry, CODE_CACHE_STEP);
        if (entries == nullptr) {
            return;
        }
        cache->entries = entries;
        cache->capacity = CODE_CACHE_STEP;
        cache->count = 1;
        entries[0].code = reinterpret_cast<PyCodeObject *>(Py_NewRef(code));
        entries[0].key = key;
        return;
    }
    int32_t i = code_cache_bisect(cache->entries, cache->count, key);
    if (i < cache->count && cache->entries[i].key == key) {
        // New reference first: re-inserting the stored object must not free it.
        PyCodeObject *old = cache->entries[i].code;
        cache->entries[i].code = reinterpret_cast<PyCodeObject *>(Py_NewRef(code));
        Py_DECREF(old);
        return;
    }
    if (cache->count == cache->capacity) {
        // GCOVR_EXCL_START: only a cache of 2**31 entries (32 GiB) gets here; the module stores one
        if (cache->capacity > INT32_MAX - CODE_CACHE_STEP) {
            return;
        }
        // GCOVR_EXCL_STOP
        int32_t capacity = cache->capacity + CODE_CACHE_STEP;
        code_cache_entry *entries = cache->entries;
        // GCOVR_EXCL_BR_START: PyMem_Resize's own size overflow test; capacity stays below 2**31
        PyMem_Resize(entries, code_cache_entry, capacity);
        // GCOVR_EXCL_BR_STOP
        if (entries == nullptr) {
            return;
        }
        cache->entries = entries;
        cache->capacity = capacity;
    }
    for (int32_t j = cache->count; j > i; j--) {
        cache->entries[j] = cache->entries[j - 1];
    }
    cache->entries[i].code = reinterpret_cast<PyCodeObject *>(Py_NewRef(code));
    cache->entries[i].key = key;
    cache->count += 1;
}
