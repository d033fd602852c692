"""What the import tests share: the module's fixed texts, its complete namespace, and a snippet prelude."""

INTERP_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                 "interpreter per process.")
REINIT = "Module 'vostrimel' has already been imported. Re-initialisation is not supported."
COMPLETE = ["__builtins__", "__doc__", "__file__", "__loader__", "__name__", "__package__",
            "__spec__", "__test__"]

# Snippet prelude: manual loads, planted failures, traceback reading.
LOAD = """
import _imp, gc, importlib.util, json, sys, sysconfig, traceback, weakref
import quarn
PATH = quarn.__path__[0] + '/vostrimel' + sysconfig.get_config_var('EXT_SUFFIX')
NAME = 'quarn.vostrimel'

def spec_for(name=NAME):
    return importlib.util.spec_from_file_location(name, PATH)

def load(name=NAME, plant=None):
    '''Create and exec by hand; plant(module) runs in between.'''
    spec = spec_for(name)
    module = importlib.util.module_from_spec(spec)
    if plant:
        plant(module)
    spec.loader.exec_module(module)
    return module

class Planted(Exception):
    pass

class Collide:
    '''Hashes like text and raises on comparison: the dict step storing text fails.'''
    def __init__(self, text):
        self.h = hash(text)
    def __hash__(self):
        return self.h
    def __eq__(self, other):
        raise Planted(other)

def ours(exc):
    '''The entries of exc's traceback that point at the module's source.'''
    out, tb = [], exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == 'quarn/vostrimel.cpp':
            out.append([code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return out

def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename

def namespaces():
    '''Namespaces of module objects made from the library and executed at least in part.

    The free-threaded build's gc.get_objects() leaves out objects that the GIL
    build lists (those a thread made that has since ended, among them), so
    the dicts and modules that listed objects refer to are searched too.'''
    gc.collect()
    objects = gc.get_objects()
    referents = [r for o in objects for r in gc.get_referents(o) if type(r) is dict or isinstance(r, type(sys))]
    found = dict()
    for o in objects + referents:
        o = vars(o) if isinstance(o, type(sys)) else o
        if type(o) is dict and o.get('__file__') == PATH and '__builtins__' in o:
            found[id(o)] = o
    return list(found.values())
"""
