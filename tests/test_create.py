"""The create slot: the spec's attributes in the namespace, the one-interpreter rule, bad specs."""
import pytest

from helpers import INTERP_CHANGE, LOAD

# Runs on every platform lane: the import behaviour users meet everywhere.
pytestmark = pytest.mark.portable

ABSENT = "<absent>"

# A spec class whose attributes are set from keyword arguments; "raises"
# values are raised on access instead of returned.
SPEC_HELPERS = """
import _quarn_testing as T, json

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)
    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        if isinstance(value, BaseException):
            raise value
        return value

class AttrErrorKind(AttributeError):
    pass

def namespace_of(module):
    ns = vars(module)
    keys = ("__name__", "__loader__", "__file__", "__package__", "__path__")
    return {k: repr(ns[k]) if k in ns else "<absent>" for k in keys}
"""

FULL = "name='quarn.vostrimel', loader='L', origin='/o.so', parent='quarn'"


@pytest.mark.parametrize("spec_args, expected", [
    (FULL + ", submodule_search_locations=None",
     {"__loader__": "'L'", "__file__": "'/o.so'", "__package__": "'quarn'", "__path__": ABSENT}),
    # None is kept for loader, origin and parent, skipped for the search locations.
    ("name='quarn.vostrimel', loader=None, origin=None, parent=None, submodule_search_locations=None",
     {"__loader__": "None", "__file__": "None", "__package__": "None", "__path__": ABSENT}),
    (FULL + ", submodule_search_locations=['/p']",
     {"__loader__": "'L'", "__file__": "'/o.so'", "__package__": "'quarn'", "__path__": "['/p']"}),
    # Missing attributes: the key keeps the new module's default, or is absent.
    ("name='quarn.vostrimel'",
     {"__loader__": "None", "__file__": ABSENT, "__package__": "None", "__path__": ABSENT}),
    ("name='x', loader=AttributeError('no'), origin=AttrErrorKind('no'), parent='p'",
     {"__name__": "'x'", "__loader__": "None", "__file__": ABSENT, "__package__": "'p'"}),
    # The interpreter's constructor accepts any name object.
    ("name=42, origin='/o.so'", {"__name__": "42", "__file__": "'/o.so'"}),
])
def test_spec_attributes_in_namespace(run_py, spec_args, expected):
    got = run_py(SPEC_HELPERS + f"""
module = T.module_create(Spec({spec_args}))
print(json.dumps(namespace_of(module)))
""").ok()
    assert {k: got[k] for k in expected} == expected


def test_search_locations_list_is_stored_itself(run_py):
    assert run_py(SPEC_HELPERS + """
locations = ['/a']
module = T.module_create(Spec(name='quarn.vostrimel', submodule_search_locations=locations))
print(json.dumps(module.__path__ is locations))
""").ok() is True


@pytest.mark.parametrize("spec_args, raised", [
    ("origin='/o.so'", "AttributeError"),             # no name at all
    ("name=RuntimeError('boom')", "RuntimeError"),
    ("name='x', loader=ValueError('boom')", "ValueError"),
    ("name='x', origin=KeyError('boom')", "KeyError"),
    ("name='x', submodule_search_locations=ZeroDivisionError('boom')", "ZeroDivisionError"),
])
def test_failing_spec_attribute_propagates_unchanged(run_py, spec_args, raised):
    got = run_py(SPEC_HELPERS + f"""
spec = Spec({spec_args})
planted = [v for v in vars(spec).values() if isinstance(v, BaseException)]
try:
    T.module_create(spec)
except BaseException as e:
    print(json.dumps([type(e).__name__, e is planted[0] if planted else None]))
""").ok()
    assert got == [raised, None if raised == "AttributeError" else True]


def test_copy_spec_attr_results(run_py):
    got = run_py(SPEC_HELPERS + """
ns = {}
spec = Spec(a=None, b=1, c=OSError('x'))
T.copy_spec_attr(spec, ns, 'a', 'A', False)
T.copy_spec_attr(spec, ns, 'a', 'A2', True)
T.copy_spec_attr(spec, ns, 'b', 'B', False)
T.copy_spec_attr(spec, ns, 'missing', 'M', True)
try:
    T.copy_spec_attr(spec, ns, 'c', 'C', True)
    raised = None
except OSError as e:
    raised = str(e)
print(json.dumps([sorted(ns), ns['A2'], ns['B'], raised]))
""").ok()
    assert got == [["A2", "B"], None, 1, "x"]


def test_two_creates_before_exec_are_distinct_modules(run_py):
    got = run_py("""
import importlib.util, json, sys
import quarn
path = quarn.__path__[0] + '/vostrimel' + __import__('sysconfig').get_config_var('EXT_SUFFIX')
spec = importlib.util.spec_from_file_location('quarn.vostrimel', path)
first = importlib.util.module_from_spec(spec)
second = importlib.util.module_from_spec(spec)
print(json.dumps([first is not second, first.__file__ == path]))
""").ok()
    assert got == [True, True]


SUBINTERP = """
import _interpreters, json, sys
def in_subinterp(code, kind='legacy'):
    iid = _interpreters.create(kind)
    exc = _interpreters.exec(iid, code)
    return None if exc is None else [exc.type.__name__, exc.msg]
"""


def test_legacy_subinterpreter_refused_after_main_import(run_py):
    got = run_py(SUBINTERP + """
import quarn.vostrimel as m
refused = in_subinterp('import quarn.vostrimel')
print(json.dumps([refused, sys.modules['quarn.vostrimel'] is m]))
""").ok()
    assert got == [["ImportError", INTERP_CHANGE], True]


def test_failed_create_still_binds_the_process(run_py):
    got = run_py(SUBINTERP + """
import _quarn_testing as T
before = T.main_interpreter_id()
try:
    T.module_create(object())
except AttributeError:
    pass
bound = T.main_interpreter_id()
refused = in_subinterp('import _quarn_testing as T; T.module_create(object())')
print(json.dumps([before, bound, refused]))
""").ok()
    assert got == [-1, 0, ["ImportError", INTERP_CHANGE]]


# Marking the runtime is the create slot's first allocation (the main interpreter's dict, made on first use,
# or its entry): out of memory there, the create fails with the MemoryError and binds nothing, and the next
# create binds the process. (A create that went on with the error raised trips the debug build's assertions.)
def test_a_runtime_that_cannot_be_marked_binds_nothing(run_py):
    got = run_py(LOAD + """
import _quarn_testing as T
spec = spec_for()
gc.collect()
T.alloc_arm(0, 7)
try:
    made = T.module_create(spec)
    raised = None
except BaseException as e:
    raised = type(e).__name__
seen, failed = T.alloc_disarm()
unbound = T.main_interpreter_id()
made = T.module_create(spec)
print(json.dumps([raised, failed, unbound, T.main_interpreter_id(), type(made).__name__]))
""").ok()
    assert got == ["MemoryError", 1, -1, 0, "module"]


def test_legacy_subinterpreter_first_binds_the_process(run_py):
    got = run_py(SUBINTERP + """
first = in_subinterp('import quarn.vostrimel')
try:
    import quarn.vostrimel
    main = None
except ImportError as e:
    main = str(e)
print(json.dumps([first, main, 'quarn.vostrimel' in sys.modules]))
""").ok()
    assert got == [None, INTERP_CHANGE, False]


def test_isolated_subinterpreter_refused_by_the_interpreter(run_py):
    got = run_py(SUBINTERP + """
refused = in_subinterp('import quarn.vostrimel', 'isolated')
import quarn.vostrimel as m
print(json.dumps([refused, m.__name__]))
""").ok()
    assert got == [["ImportError", "module quarn.vostrimel does not support loading in subinterpreters"],
                   "quarn.vostrimel"]
