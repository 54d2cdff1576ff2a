"""Grader and chat records as the Python dictionaries a recipe validates."""
import re

import pytest

import _corvane_hooks as h

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
SOURCE = "def grade(x):\n    return 1.0\n"


def same(got, want):
    # repr tells key order, True from 1 and 1 from 1.0 apart.
    return repr(got) == repr(want)


JUDGE_EXAMPLES = [
    {"id": "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8fa0",
     "input": [{"role": "user", "content": "hi",
                "metadata": {"tags": [1, 0.5, None], "b": {"z": 1, "a": 2}}},
               {"role": "assistant", "content": "hello", "metadata": None}],
     "reasoning": "friendly", "output": "PASS", "pass": True},
    {"id": "a2b3c4d5-e6f7-0819-2a3b-4c5d6e7f90a1",
     "input": [], "reasoning": None, "output": "FAIL", "pass": False},
]


def judge(examples):
    return {"type": "Judge", "model_uri": "model://judge", "model_key": "judge-key",
            "criteria": "Is it polite?", "examples": examples,
            "system_template": "sys {x}", "user_template": "user {y}"}


def prebuilt(key):
    return {"type": "Prebuilt", "prebuilt_config_key": key, "model_uri": "model://pre",
            "model_key": "pre"}


CASES = [
    ("Judge", "empty", judge([])),
    ("Judge", "examples", judge(JUDGE_EXAMPLES)),
    ("Prebuilt", "AnswerRelevancy", prebuilt("AnswerRelevancy")),
    ("Prebuilt", "ContextRelevancy", prebuilt("ContextRelevancy")),
    ("Prebuilt", "Faithfulness", prebuilt("Faithfulness")),
    ("Remote", "", {"type": "Remote", "url": "https://grader.example/v1", "version": "2",
                    "description": "remote"}),
    ("Custom", "none", {"type": "Custom", "description": None}),
    ("Custom", "checks tone", {"type": "Custom", "description": "checks tone"}),
    ("Function", "none", {"type": "Function", "source_code": None, "description": None}),
    ("Function", "scores one", {"type": "Function", "source_code": SOURCE,
                                "description": "scores one"}),
]


@pytest.mark.parametrize("kind,variant,config", CASES, ids=[f"{k}-{v}" for k, v, _ in CASES])
def test_grader_dictionary(kind, variant, config):
    got = h.grader_dict(kind, variant)
    want = {"grader_id": "a3b4c5d6-e7f8-091a-2b3c-4d5e6f8091a2", "key": "grader-key",
            "metric_id": "a4b5c6d7-e8f9-0a1b-2c3d-4e5f708192a3", "name": "Grader name",
            "config": config}
    assert same(got, want), got


def test_every_kind_is_covered_in_declaration_order():
    kinds = h.grader_kinds()
    assert kinds == ["Judge", "Prebuilt", "Remote", "Custom", "Function"]
    assert {k for k, _, _ in CASES} == set(kinds)


def test_uuids_are_lower_case_hyphenated_text():
    got = h.grader_dict("Judge", "examples")
    ids = [got["grader_id"], got["metric_id"]] + [e["id"] for e in got["config"]["examples"]]
    for text in ids:
        assert UUID.fullmatch(text), text


def test_every_call_builds_new_objects():
    first = h.grader_dict("Judge", "examples")
    first["config"]["examples"][0]["input"].clear()
    first["config"]["type"] = "changed"
    assert same(h.grader_dict("Judge", "examples")["config"], judge(JUDGE_EXAMPLES))


@pytest.mark.parametrize("metadata,want", [
    (None, None),
    ("null", None),
    ('{"tags":[1,0.5,null]}', {"tags": [1, 0.5, None]}),
    ('{"z":1,"a":{"y":[],"b":{}}}', {"z": 1, "a": {"y": [], "b": {}}}),
    ('{"t":true,"f":false,"s":"","u":"h\\u00e9\\n"}',
     {"t": True, "f": False, "s": "", "u": "hé\n"}),
    ('[18446744073709551615,-9223372036854775808,1.0,1e300,-0.0]',
     [18446744073709551615, -9223372036854775808, 1.0, 1e300, -0.0]),
    ('"just text"', "just text"),
    ("7", 7),
])
def test_chat_message_dictionary(metadata, want):
    got = h.chat_message_dict("user", "hi", metadata)
    assert same(got, {"role": "user", "content": "hi", "metadata": want}), got
