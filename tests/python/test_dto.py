import pytest

import _corvane_testing as t

HEAD = {"grader_id": "0190a3c8-7d1e-7000-8000-000000000001", "key": "key",
        "metric_id": "0190a3c8-7d1e-7000-8000-0000000000ff", "name": "name"}


@pytest.mark.parametrize("kind,config", [
    ("Custom", {"type": "Custom", "description": None}),
    ("Prebuilt", {"type": "Prebuilt", "prebuilt_config_key": "Faithfulness", "model_uri": "uri",
                  "model_key": "mkey"}),
    ("Remote", {"type": "Remote", "url": "https://grader", "version": "v1",
                "description": "remote"}),
    ("Function", {"type": "Function", "source_code": "def f(): pass", "description": None}),
    ("Judge", {"type": "Judge", "model_uri": "uri", "model_key": "mkey", "criteria": "crit",
               "examples": [{"id": "0190a3c8-7d1e-7000-8000-000000000002",
                             "input": [{"role": "user", "content": "q",
                                        "metadata": {"scores": [1, 0.5, None], "tag": "x"}},
                                       {"role": "assistant", "content": "a", "metadata": None}],
                             "reasoning": None, "output": "out", "pass": True}],
               "system_template": "sys", "user_template": "usr"}),
])
def test_grader_dictionaries(kind, config):
    d = t.grader_dict(kind)
    assert d == {**HEAD, "config": config}
    assert list(d) == ["grader_id", "key", "metric_id", "name", "config"]
    assert list(d["config"]) == list(config)
    if kind == "Judge":
        example = d["config"]["examples"][0]
        assert example["pass"] is True
        scores = example["input"][0]["metadata"]["scores"]
        assert [type(x) for x in scores] == [int, float, type(None)]
