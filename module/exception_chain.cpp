// Exception context chains, walked and extended without allocating, safe against loops in them.
#include "module_state.h"

// The context is read from the exception's own record (public in 3.13), so
// walking a chain takes no references and runs no code.
static PyObject *
context_of(PyObject *exc)
{
    return reinterpret_cast<PyBaseExceptionObject *>(exc)->context;
}

// A walk along a context chain. User code can set a context back along the
// chain, so the walk ends where it meets its own marker again (Brent's
// algorithm): every exception on the chain is visited, and the walk ends.
typedef struct {
    PyObject *node;
    PyObject *marker;
    unsigned long power;
    unsigned long steps;
} chain_walk;

static chain_walk
chain_walk_from(PyObject *head)
{
    return {head, head, 1, 1};
}

#ifdef VOSTRIMEL_COUNT_WALK_STEPS
unsigned long chain_walk_steps = 0;
#endif

// The walk's next exception (borrowed), or null once the chain ends or loops.
static PyObject *
chain_walk_next(chain_walk *walk)
{
    PyObject *node = walk->node;
    if (node == nullptr) {
        return nullptr;
    }
#ifdef VOSTRIMEL_COUNT_WALK_STEPS
    chain_walk_steps++;
#endif
    PyObject *next = context_of(node);
    if (next == walk->marker) {
        next = nullptr;
    }
    else if (walk->steps == walk->power) {
        walk->marker = next;
        walk->power *= 2;
        walk->steps = 0;
    }
    walk->steps++;
    walk->node = next;
    return node;
}

// Whether member is on the chain from head.
int
chain_holds(PyObject *head, PyObject *member)
{
    chain_walk walk = chain_walk_from(head);
    for (PyObject *node = chain_walk_next(&walk); node != nullptr; node = chain_walk_next(&walk)) {
        if (node == member) {
            return 1;
        }
    }
    return 0;
}

// The last exception of the chain from head (borrowed). A chain that loops
// has none: the link that closes the loop is cut, so every exception stays
// on the chain, which now ends.
PyObject *
chain_last(PyObject *head)
{
    chain_walk walk = chain_walk_from(head);
    PyObject *last = head;
    for (PyObject *node = chain_walk_next(&walk); node != nullptr; node = chain_walk_next(&walk)) {
        last = node;
    }
    PyObject *on_loop = context_of(last);
    if (on_loop == nullptr) {
        return last;
    }
    // The loop's length, then its first exception: the one as far from head
    // as a walker that starts that many steps ahead meets.
    unsigned long length = 1;
    for (PyObject *node = context_of(on_loop); node != on_loop; node = context_of(node)) {
        length++;
    }
    PyObject *entry = head;
    PyObject *ahead = head;
    for (unsigned long i = 0; i < length; i++) {
        ahead = context_of(ahead);
    }
    while (entry != ahead) {
        entry = context_of(entry);
        ahead = context_of(ahead);
    }
    last = entry;
    while (context_of(last) != entry) {
        last = context_of(last);
    }
    // entry stays referenced: by the link before the loop, or as head by the caller.
    PyException_SetContext(last, nullptr);
    return last;
}

// The exceptions from exc on to end, end excluded; end is on exc's chain.
static unsigned long
chain_length_to(PyObject *exc, PyObject *end)
{
    unsigned long length = 0;
    for (PyObject *node = exc; node != end; node = context_of(node)) {
        length++;
    }
    return length;
}

// Cuts exc's own chain where it first reaches an exception on the chain
// from head: from there on it is on head's chain already. exc itself is not
// on head's chain (the callers add nothing then), so something is cut. The
// chains can meet only at or before head's last exception (a loop on head's
// chain is cut first), so both lead there; stepping them together from as
// far before it finds the first exception they share, each chain walked a
// few times.
void
chain_cut_at(PyObject *exc, PyObject *head)
{
    PyObject *last = chain_last(head);
    if (!chain_holds(exc, last)) {
        return;
    }
    unsigned long exc_length = chain_length_to(exc, last);
    unsigned long head_length = chain_length_to(head, last);
    PyObject *before = nullptr;
    PyObject *node = exc;
    PyObject *other = head;
    for (; exc_length > head_length; exc_length--) {
        before = node;
        node = context_of(node);
    }
    for (; head_length > exc_length; head_length--) {
        other = context_of(other);
    }
    while (node != other) {
        before = node;
        node = context_of(node);
        other = context_of(other);
    }
    PyException_SetContext(before, nullptr);
}

// Puts exc, whose reference the call takes, at the end of the chain from
// head, so that nothing already on either chain is lost and no loop is made
// (one already on exc's own chain stays, as Python's chaining leaves it).
void
chain_append(PyObject *head, PyObject *exc)
{
    if (chain_holds(head, exc)) {
        Py_DECREF(exc);
        return;
    }
    chain_cut_at(exc, head);
    PyException_SetContext(chain_last(head), exc);
}

// Makes context the context of exc, as Python does for an exception raised
// while context is handled: a link back to exc on context's chain is cut
// first, so that the chain never loops.
void
chain_set_context(PyObject *exc, PyObject *context)
{
    chain_walk walk = chain_walk_from(context);
    for (PyObject *node = chain_walk_next(&walk); node != nullptr; node = chain_walk_next(&walk)) {
        if (context_of(node) == exc) {
            PyException_SetContext(node, nullptr);
            break;
        }
    }
    PyException_SetContext(exc, Py_NewRef(context));
}
