#!/usr/bin/env python3
"""Writes the module's docstrings into its type stubs, for editors that read only the stubs.

The text is written once, in C++ (python/corvane_client/docs.hpp, or a binding's own): each
class, function, method and property of the stubs gets its `__doc__` from the built module, and
a class the module only ever returns (not reachable without a session) its entry of docs.hpp.
A name without a docstring at run time gets none in the stub. Run after changing a docstring:

    scripts/stub_docs.py            # rewrites __init__.pyi and utils.pyi
    scripts/stub_docs.py --check    # lists the stale docstrings, exits 1 if any

It imports the module (and the test extension) from $CORVANE_BUILD_DIR (default build/release).
tests/python/test_package.py compares every stub docstring with the live module's.
"""
import ast
import inspect
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PACKAGE = os.path.join(ROOT, "python", "corvane_client")
STUBS = {"": os.path.join(PACKAGE, "__init__.pyi"), "utils.": os.path.join(PACKAGE, "utils.pyi")}
DOCS_HPP = os.path.join(PACKAGE, "docs.hpp")

# ---------------------------------------------------------------- the stubs' documented names


def _is_doc(stmt):
    return (isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant)
            and isinstance(stmt.value.value, str))


def _is_setter(fn):
    return any(isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter")
               for d in fn.decorator_list)


def documented(tree, prefix=""):
    """(qualified name, node, docstring node or None, body or None) of each class, function,
    method, property getter and class attribute of a parsed stub; each overload of a name,
    no setter."""
    def walk(body, owner):
        for i, node in enumerate(body):
            if isinstance(node, ast.ClassDef):
                yield (f"{prefix}{owner}{node.name}", node,
                       node.body[0] if _is_doc(node.body[0]) else None, node.body)
                yield from walk(node.body, f"{owner}{node.name}.")
            elif isinstance(node, ast.FunctionDef) and not _is_setter(node):
                yield (f"{prefix}{owner}{node.name}", node,
                       node.body[0] if _is_doc(node.body[0]) else None, node.body)
            elif isinstance(node, ast.AnnAssign) and owner and isinstance(node.target, ast.Name):
                after = body[i + 1] if i + 1 < len(body) and _is_doc(body[i + 1]) else None
                yield f"{prefix}{owner}{node.target.id}", node, after, None
    yield from walk(tree.body, "")


def stub_docstrings(prefix=""):
    """{qualified name: [docstring or None, one per definition]} of one stub, cleaned as
    editors show it (inspect.cleandoc)."""
    tree = ast.parse(open(STUBS[prefix]).read())
    out = {}
    for qual, _, doc, _ in documented(tree, prefix):
        out.setdefault(qual, []).append(inspect.cleandoc(doc.value.value) if doc else None)
    return out


# ---------------------------------------------------------------- the texts at run time


def docs_hpp_entries(path=DOCS_HPP):
    """{key: text} of docs.hpp: its string literals and the paragraphs #defined there."""
    text = open(path).read()
    literal = r'"(?:[^"\\\n]|\\.)*"'
    macros = {}
    for m in re.finditer(r"^#define (\w+)((?:[^\n]*\\\n)*[^\n]*)$", text, re.M):
        macros[m.group(1)] = "".join(ast.literal_eval(s) for s in re.findall(literal, m.group(2)))
    start = text.index("entries[] = {") + len("entries[] = {")
    # Tokens left to right, so that a "//" inside a literal is not taken for a comment.
    tokens = [t for t in re.findall(r"//[^\n]*|" + literal + r"|\w+|[{}]",
                                    text[start:text.index("\n};", start)])
              if not t.startswith("//")]
    out = {}
    key, parts = None, None
    for t in tokens:
        if t == "{":
            key, parts = None, []
        elif t == "}":
            out[key] = "".join(parts)
        elif key is None:
            key = ast.literal_eval(t)
        else:
            parts.append(ast.literal_eval(t) if t.startswith('"') else macros[t])
    return out


def returned_only(module):
    """{name: class} of the classes the module hands out but holds no attribute for, as far as
    they can be made without a session."""
    import gc

    out = {"_BindingType": type(module.StringThread),
           "StringTurn": type(module.StringThread([("user", "x")]).get_turns()[0])}
    try:  # a tokenized thread without a session: the test extension's
        import _corvane_testing
        thread = _corvane_testing.make_tokenized_thread([("user", [1], "x")], [0.0])
        out["TokenizedTurn"] = type(thread.turns()[0])
    except ImportError:
        pass
    # Every object the collector knows, whatever its class: asked only through `type`'s own
    # slots, so no user's __class__ or metaclass code runs (it may raise anything).
    module_of = type.__dict__["__module__"].__get__
    name_of = type.__dict__["__name__"].__get__
    for obj in gc.get_objects():
        if issubclass(type(obj), type) and module_of(obj) == module.__name__ and not hasattr(
                module, name_of(obj)):
            out.setdefault(name_of(obj), obj)
    return out


def runtime_object(module, qual, extra=None):
    """The live object a stub's qualified name stands for, or LookupError."""
    parts = qual.split(".")
    scope = {**(extra or {}), **{n: getattr(module, n) for n in dir(module)}}
    if parts[0] not in scope:
        raise LookupError(qual)
    obj = scope[parts[0]]
    for part in parts[1:]:
        try:
            obj = inspect.getattr_static(obj, part)
        except AttributeError:
            raise LookupError(qual) from None
        if isinstance(obj, (staticmethod, classmethod)):
            obj = obj.__func__
    return obj


def runtime_doc(obj):
    """The text an editor would show for a live object: its own __doc__, cleaned; None where it
    has none (a plain value's __doc__ is its type's)."""
    doc = obj.__doc__
    if not isinstance(obj, type) and doc is getattr(type(obj), "__doc__", None):
        return None
    return inspect.cleandoc(doc) if doc and doc.strip() else None


def wanted_docstrings(module):
    """{qualified name: docstring or None} for every documented name of both stubs."""
    entries = docs_hpp_entries()
    extra = returned_only(module)
    out = {}
    for prefix in STUBS:
        for qual in stub_docstrings(prefix):
            try:
                out[qual] = runtime_doc(runtime_object(module, qual, extra))
            except LookupError:
                text = entries.get(qual)
                out[qual] = inspect.cleandoc(text) if text else None
    return out


# ---------------------------------------------------------------- writing


def _literal(doc, indent):
    """The lines of a docstring literal of `doc` at `indent`; more than one line closes on a
    line of its own."""
    text = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    first, *rest = text.split("\n")
    if not rest:
        return [f'{indent}"""{first}"""']
    return ([f'{indent}"""{first}'] + [indent + line if line else "" for line in rest] +
            [f'{indent}"""'])


def rewrite(source, wanted, prefix=""):
    """The stub's text with each documented name's docstring set to `wanted[qual]` (None: no
    docstring)."""
    lines = source.split("\n")
    edits = []  # (first line, last line, replacement lines), 0-based, inclusive
    for qual, node, doc, body in documented(ast.parse(source), prefix):
        text = wanted.get(qual)
        if isinstance(node, ast.AnnAssign):  # an attribute: the string literal after it
            new = _literal(text, " " * node.col_offset) if text else []
            if doc:
                edits.append((doc.lineno - 1, doc.end_lineno - 1, new))
            elif new:
                edits.append((node.end_lineno, node.end_lineno - 1, new))
            continue
        first = body[0]
        first_line = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", [])])
        before = lines[first_line - 1][:first.col_offset]
        if first_line == first.lineno and before.strip():  # `def f(...) -> T: ...` on one line
            head, start = before.rstrip(), first_line - 1
        else:  # the header's last line is the one above its body
            head, start = lines[first_line - 2], first_line - 2
            assert head.rstrip().endswith(":"), (qual, head)
        rest = body[1:] if doc else body
        trivial = not rest or len(rest) == 1 and isinstance(rest[0], ast.Expr) and isinstance(
            rest[0].value, ast.Constant) and rest[0].value.value is Ellipsis
        new = [head] + (_literal(text, " " * (node.col_offset + 4)) if text else [])
        if trivial:
            if not text:
                new = [head + " ..."]
            edits.append((start, body[-1].end_lineno - 1, new))
        else:
            edits.append((start, doc.end_lineno - 1 if doc else start, new))
    # From the end, so that earlier places stay where they are; an insertion after the
    # replacement that starts at the same line.
    for start, last, new in sorted(edits, key=lambda e: (e[0], e[1]), reverse=True):
        lines[start:last + 1] = new
    return "\n".join(lines)


def main(argv):
    check = argv[1:] == ["--check"]
    if argv[1:] not in ([], ["--check"]):
        print(__doc__)
        return 2
    build = os.environ.get("CORVANE_BUILD_DIR") or os.path.join(ROOT, "build", "release")
    sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "python_testing")]
    import corvane_client

    wanted = wanted_docstrings(corvane_client)
    stale = 0
    for prefix, path in STUBS.items():
        source = open(path).read()
        new = rewrite(source, wanted, prefix)
        if new == source:
            continue
        if check:
            have = stub_docstrings(prefix)
            for qual, docs in have.items():
                stale += sum(d != wanted[qual] for d in docs)
                if any(d != wanted[qual] for d in docs):
                    print(f"{os.path.relpath(path, ROOT)}: {qual}")
        else:
            with open(path, "w") as f:
                f.write(new)
            print(f"wrote {os.path.relpath(path, ROOT)}")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
