"""The model classes that exist without a worker session: Tool and the class shapes."""
import pytest

import corvane_client as cc


def test_tool_keeps_its_fields_read_only():
    params = {"type": "object"}
    t = cc.Tool("search", "finds things", params)
    assert (t.name, t.description) == ("search", "finds things")
    assert t.parameters is params  # kept by reference, converted only when attached
    for attr in ("name", "description", "parameters"):
        with pytest.raises(AttributeError):
            setattr(t, attr, "x")


@pytest.mark.parametrize(
    "args, shown",
    [
        (("a", "line\n", {"type": "object"}),
         'Tool(name="a", description="line\\n", parameters=Some("..."))'),
        (('q"b', "", None), 'Tool(name="q\\"b", description="", parameters=None)'),
    ],
)
def test_tool_repr(args, shown):
    assert repr(cc.Tool(*args)) == shown


def test_tool_arguments_are_required_and_typed():
    with pytest.raises(TypeError):
        cc.Tool("a", "b")
    with pytest.raises(TypeError, match="name"):
        cc.Tool(1, "b", None)
    assert cc.Tool.__text_signature__ == "(name, description, parameters)"


@pytest.mark.parametrize("cls", [cc.InferenceModel, cc.TrainingModel, cc.CorvaneClient,
                                 cc.ModelBuilder])
def test_handed_out_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_training_model_is_an_inference_model():
    assert issubclass(cc.TrainingModel, cc.InferenceModel)
    assert not hasattr(cc.InferenceModel, "get_optim_step")
    assert cc.InferenceModel.generate.__text_signature__ == "($self, thread, return_timings=False)"
    assert cc.ModelBuilder.with_adapter.__doc__.endswith(
        "- LoRA models default to using the adapter (equivalent to `with_adapter(true)`)")


@pytest.mark.parametrize("args, kwargs, exc", [
    ((1, 1), {}, TypeError),
    (("ws://x", -1), {}, OverflowError),
    (("ws://x", "1"), {}, TypeError),
    (("ws://x", 1), {"default_headers": {"a": 1}}, TypeError),
    (("ws://x", 1), {"default_headers": ["a"]}, TypeError),
    (("ws://x", 1), {"ttl_after_disconnect_s": -1}, OverflowError),
    (("ws://x", 1), {"project": 3}, TypeError),
])
def test_get_client_converts_arguments_at_the_call(args, kwargs, exc):
    with pytest.raises(exc):
        cc.get_client(*args, **kwargs)


def test_get_client_is_lazy():
    coro = cc.get_client("ws://127.0.0.1:9", 1)
    assert (coro.__name__, coro.__qualname__) == ("get_client", "get_client")
    coro.close()  # never run: no runtime was started, nothing was sent
    assert cc.get_client.__text_signature__ == (
        "(addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, "
        "default_headers=None, ttl_after_disconnect_s=..., name=None)")
