// The constant string table: one packed blob, 5-bit lengths, decoded and interned at exec.
#include "module_state.h"

#include <stddef.h>

static constexpr char STRING_BLOB[] =
    "?cline_in_traceback__main____module____name____qualname__setdefault__test__";
static constexpr int STRING_LENGTHS[STRING_TABLE_SIZE] = {1, 18, 8, 10, 8, 12, 10, 8};

static constexpr bool
lengths_fit_blob()
{
    size_t total = 0;
    for (int length : STRING_LENGTHS) {
        if (length < 1 || length > 31) {
            return false;
        }
        total += static_cast<size_t>(length);
    }
    return total == sizeof(STRING_BLOB) - 1;
}
static_assert(sizeof(STRING_BLOB) - 1 == 75);
static_assert(lengths_fit_blob(), "each length must fit 5 bits and all must add up to the blob");

// The lengths packed as 5-bit fields, entry i in bits 5i to 5i+4.
static constexpr uint64_t
pack_lengths()
{
    uint64_t packed = 0;
    for (int i = 0; i < STRING_TABLE_SIZE; i++) {
        packed |= static_cast<uint64_t>(STRING_LENGTHS[i]) << (5 * i);
    }
    return packed;
}
static constexpr uint64_t PACKED_LENGTHS = pack_lengths();

static constexpr int
string_length(int index)
{
    return static_cast<int>((PACKED_LENGTHS >> (5 * index)) & 0x1F);
}

static constexpr size_t
string_offset(int index)
{
    size_t offset = 0;
    for (int i = 0; i < index; i++) {
        offset += static_cast<size_t>(string_length(i));
    }
    return offset;
}

// module_exec stores __test__ under the entry it takes from here.
static constexpr bool
entry_is(int index, const char *text)
{
    int length = string_length(index);
    for (int i = 0; i < length; i++) {
        if (text[i] == '\0' ||
            STRING_BLOB[string_offset(index) + static_cast<size_t>(i)] != text[i]) {
            return false;
        }
    }
    return text[length] == '\0';
}
static_assert(entry_is(STRING_TEST, "__test__"));

// Entries 1 on are interned so the namespace keys made from them are the
// interpreter's own; a retried exec replaces the entries it made before.
int
build_string_table(void)
{
    size_t offset = 0;
    for (int i = 0; i < STRING_TABLE_SIZE; i++) {
        Py_ssize_t length = string_length(i);
        PyObject *text = PyUnicode_DecodeUTF8(STRING_BLOB + offset, length, nullptr);
        if (text == nullptr) {
            return -1;
        }
        if (i >= 1) {
            PyUnicode_InternInPlace(&text);
            // GCOVR_EXCL_START: interning that fails keeps the string rather than clearing it
            if (text == nullptr) {
                return -1;
            }
            // GCOVR_EXCL_STOP
        }
        Py_XSETREF(module_state.string_table[i], text);
        offset += static_cast<size_t>(length);
    }
    for (PyObject *text : module_state.string_table) {
        // GCOVR_EXCL_START: hashing a str cannot fail
        if (PyObject_Hash(text) == -1) {
            return -1;
        }
        // GCOVR_EXCL_STOP
    }
    return 0;
}
