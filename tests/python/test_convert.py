import collections
import decimal
import fractions
import json

import pytest

import _corvane_testing as t
import corvane_client as cc


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Flt:
    def __float__(self):
        return 2.5


class BadStr:
    def __str__(self):
        raise KeyError("no text")


@pytest.mark.parametrize("value,text", [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (1, "1"),
    (1.0, "1.0"),
    (-2**63, "-9223372036854775808"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (10**400, '"' + "1" + "0" * 400 + '"'),
    (Idx(7), "7"),
    (Flt(), "2.5"),
    (decimal.Decimal("0.5"), "0.5"),
    (fractions.Fraction(1, 4), "0.25"),
    ("héllo \"q\"\n", '"héllo \\"q\\"\\n"'),
    ({1: "a", "1": "b"}, '{"1":"b"}'),
    ({None: 1, True: 2, (1, 2): 3}, '{"None":1,"True":2,"(1, 2)":3}'),
    ((1, [2, None]), "[1,[2,null]]"),
    ({"k": {3}}, '{"k":"{3}"}'),
    (b"ab", '"b\'ab\'"'),
    ({}, "{}"),
    ([], "[]"),
    ((), "[]"),
    (collections.OrderedDict([("b", 1), ("a", 2)]), '{"b":1,"a":2}'),
    (collections.namedtuple("P", "x y")(1, 2), "[1,2]"),
    (object.__new__(Flt), "2.5"),
])
def test_py_to_json_table(value, text):
    assert t.json_text(value) == text


@pytest.mark.parametrize("value,kind", [
    (1, "i64"), (-1, "i64"), (2**63 - 1, "i64"), (2**63, "u64"), (2**64 - 1, "u64"),
    (2**64, "f64"), (-2**63 - 1, "f64"), (1.0, "f64"), (Idx(2**63), "u64"), (True, "other"),
])
def test_py_to_json_number_kinds(value, kind):
    assert t.json_kinds(value) == kind
    if kind == "f64":
        assert t.json_round_trip(value) == float(value)


def test_ordered_dict_keeps_its_own_order_after_moves():
    d = collections.OrderedDict([("a", 1), ("b", 2), ("c", 3)])
    d.move_to_end("a")
    assert t.json_text(d) == '{"b":2,"c":3,"a":1}'


@pytest.mark.parametrize("value", [
    float("nan"), float("inf"), -float("inf"),
    [1, [2, {"x": (float("nan"),)}]],
    {"deep": [{"deeper": float("inf")}]},
])
def test_non_finite_floats_fail(value):
    with pytest.raises(ValueError, match=r"^NaN/Inf not valid in JSON$"):
        t.json_text(value)


def test_errors_from_str_and_encoding_pass_through():
    with pytest.raises(KeyError):
        t.json_text(BadStr())
    with pytest.raises(KeyError):
        t.json_text({BadStr(): 1})
    with pytest.raises(UnicodeEncodeError):
        t.json_text("\ud800")
    with pytest.raises(UnicodeEncodeError):
        t.json_text({"\udfff": 1})


# Ctrl-C or sys.exit() inside a number's conversion stops the recipe: neither discarded (JSON
# tries the next form) nor renamed after the argument.
@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
@pytest.mark.parametrize("convert,hook", [
    (t.json_text, "__index__"),
    (t.json_text, "__float__"),
    (lambda v: t.json_text({"k": [v]}), "__index__"),
    (t.to_u32, "__index__"),
    (t.to_f32, "__float__"),
    (lambda v: t.to_u32_vec([1, v]), "__index__"),
    (lambda v: t.to_f32_vec((0.5, v)), "__float__"),
])
def test_a_conversion_stopping_the_recipe_reaches_the_caller_unchanged(convert, hook, raised):
    def stop(self):
        raise raised

    with pytest.raises(BaseException) as e:
        convert(type("Stopping", (), {hook: stop})())
    assert e.value is raised


class Coded(Exception):
    """A user's error that cannot be made from a message alone."""

    def __init__(self, code, detail):
        super().__init__(code, detail)


@pytest.mark.parametrize("convert,hook", [
    (t.to_u32, "__index__"),
    (t.to_f32, "__float__"),
    (lambda v: t.to_u32_vec([v]), "__index__"),
])
def test_an_error_whose_class_needs_more_than_a_message_goes_on_unchanged(convert, hook):
    raised = Coded(1, "x")

    def fail(self):
        raise raised

    with pytest.raises(Coded) as e:
        convert(type("Failing", (), {hook: fail})())
    assert e.value is raised


# A list argument emptied by its first item's conversion is read to its current length: the
# other items, freed meanwhile, are never touched.
@pytest.mark.parametrize("convert,hook", [
    (t.to_u32_vec, "__index__"),
    (t.to_f32_vec, "__float__"),
    (t.json_text, "__index__"),
])
def test_a_list_emptied_by_its_own_items_conversion(convert, hook):
    items = []

    def first(self):
        items.clear()
        return 1.0 if hook == "__float__" else 1

    class Other:
        def __index__(self):
            return 2

        def __float__(self):
            return 2.0

    items.extend([type("First", (), {hook: first})()] + [Other() for _ in range(100_000)])
    assert convert(items) in ([1], [1.0], "[1]")


def test_self_containing_structures_fail_cleanly():
    a = []
    a.append(a)
    d = {}
    d["self"] = [d]
    for v in (a, d):
        with pytest.raises((ValueError, RecursionError)):
            t.json_text(v)


@pytest.mark.parametrize("depth", [10_000, 1_000_000])
def test_very_deep_structures_fail_without_overflowing_the_stack(depth):
    v = []
    for _ in range(depth):
        v = [v]
    with pytest.raises((ValueError, RecursionError)):
        t.json_text(v)


def test_moderate_depth_converts():
    v = 1
    for _ in range(200):
        v = {"k": [v]}
    assert t.json_round_trip(v) == v


def test_dict_changed_during_conversion():
    d = {}

    class Grow:
        def __float__(self):
            d["added"] = 1
            return 1.0

    d["x"] = Grow()
    d["y"] = 2
    with pytest.raises(RuntimeError, match="changed"):
        t.json_text(d)


def test_list_shrinking_during_conversion_stops_at_current_length():
    items = []

    class Shrink:
        def __float__(self):
            del items[1:]
            return 1.0

    items.extend([Shrink(), 2, 3])
    assert t.json_text(items) == "[1.0]"


def test_round_trip_to_python():
    value = {"a": [1, 2.5, None, True, "x"], "b": {"c": 2**64 - 1}, "": -5}
    back = t.json_round_trip(value)
    assert back == value
    assert list(back) == ["a", "b", ""]
    assert json.loads(t.json_text(value)) == value


# ---- argument conversion -------------------------------------------------------------------

@pytest.mark.parametrize("fn,arg,exc,fragment", [
    (t.to_u32, -1, OverflowError, "value: can't convert negative int to unsigned"),
    (t.to_u32, 2**32, OverflowError, "value: "),
    (t.to_u32, "1", TypeError, "value: "),
    (t.to_u32, 1.0, TypeError, "value: "),
    (t.to_i32, 2**31, OverflowError, "value: "),
    (t.to_u64, 2**64, OverflowError, "value: "),
    (t.to_f32, "1.0", TypeError, "value: "),
    (t.to_bool, 1, TypeError, "flag: "),
    (t.to_bool, None, TypeError, "flag: "),
    (t.to_string, b"x", TypeError, "text: "),
    (t.to_string, None, TypeError, "text: "),
    (t.to_u32_vec, "abc", TypeError, "tokens: Can't extract `str` to `Vec`"),
    (t.to_u32_vec, 5, TypeError, "tokens: "),
    (t.to_u32_vec, {1, 2}, TypeError, "tokens: "),
    (t.to_u32_vec, [1, -1], OverflowError, "tokens: "),
    (t.to_u32_vec, [1, 2**32], OverflowError, "tokens: "),
    (t.to_u32_vec, [1, "2"], TypeError, "tokens: "),
    (t.to_u32_vec, [1, 2.0], TypeError, "tokens: "),
    (t.to_f32_vec, "abc", TypeError, "weights: Can't extract `str` to `Vec`"),
    (t.to_f32_vec, [1.0, "x"], TypeError, "weights: "),
    (t.to_string_vec, "abc", TypeError, "names: Can't extract `str` to `Vec`"),
    (t.to_string_vec, ["a", 1], TypeError, "names: "),
])
def test_argument_errors_name_the_argument(fn, arg, exc, fragment):
    with pytest.raises(exc) as info:
        fn(arg)
    assert type(info.value) is exc
    assert str(info.value).startswith(fragment)


@pytest.mark.parametrize("fn,arg,expected", [
    (t.to_u32, 2**32 - 1, 2**32 - 1),
    (t.to_u32, Idx(5), 5),
    (t.to_u32, True, 1),
    (t.to_i32, -2**31, -2**31),
    (t.to_u64, 2**64 - 1, 2**64 - 1),
    (t.to_f32, 1, 1.0),
    (t.to_f32, 0.1, 0.10000000149011612),
    (t.to_bool, True, True),
    (t.to_bool, False, False),
    (t.to_string, "ü", "ü"),
    (t.to_u32_vec, (1, 2, 3), [1, 2, 3]),
    (t.to_u32_vec, range(3), [0, 1, 2]),
    (t.to_u32_vec, [], []),
    (t.to_u32_vec, [Idx(9), 2**32 - 1], [9, 2**32 - 1]),
    (t.to_f32_vec, [1, 0.5, Flt()], [1.0, 0.5, 2.5]),
    (t.to_string_vec, ("a", "b"), ["a", "b"]),
])
def test_argument_conversions_accept(fn, arg, expected):
    assert fn(arg) == expected


def test_large_token_list():
    tokens = list(range(1_000_000))
    assert t.count_u32(tokens) == 1_000_000
    assert t.to_u32_vec(tokens[:10]) == tokens[:10]


@pytest.mark.parametrize("call, name", [
    (lambda: t.to_string("a\ud800b"), "text"),
    (lambda: t.to_string_vec(["fine", "\udfff"]), "names"),
    (lambda: cc.StringThread().user("\ud800"), "content"),
    (lambda: cc.Tool("\ud800", "description", None), "name"),
    (lambda: cc.get_client("ws://\ud800", 1), "addr"),
    (lambda: cc.get_client("ws://x", 1, project="\ud800"), "project"),
])
def test_text_that_cannot_be_encoded_is_a_type_error_naming_the_argument(call, name):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value).startswith(name + ": ")
    assert "surrogates not allowed" in str(info.value)


def module_callables():
    """Every function, constructor, method and static method of the module, as called."""
    scopes = [cc, cc.utils]
    for scope in scopes:
        for name in dir(scope):
            value = getattr(scope, name)
            if isinstance(value, type) and value.__module__ == "corvane_client":
                yield f"{name}()", value
                for member, raw in vars(value).items():
                    if type(raw).__module__ == "corvane_client" or isinstance(raw, staticmethod):
                        yield f"{name}.{member}", getattr(value, member)
            elif type(value).__module__ == "corvane_client":
                yield name, value


CALLABLES = sorted({name: f for name, f in module_callables()}.items())


# A call that matches no overload names the argument types, never their reprs: a large list
# would otherwise make a text as large as the list (and larger ones exhaust memory).
@pytest.mark.parametrize("name, f", CALLABLES, ids=[n for n, _ in CALLABLES])
def test_a_call_matching_no_overload_names_argument_types(name, f):
    rows = [list(range(10)) for _ in range(10_000)]
    try:
        result = f(*[rows] * 20, huge=rows)
    except TypeError as e:
        text = str(e)
    else:
        pytest.fail(f"{name} accepted the call: {result!r}")
    assert len(text) < 4_000, text[:300]
    if "incompatible" in text:  # others are "No constructor defined!" and the like
        assert text.endswith(", ".join(["list"] * 20) + "; kwargs: huge=list")
