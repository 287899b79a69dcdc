// The Python check's own program: a syntax error, else the names a file reads
// that nothing in it binds, imports or the language gives.
#include "cli/agent/lsp/quick.hpp"

namespace tovrin::agent::lsp {

std::string_view python_check_program() {
  static constexpr std::string_view kProgram = R"PY(
import ast, builtins, sys, warnings
# Python's own warnings while compiling ("path:line: SyntaxWarning: ...") would
# read as findings of this check: it prints only its own lines.
warnings.simplefilter('ignore')
path = sys.argv[1]
try:
    with open(path, 'rb') as f:
        source = f.read()
except OSError:
    sys.exit(0)
try:
    compile(source, path, 'exec', dont_inherit=True)
except SyntaxError as e:
    print('%s:%s:%s: %s: %s' % (path, e.lineno, e.offset or 0, type(e).__name__, e.msg))
    sys.exit(1)
except Exception:
    sys.exit(0)
if path.endswith('.pyi'):
    sys.exit(0)
try:
    tree = ast.parse(source, path)
except Exception:
    sys.exit(0)

class Scope:
    def __init__(self, parent, kind):
        self.parent, self.kind = parent, kind
        self.bound, self.globals, self.uses = set(), set(), []

scopes = []
def scope(parent, kind):
    s = Scope(parent, kind)
    scopes.append(s)
    return s

top = scope(None, 'module')
dynamic = [False]
quiet = [0]  # above 0 while an annotation is walked: its names are no uses
COMPS = (ast.ListComp, ast.SetComp, ast.GeneratorExp, ast.DictComp)

def bind_params(args, s):
    for a in args.posonlyargs + args.args + args.kwonlyargs:
        s.bound.add(a.arg)
    for a in (args.vararg, args.kwarg):
        if a is not None:
            s.bound.add(a.arg)

def bind_type_params(node, s):
    for t in getattr(node, 'type_params', None) or []:
        s.bound.add(t.name)

def walk_all(nodes, s):
    for n in nodes:
        if n is not None:
            walk(n, s)

def walk_annotation(node, s):
    if node is None:
        return
    quiet[0] += 1
    try:
        walk(node, s)
    finally:
        quiet[0] -= 1

def walk_annotations(node, s):
    args = node.args
    for a in args.posonlyargs + args.args + args.kwonlyargs + [args.vararg, args.kwarg]:
        if a is not None:
            walk_annotation(a.annotation, s)
    walk_annotation(node.returns, s)

def walk(node, s):
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
        if not isinstance(node, ast.Lambda):
            walk_all(node.decorator_list, s)
            s.bound.add(node.name)
            walk_annotations(node, s)
        walk_all(node.args.defaults, s)
        walk_all(node.args.kw_defaults, s)
        inner = scope(s, 'function')
        bind_type_params(node, inner)
        bind_params(node.args, inner)
        if isinstance(node, ast.Lambda):
            walk(node.body, inner)
        else:
            walk_all(node.body, inner)
        return
    if isinstance(node, ast.ClassDef):
        walk_all(node.decorator_list, s)
        s.bound.add(node.name)
        # A generic class's type parameters live in a scope of their own around
        # the class, as Python keeps them: its bases, its keywords and its
        # methods all see them (a class body's own names stay hidden from its
        # methods).
        around = s
        if getattr(node, 'type_params', None):
            around = scope(s, 'function')
            bind_type_params(node, around)
        walk_all(node.bases, around)
        walk_all([k.value for k in node.keywords], around)
        inner = scope(around, 'class')
        walk_all(node.body, inner)
        return
    if isinstance(node, COMPS):
        gens = node.generators
        walk(gens[0].iter, s)
        inner = scope(s, 'comprehension')
        for i, g in enumerate(gens):
            if i:
                walk(g.iter, inner)
            walk(g.target, inner)
            walk_all(g.ifs, inner)
        if isinstance(node, ast.DictComp):
            walk(node.key, inner)
            walk(node.value, inner)
        else:
            walk(node.elt, inner)
        return
    if isinstance(node, ast.Name):
        if isinstance(node.ctx, ast.Load):
            if quiet[0]:
                return
            if node.id in ('globals', 'locals', 'vars', 'exec'):
                dynamic[0] = True
            s.uses.append((node.lineno, node.col_offset, node.id))
        else:
            s.bound.add(node.id)
        return
    if isinstance(node, ast.NamedExpr):
        target = s
        while target.kind == 'comprehension':
            target = target.parent
        target.bound.add(node.target.id)
        walk(node.value, s)
        return
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        for a in node.names:
            if a.name == '*':
                dynamic[0] = True
            else:
                s.bound.add(a.asname or a.name.split('.')[0])
        return
    if isinstance(node, ast.Global):
        s.bound.update(node.names)
        s.globals.update(node.names)
        return
    if isinstance(node, ast.Nonlocal):
        s.bound.update(node.names)
        return
    if isinstance(node, ast.ExceptHandler):
        if node.name:
            s.bound.add(node.name)
    if isinstance(node, (ast.MatchAs, ast.MatchStar)):
        if node.name:
            s.bound.add(node.name)
    if isinstance(node, ast.MatchMapping) and node.rest:
        s.bound.add(node.rest)
    alias = getattr(ast, 'TypeAlias', None)
    if alias is not None and isinstance(node, alias):
        s.bound.add(node.name.id)
        return
    if isinstance(node, ast.AnnAssign):
        walk(node.target, s)
        walk_annotation(node.annotation, s)
        if node.value is not None:
            walk(node.value, s)
        return
    if isinstance(node, ast.arg):
        return
    for child in ast.iter_child_nodes(node):
        walk(child, s)

walk_all(tree.body, top)
if dynamic[0]:
    sys.exit(0)
for s in scopes:
    top.bound.update(s.globals)
# -S leaves out the names Python's site module adds for every script it runs.
known = set(dir(builtins)) | {'exit', 'quit', 'help', 'copyright', 'credits', 'license'} | {
    '__file__', '__name__', '__doc__', '__package__', '__spec__', '__loader__', '__builtins__', '__path__',
    '__cached__', '__annotations__', '__dict__', '__module__', '__qualname__', '__class__', '_', 'WindowsError',
    'aiter', 'anext', 'EncodingWarning', 'BaseExceptionGroup', 'ExceptionGroup'}

def defined(s, name):
    here = s
    while here is not None:
        if name in here.globals:
            break
        if name in here.bound and (here is s or here.kind != 'class'):
            return True
        here = here.parent
    return name in top.bound or name in known

first = {}
for s in scopes:
    for line, col, name in s.uses:
        if not defined(s, name) and (name not in first or (line, col) < first[name]):
            first[name] = (line, col)
for name, (line, col) in sorted(first.items(), key=lambda kv: (kv[1], kv[0])):
    print("%s:%s:%s: name '%s' is used, but nothing in this file defines or imports it" % (path, line, col + 1, name))
)PY";
  return kProgram;
}

}  // namespace tovrin::agent::lsp
