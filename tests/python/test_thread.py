import json

import pytest

import corvane_client
from corvane_client import CorvaneError, StringThread, TokenizedThread


def roles(*rs):
    t = StringThread()
    for r in rs:
        t = getattr(t, r)("x")
    return t


def test_empty_threads():
    for t in (StringThread(), StringThread(None), StringThread([])):
        assert t.messages() == []
        assert t.completion() is None
        assert t.get_turn_weights() == []
        assert t.uuid() is None
        assert t.metadata is None
        with pytest.raises(CorvaneError) as info:
            t.last_content()
        assert info.value.args == ("Empty thread error",)
        with pytest.raises(CorvaneError, match="^Empty thread error$"):
            t.last_turn_fragments()


def test_builder_weights():
    t = StringThread([("user", "a")]).system("s").assistant("b").user("c").tool("r")
    assert t.get_turn_weights() == [0.0, 1.0, 1.0, 0.0, 0.0]
    assert [r for r, _ in t.get_fragments()] == ["user", "system", "assistant", "user", "tool"]
    assert t.get_fragments()[4][1] == [{"type": "tool_response", "content": "r"}]
    assert StringThread().tool("r", call_id="c1").get_fragments()[0][1] == [
        {"type": "tool_response", "call_id": "c1", "content": "r"}]


@pytest.mark.parametrize("method,args,expected", [
    ("with_weight_last_assistant_turn", (), [0, 0, 0, 0, 1]),
    ("with_weight_all_assistant_turns", (), [0, 1, 0, 1, 1]),
    ("with_weight_assistant_turns_from_index", (2,), [0, 0, 0, 0, 1]),
    ("with_weight_assistant_turns_from_index", (0,), [0, 1, 0, 1, 1]),
    ("with_weight_assistant_turns_from_index", (1,), [0, 0, 0, 1, 1]),
    ("with_weight_assistant_turns_from_index", (99,), [0, 0, 0, 0, 0]),
])
def test_weight_methods(method, args, expected):
    t = roles("user", "assistant", "user", "assistant", "assistant")
    before = t.get_turn_weights()
    assert getattr(t, method)(*args).get_turn_weights() == expected
    assert t.get_turn_weights() == before  # receiver unchanged


def test_assistant_role_is_exact():
    t = StringThread([("Assistant", "a"), ("assistant ", "b"), ("assistant", "c")])
    assert t.with_weight_all_assistant_turns().get_turn_weights() == [0, 0, 1]
    assert StringThread([("user", "u")]).with_weight_last_assistant_turn().get_turn_weights() == [0]


def test_messages_completion_and_turns():
    t = StringThread([("user", "q")]).assistant("a")
    assert t.messages() == [("user", "q")]
    assert [tuple(x) for x in t.get_turns()] == [("user", "q"), ("assistant", "a")]
    turns = t.get_turns()
    assert type(turns[0]).__name__ == "StringTurn" and turns[0].role == "user"
    assert type(turns[0]) is not type(turns[1])
    assert t.completion() == "a"
    assert t.user("again").completion() is None
    assert t.user("again").messages()[-1] == ("user", "again")


def test_mixed_fragments_plain_text_completion_and_last_content():
    data = "data:image/png;base64," + PNG_1x1
    t = corvane_client.StringThread.from_fragments(
        [("assistant", [{"type": "text", "text": "a"}, {"type": "image", "url": data},
                        {"type": "text", "text": "b"}, {"type": "reasoning", "text": "hm"}])])
    import asyncio
    t = asyncio.run(t)
    assert t.get_turns()[0].content == "a<|image|>b"
    assert t.completion() == "a <|image|> b"
    assert t.last_content() == "ab"
    assert t.messages() == []
    frags = t.last_turn_fragments()
    assert frags[1]["type"] == "image" and frags[1]["url"].startswith("data:image/png;base64,")


class Model:
    def __init__(self, v):
        self.v = v

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "properties": {"v": {"type": "integer"}}}

    def model_dump_json(self):
        return json.dumps({"v": self.v})


def test_structured_output_turn():
    t = StringThread([("user", "q")]).structured(Model(3))
    assert t.get_turn_weights() == [0.0, 1.0]
    frag = t.last_turn_fragments()[0]
    assert frag["type"] == "structured_output"
    assert frag["raw_text"] == frag["parsed_json"] == '{"v": 3}'
    assert json.loads(frag["schema"])["type"] == "object"
    assert t.last_content() == '{"v": 3}'
    with_text = StringThread().assistant("x").structured(Model(1))
    assert with_text.completion() == '{"v": 1}'
    with pytest.raises(AttributeError):
        StringThread().structured(object())


def test_last_content_prefers_structured_output():
    t = asyncio_run(StringThread.from_fragments([("assistant", [
        {"type": "text", "text": "x"},
        {"type": "structured_output", "raw_text": "r", "parsed_json": "{}", "schema": "s"}])]))
    assert t.last_content() == "{}"
    two = asyncio_run(StringThread.from_fragments(
        [("user", [{"type": "text", "text": "x"}, {"type": "text", "text": "y"}])]))
    assert two.last_content() == "xy"


def asyncio_run(c):
    import asyncio
    return asyncio.run(c)


def test_json_round_trip_and_golden_text():
    assert StringThread([("user", "Hi")]).to_json() == (
        '{"turns":[[{"role":"user","content":[{"Text":"Hi"}]},'
        '{"flavor":"PerToken","mult":0.0}]],"uuid":null}')
    t = StringThread([("user", "q")], metadata={"m": 1}).assistant("a").tool("r", "id")
    back = StringThread.from_json(t.to_json())
    assert back.metadata is None
    assert back.get_fragments() == t.get_fragments()
    assert back.get_turn_weights() == t.get_turn_weights()
    assert back.to_json() == t.to_json()


@pytest.mark.parametrize("text,uuid,count", [
    ('{"turns": []}', None, 0),
    ('{"uuid": "0190a3c8-7d1e-7000-8000-000000000001", "turns": [], "extra": 1}',
     "0190a3c8-7d1e-7000-8000-000000000001", 0),
    ('{"turns": [], "uuid": "0190A3C87D1E70008000000000000001"}',
     "0190a3c8-7d1e-7000-8000-000000000001", 0),
    ('[[[{"role":"user","content":[{"Text":"Hi"}]},{"flavor":"LastToken","mult":2.5}]], null]',
     None, 1),
    ('  {"turns": []}\n', None, 0),
])
def test_from_json_accepts(text, uuid, count):
    t = StringThread.from_json(text)
    assert t.uuid() == uuid
    assert len(t.get_turns()) == count


@pytest.mark.parametrize("text", [
    '{"uuid": null}',
    '{"turns": [], "turns": []}',
    '{"turns": []} x',
    '{"turns": [[{"role":"user","content":[]}]]}',
    '{"turns": [], "uuid": "not-a-uuid"}',
    "",
    "[",
])
def test_from_json_errors(text):
    with pytest.raises(CorvaneError) as info:
        StringThread.from_json(text)
    assert str(info.value).startswith("JSON error: ")


def test_value_semantics_and_shared_metadata():
    meta = {"k": 1}
    t = StringThread([("user", "a")], meta)
    u = t.user("x")
    assert len(t.get_turns()) == 1 and len(u.get_turns()) == 2
    assert u.metadata is meta
    meta["k"] = 2
    assert u.metadata["k"] == 2
    u.metadata = "other"
    assert t.metadata is meta and u.metadata == "other"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.metadata
    for derived in (t.with_weight_all_assistant_turns(), t.assistant("b"),
                    t.with_weight_assistant_turns_from_index(0)):
        assert derived.metadata is meta


def test_repr_quotes_and_escapes():
    t = StringThread([("user", 'a\nb "q" \\ \t\x01')])
    assert repr(t) == ('StringThreadWithMetadata(turns=[("user", "a\\nb \\"q\\" \\\\ \\t\\u{1}")], '
                       'metadata=...)')
    f = asyncio_run(StringThread.from_fragments([("assistant", [
        {"type": "reasoning", "text": "r"},
        {"type": "function_call", "call_id": "", "name": "f", "arguments": "{}"},
        {"type": "function_call", "call_id": "c", "name": "g", "arguments": "[]"},
        {"type": "tool_response", "content": "out"},
        {"type": "tool_response", "call_id": "c", "content": "o2"}])]))
    assert repr(f) == (
        'StringThreadWithMetadata(turns=[("assistant", "<thinking>r</thinking>\\n'
        '<function_call name=\\"f\\">{}</function_call>\\n'
        '<function_call name=\\"g\\" call_id=\\"c\\">[]</function_call>\\n'
        '<tool_response>out</tool_response>\\n'
        '<tool_response call_id=\\"c\\">o2</tool_response>")], metadata=...)')


@pytest.mark.parametrize("call,exc", [
    (lambda: StringThread("abc"), TypeError),
    (lambda: StringThread([("user", 1)]), TypeError),
    (lambda: StringThread([("user",)]), TypeError),
    (lambda: StringThread([["user", "x"]]), TypeError),
    (lambda: StringThread().user(5), TypeError),
    (lambda: StringThread().tool("x", call_id=3), TypeError),
    (lambda: StringThread().with_weight_assistant_turns_from_index(-1), OverflowError),
    (lambda: StringThread().with_weight_assistant_turns_from_index(1.5), TypeError),
    (lambda: StringThread.from_json(5), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()


def test_class_surface():
    assert StringThread.__text_signature__ == "(turns=None, metadata=None)"
    # The docstring is prose only: the signature line stays in __text_signature__.
    assert StringThread.__doc__.startswith("A conversation in text form")
    assert StringThread.user.__text_signature__ == "($self, content)"
    assert StringThread.from_dataset.__text_signature__ == "(raw_turns, metadata)"
    assert StringThread.structured.__doc__.startswith("Append a structured output")
    with pytest.raises(TypeError):
        TokenizedThread()


# A 1x1 opaque red PNG.
PNG_1x1 = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")


def tokenized(roles_tokens, weights=None, metadata=None, uuid=None):
    import _corvane_testing as t
    turns = [(r, toks, f"text of {r}") for r, toks in roles_tokens]
    return t.make_tokenized_thread(turns, weights or [0.0] * len(turns), metadata, uuid)


def test_tokenized_thread_reading():
    meta = {"a": 1}
    t = tokenized([("user", [1, 2]), ("assistant", [3, 4, 2**32 - 1])], [0.0, 1.0], meta,
                  "0190a3c8-7d1e-7000-8000-000000000001")
    turns = t.turns()
    assert [tuple(x) for x in turns] == [("user", [1, 2]), ("assistant", [3, 4, 2**32 - 1])]
    assert type(turns[0]).__name__ == "TokenizedTurn"
    assert [tuple(x) for x in t.get_turns()] == [tuple(x) for x in turns]
    assert t.last_content() == [3, 4, 2**32 - 1]
    assert t.len_last_turn() == 3
    assert t.get_fragments() == [("user", [{"type": "text", "text": "text of user"}]),
                                 ("assistant", [{"type": "text", "text": "text of assistant"}])]
    assert t.get_turn_weights() == [0.0, 1.0]
    assert t.uuid() == "0190a3c8-7d1e-7000-8000-000000000001"
    assert repr(t) == "TokenizedThreadWithMetadata(turns=2, metadata=...)"
    assert t.metadata is meta


def test_tokenized_thread_empty_and_weights():
    empty = tokenized([])
    assert empty.len_last_turn() == 0
    with pytest.raises(CorvaneError, match="^Empty thread error$"):
        empty.last_content()
    meta = []
    t = tokenized([("user", [1]), ("assistant", [2]), ("user", [3]), ("assistant", [4]),
                   ("assistant", [5])], metadata=meta)
    assert t.with_weight_last_assistant_turn().get_turn_weights() == [0, 0, 0, 0, 1]
    assert t.with_weight_all_assistant_turns().get_turn_weights() == [0, 1, 0, 1, 1]
    assert t.with_weight_assistant_turns_from_index(2).get_turn_weights() == [0, 0, 0, 0, 1]
    assert t.with_weight_all_assistant_turns().metadata is meta
    assert t.get_turn_weights() == [0.0] * 5
    t2 = t.with_weight_all_assistant_turns()
    t2.metadata = None
    assert t.metadata is meta
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.metadata
