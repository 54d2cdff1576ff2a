import json
import re

import pytest

import corvane_client
from corvane_client import (EvalSample, EvalSampleInteraction, EvaluationArtifactBase, Grade,
                            StringThread)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def sample(thread=None, grades=None, source=None):
    thread = thread or StringThread([("user", "Hi")])
    return EvalSample(EvalSampleInteraction(thread, source), grades or [], "ds")


def artifact():
    return EvaluationArtifactBase("n", "u", "i", extra=5)


def test_ids_are_fresh_v4_uuids_and_assignable():
    a, b = sample(), sample()
    assert UUID4.match(a.id) and UUID4.match(b.id) and a.id != b.id
    a.id = "mine"
    assert a.id == "mine"


def test_grades_are_copied_then_shared_by_reference():
    g = Grade(0.5, "g")
    s = sample(grades=[g])
    assert s.grades[0] is not g and s.grades[0].value == 0.5
    assert s.grades is s.grades
    s.grades.append(Grade(1, "h"))
    assert repr(s) == f"EvalSample(id='{s.id}', dataset_key='ds', grades_count=2)"
    mine = [Grade(2, "x")]
    s.grades = mine
    assert s.grades is mine
    with pytest.raises(TypeError):
        s.grades = (Grade(1, "x"),)
    with pytest.raises(TypeError):
        EvalSample(s.interaction, "abc", "ds")
    with pytest.raises(TypeError):
        EvalSample(s.interaction, [1], "ds")


def test_interaction_and_thread_are_values():
    meta = {"m": 1}
    s = sample(StringThread([("user", "a")], meta), source="src")
    i = s.interaction
    i.source = "changed"
    assert s.interaction.source == "src"
    th = s.interaction.thread
    assert th.metadata is meta
    th.metadata = "x"
    assert s.interaction.thread.metadata is meta
    i2 = EvalSampleInteraction(StringThread([("user", "b")]))
    s.interaction = i2
    assert s.interaction.thread.get_turns()[0].content == "b"
    with pytest.raises(TypeError):
        EvalSampleInteraction("not a thread")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.interaction


@pytest.mark.parametrize("args,text", [
    ((1.0, "g"), "Grade(value=1, grader_key='g', reasoning=None)"),
    ((0.5, "g", "why"), "Grade(value=0.5, grader_key='g', reasoning='why')"),
    ((0.1, "g"), "Grade(value=0.1, grader_key='g', reasoning=None)"),
    ((1e20, "g"), "Grade(value=100000000000000000000, grader_key='g', reasoning=None)"),
    ((float("nan"), "g"), "Grade(value=NaN, grader_key='g', reasoning=None)"),
    ((float("-inf"), "g"), "Grade(value=-inf, grader_key='g', reasoning=None)"),
])
def test_grade_repr(args, text):
    assert repr(Grade(*args)) == text


def test_grade_value_is_f32():
    g = Grade(0.1, "g")
    assert g.value == 0.10000000149011612
    g.value = 2
    assert g.value == 2.0
    with pytest.raises(TypeError):
        g.value = "x"
    with pytest.raises(TypeError):
        g.grader_key = None
    g.reasoning = None
    with pytest.raises(TypeError):
        Grade("1", "g")


def test_artifact_base():
    a = artifact()
    assert a.kind == "eval"
    assert repr(a) == "EvaluationArtifactBase(id='i', name='n', uri='u')"
    with pytest.raises(AttributeError):
        a.kind = "other"
    a.name = "m"
    assert a.name == "m"
    assert a.samples_to_kestrali_json([]) == []
    with pytest.raises(TypeError):
        class Sub(EvaluationArtifactBase):
            pass


def test_golden_sample_text():
    t = asyncio_run(StringThread.from_fragments([
        ("user", [{"type": "text", "text": "Hi"}]),
        ("assistant", [{"type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"}])]))
    s = sample(t, grades=[Grade(1.0, "g", "ok")])
    [text] = artifact().samples_to_kestrali_json([s])
    assert text == (
        '{"interaction":{"New":{"turns":['
        '{"role":"user","content":[{"type":"text","text":"Hi"}],"metadata":null},'
        '{"role":"assistant","content":[{"type":"text","text":"f({})"}],"metadata":null}],'
        '"metadata":null,"completion_tokens_count":null,"prompt_tokens_count":null,'
        '"model_key":"","usage_id":null}},'
        '"grades":[{"value":1.0,"grader_key":"g","reasoning":"ok"}],'
        '"dataset_key":"ds","id":"' + s.id + '"}')


def test_every_fragment_kind_and_metadata():
    from test_thread import PNG_1x1
    t = asyncio_run(StringThread.from_fragments([("assistant", [
        {"type": "text", "text": "t"},
        {"type": "image", "url": "data:image/png;base64," + PNG_1x1},
        {"type": "structured_output", "raw_text": "raw", "parsed_json": "{\"a\":1}", "schema": "s"},
        {"type": "reasoning", "text": "why"},
        {"type": "tool_response", "call_id": "c", "content": "out"}])], metadata={"k": [1, 2]}))
    t = StringThread.from_json(t.to_json().replace('"uuid":null',
                                                   '"uuid":"0190a3c8-7d1e-7000-8000-000000000001"'))
    t.metadata = {"k": [1, 2]}
    [text] = artifact().samples_to_kestrali_json([sample(t, source="model-a")])
    new = json.loads(text)["interaction"]["New"]
    content = new["turns"][0]["content"]
    assert content[0] == {"type": "text", "text": "t"}
    assert content[1]["type"] == "image" and content[1]["url"].startswith("data:image/png;base64,")
    assert content[2:] == [{"type": "text", "text": '{"a":1}'}, {"type": "text", "text": "why"},
                           {"type": "text", "text": "out"}]
    assert new["metadata"] == {"k": [1, 2]}
    assert new["model_key"] == "model-a"
    assert new["usage_id"] == "0190a3c8-7d1e-7000-8000-000000000001"


def test_unconvertible_metadata_becomes_null():
    s = sample(StringThread([("user", "a")], {"x": [float("nan")]}))
    [text] = artifact().samples_to_kestrali_json([s])
    assert json.loads(text)["interaction"]["New"]["metadata"] is None


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
def test_metadata_whose_text_stops_the_recipe_is_not_left_out(raised):
    class Text:
        def __str__(self):
            raise raised

    s = sample(StringThread([("user", "a")], {"x": Text()}))
    with pytest.raises(BaseException) as e:
        artifact().samples_to_kestrali_json([s])
    assert e.value is raised


def test_bad_grade_item_raises_value_error():
    s = sample(grades=[Grade(1, "g")])
    s.grades = [Grade(1, "g"), 3]
    with pytest.raises(ValueError) as info:
        artifact().samples_to_kestrali_json([s])
    assert str(info.value) == ("Failed to convert sample: PythonError(TypeError("
                               "'expected Grade, got int'))")
    with pytest.raises(TypeError):
        artifact().samples_to_kestrali_json("abc")
    with pytest.raises(TypeError):
        artifact().samples_to_kestrali_json([1])


def test_interaction_repr_shows_thread_debug_form():
    meta = object()
    i = EvalSampleInteraction(StringThread([("user", "Hi")], meta), "src")
    assert repr(i) == (
        f"EvalSampleInteraction(thread=StringThreadWithMetadata {{ metadata: Py({hex(id(meta))}), "
        "inner: StringThread { turns: [(Turn { role: \"user\", content: [Text(\"Hi\")] }, "
        "TurnWeight { flavor: PerToken, mult: 0.0 })], uuid: None } }, source='src')")
    assert repr(EvalSampleInteraction(StringThread())).endswith("source=None)")


def asyncio_run(c):
    import asyncio
    return asyncio.run(c)
