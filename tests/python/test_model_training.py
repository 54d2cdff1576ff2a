"""Reading and training methods of the model classes, against an in-process fake session
(worker_sim's FakeModel, with scripted replies) that records every request: what is sent, in
which order, and what the recipe gets back."""
import asyncio
import gc
import json

import pytest

import corvane_client as cc
import _corvane_training_testing as mt
from conftest import recorded_requests


def thread(*turns):
    """A StringThread from (role, content, flavor, mult) tuples; content is a text or a list
    of fragment records."""
    out = []
    for role, content, flavor, mult in turns:
        fragments = [{"Text": content}] if isinstance(content, str) else content
        out.append([{"role": role, "content": fragments}, {"flavor": flavor, "mult": mult}])
    return cc.StringThread.from_json(json.dumps({"turns": out}))


def sent(worker, kind=None):
    """Recorded requests as (kind, payload), releases left out."""
    return [(k, p) for k, p in recorded_requests(worker)
            if k != "DeallocModel" and (kind is None or k == kind)]


def payloads(worker, kind):
    return [p for _, p in sent(worker, kind)]


@pytest.fixture
def worker():
    w = mt.Worker()
    yield w
    gc.collect()


@pytest.fixture
def model(worker):
    return worker.training_model()


def run(coro):
    return asyncio.run(coro)


USER_ASSISTANT = thread(("user", "ab", "PerToken", 0.0), ("assistant", "cd", "PerToken", 1.0))


# ---------------------------------------------------------------------------------------------
# Scoring and embedding


def test_logprobs_sums_shifted_values_with_the_serialized_weights(worker, model):
    worker.reply("serialize", serialized=([1, 2, 3], [0.0, 1.0, 1.0], 0))
    worker.reply("forward", floats=[-0.5, -0.25])
    assert run(model.logprobs(USER_ASSISTANT)) == -0.75
    kinds = [k for k, _ in sent(worker)]
    assert kinds == ["SerializeStringThread", "Forward"]
    (forward,) = payloads(worker, "Forward")
    assert forward == {"model_tag": "m", "tokens": [1, 2, 3], "image_patches": [],
                       "post_processor": "Logprobs", "adapter_idx": None,
                       "constrained_segments": []}


def test_logprobs_of_an_empty_serialization_is_zero(worker, model):
    worker.reply("serialize", serialized=([], [], 0))
    worker.reply("forward", floats=[])
    assert run(model.logprobs(USER_ASSISTANT)) == 0.0
    assert payloads(worker, "Forward")[0]["tokens"] == []


def test_too_short_a_logprob_reply_is_an_error(worker, model):
    worker.reply("serialize", serialized=([1, 2, 3], [1.0, 1.0, 1.0], 0))
    worker.reply("forward", floats=[-1.0])
    with pytest.raises(cc.CorvaneError, match="log-probabilities"):
        run(model.logprobs(USER_ASSISTANT))


def test_structured_output_becomes_a_constrained_segment_for_logprobs_only(worker, model):
    t = thread(("user", "q", "PerToken", 0.0),
               ("assistant", [{"Text": "x"},
                              {"StructuredOutput": {"raw_text": "{}", "parsed_json": "{}",
                                                    "schema": "S"}}], "PerToken", 1.0))
    run(model.logprobs(t))
    run(model.score_last_token(t))
    first, second = payloads(worker, "Forward")
    # Each turn opens with its role's id: user 0..2 ("q" at 1), assistant from 2 ("x" at 3),
    # the structured output "{}" tokens 4..6.
    assert first["constrained_segments"] == [[{"start": 4, "end": 6},
                                              {"schema": "S", "format": "json"}]]
    assert second["constrained_segments"] == []
    assert second["post_processor"] == "Score"


def test_per_token_values_keep_only_positive_weights(worker, model):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    worker.reply("serialize", serialized=([1, 2, 3, 4], [0.0, 1.0, 0.0, 2.0], 0))
    worker.reply("forward", floats=[-1.0, -2.0, -3.0])
    assert run(model.logprobs_per_token(tokenized)) == [-1.0, -3.0]
    worker.reply("serialize", serialized=([1, 2, 3], [1.0, 0.0, 1.0], 0))
    worker.reply("forward", floats=[0.1, 0.2, 0.3])
    assert run(model.score(tokenized)) == [0.10000000149011612, 0.30000001192092896]
    worker.reply("serialize", serialized=([1, 2, 3], [float("nan"), -1.0, 1.0], 0))
    worker.reply("forward", floats=[0.1, 0.2, 0.3])
    assert run(model.score(tokenized)) == [0.30000001192092896]
    forwards = payloads(worker, "Forward")
    assert [f["post_processor"] for f in forwards] == ["Logprobs", "Score", "Score"]
    assert [k for k, _ in sent(worker, "SerializeTokenizedThread")] == [
        "SerializeTokenizedThread"] * 3


def test_raw_logprobs_embed_and_rewards_send_their_arguments(worker, model):
    worker.reply("forward", floats=[-1.0, -2.0])
    assert run(model.raw_logprobs([5, 6, 7])) == [0.0, -1.0, -2.0]
    worker.reply("forward", floats=[-0.5])
    assert run(model.raw_logprobs([])) == [0.0, -0.5]
    assert [f["tokens"] for f in payloads(worker, "Forward")] == [[5, 6, 7], []]
    assert len(run(model.embed([1, 2]))) == 8
    assert payloads(worker, "EmbeddingRequest") == [
        {"model_tag": "m", "tokens_or_str": {"Tokens": [1, 2]}, "adapter_idx": None}]
    assert run(model.char_to_token_rewards("ab", [1.0, 2.0])) == [1.0, 2.0]
    assert payloads(worker, "CharToTokenRewards") == [
        {"model_tag": "m", "text": "ab", "char_rewards": [1.0, 2.0]}]
    # Rewards travel as 32-bit floats and come back widened exactly.
    assert run(model.char_to_token_rewards("a", [0.1])) == [0.10000000149011612]


def test_score_last_token(worker, model):
    worker.reply("forward", floats=[0.3, 0.7])
    assert run(model.score_last_token(USER_ASSISTANT)) == 0.699999988079071
    worker.reply("forward", floats=[])
    with pytest.raises(cc.CorvaneError, match="^Empty thread error$"):
        run(model.score_last_token(USER_ASSISTANT))


def test_worker_failures_reach_the_recipe(worker, model):
    worker.reply("forward", error="boom")
    with pytest.raises(cc.CorvaneError, match="^OstrelinError: boom$"):
        run(model.raw_logprobs([1]))
    worker.reply("serialize", error="no thread")
    with pytest.raises(cc.CorvaneError, match="^OstrelinError: no thread$"):
        run(model.logprobs(USER_ASSISTANT))
    assert len(payloads(worker, "Forward")) == 1  # no forward pass after a failed serialization
    worker.reply("embed", text="not floats")
    with pytest.raises(cc.CorvaneError, match="did not receive the expected response type"):
        run(model.embed([1]))


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.embed("abc"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.raw_logprobs([-1]), OverflowError, "tokens"),
    (lambda m: m.raw_logprobs([2 ** 32]), OverflowError, "tokens"),
    (lambda m: m.char_to_token_rewards("ab", "xy"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m: m.char_to_token_rewards(1, [1.0]), TypeError, "text"),
    (lambda m: m.logprobs("not a thread"), TypeError, "^thread: expected StringThread, got str$"),
    (lambda m: m.score(USER_ASSISTANT), TypeError, "^thread: expected TokenizedThread"),
])
def test_argument_errors_come_before_any_request(worker, model, call, exc, text):
    with pytest.raises(exc, match=text):
        call(model)
    assert sent(worker) == []


def test_methods_are_lazy_coroutines_with_their_names(worker, model):
    c = model.logprobs(USER_ASSISTANT)
    assert (c.__name__, c.__qualname__) == ("logprobs", "InferenceModel.logprobs")
    t = model.train_ppo(run(model.tokenize_thread(USER_ASSISTANT)), [], [], 0.1)
    assert (t.__name__, t.__qualname__) == ("train_ppo", "TrainingModel.train_ppo")
    assert [k for k, _ in sent(worker)] == ["TokenizeThread"]
    c.close()
    t.close()
    assert cc.InferenceModel.char_to_token_rewards.__text_signature__ == (
        "($self, text, char_rewards)")
    assert cc.TrainingModel.train_gspo.__text_signature__ == (
        "($self, thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, "
        "right_clip, kl_beta)")
    assert not hasattr(cc.InferenceModel, "train_ppo")


def test_inference_views_score_too(worker, model):
    worker.reply("forward", floats=[-1.0])
    assert run(model.inf().raw_logprobs([1, 2])) == [0.0, -1.0]


# ---------------------------------------------------------------------------------------------
# Training losses


def train_request(worker):
    (request,) = payloads(worker, "TrainRequest")
    return request


def test_ppo_request(worker, model):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    worker.reply("serialize", serialized=([10, 11, 12, 13], [0.0, 0.0, 1.0, 1.0], 0))
    assert run(model.train_ppo(tokenized, [-0.5, -0.25], [2.0, 3.0], 0.2)) is None
    assert [k for k, _ in sent(worker)][1:] == ["SerializeTokenizedThread", "TrainRequest"]
    assert train_request(worker) == {
        "model_tag": "m", "tokens": [10, 11, 12, 13], "image_patches": [],
        "loss_target": [0.0, 1.0, 1.0], "loss_qualifier": "kestrali.loss/ppo_loss",
        "adapter_idx": None,
        "loss_args": {"trajectory_logprobs": {"Floats": {"data": [0.0, -0.5, -0.25]}},
                      "advantages": {"Floats": {"data": [0.0, 2.0, 3.0]}},
                      "clip_range": {"Float": 0.2}},
        "cum_lens": [0, 4]}


def test_mask_mismatch_sends_no_training_request(worker, model):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    worker.reply("serialize", serialized=([10, 11, 12, 13], [0.0, 0.0, 1.0, 1.0], 0))
    with pytest.raises(cc.CorvaneError) as e:
        run(model.train_ppo(tokenized, [-0.5], [2.0, 3.0], 0.2))
    assert str(e.value) == 'ClientError: "Vector doesn\'t match mask"'
    assert payloads(worker, "TrainRequest") == []
    assert len(payloads(worker, "SerializeTokenizedThread")) == 1


@pytest.mark.parametrize("name, args, qualifier, keys, target", [
    ("train_grpo", ([1.0, 2.0], [3.0, 4.0], [5.0, 6.0], 0.1, 0.01), "kestrali.loss/grpo_loss",
     ["trajectory_logprobs", "reference_logprobs", "advantages", "clip_range", "kl_beta"],
     [1.0, 2.0]),
    ("train_gspo", ([1.0, 2.0], [3.0, 4.0], [0.5, 0.5, 0.5], -0.2, 0.2, 0.0),
     "kestrali.loss/gspo_loss",
     ["trajectory_logprobs", "reference_logprobs", "completion_lens", "advantage", "left_clip",
      "right_clip", "kl_beta"], [1.0, 2.0]),
    ("train_trust_region_mse", ([7.0, 8.0], [0.5, 0.25], 0.3), "kestrali.loss/tr_mse_loss",
     ["returns", "initial_values", "clip_range"], [0.0, 1.0, 2.0]),
    ("train_mse_per_token", ([7.0, 8.0],), "kestrali.loss/mse_loss_no_mask", ["target_value"],
     [0.0, 1.0, 2.0]),
])
def test_tokenized_losses(worker, model, name, args, qualifier, keys, target):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    worker.reply("serialize", serialized=([1, 2, 3], [0.0, 1.0, 2.0], 0))
    run(getattr(model, name)(tokenized, *args))
    r = train_request(worker)
    assert r["loss_qualifier"] == qualifier
    assert sorted(r["loss_args"]) == sorted(keys)
    assert r["loss_target"] == target
    assert r["tokens"] == [1, 2, 3] and r["cum_lens"] == [0, 3]


def test_gspo_counts_positive_weights_and_keeps_the_advantage(worker, model):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    worker.reply("serialize", serialized=([1, 2, 3, 4], [1.0, 0.0, 2.0, -1.0], 0))
    run(model.train_gspo(tokenized, [1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [9.0], 0.1, 0.2, 0.3))
    args = train_request(worker)["loss_args"]
    assert args["completion_lens"] == {"Ints": {"data": [2]}}
    assert args["advantage"] == {"Floats": {"data": [9.0]}}
    assert args["trajectory_logprobs"] == {"Floats": {"data": [0.0, 2.0, 3.0]}}


def test_language_modelling(worker, model):
    worker.reply("serialize", serialized=([1, 2, 3], [0.5, 1.0, 2.0], 0))
    run(model.train_language_modelling(USER_ASSISTANT))
    r = train_request(worker)
    assert (r["tokens"], r["loss_target"], r["loss_args"], r["cum_lens"]) == (
        [1, 2, 3], [1.0, 2.0], {}, [0, 3])
    assert r["loss_qualifier"] == "kestrali.loss/cross_entropy_loss"
    worker.reply("serialize", serialized=([], [], 0))
    with pytest.raises(cc.CorvaneError, match="^Empty thread error$"):
        run(model.train_language_modelling(USER_ASSISTANT))


def test_mse_trains_on_the_last_turn_alone(worker, model):
    t = thread(("system", "s", "PerToken", 1.0), ("user", "u", "Normalized", 0.5),
               ("assistant", "a", "PerToken", 1.0))
    before = t.get_turn_weights()
    run(model.train_mse(t, 2.5))
    (serialization,) = payloads(worker, "SerializeStringThread")
    assert [w for _, w in serialization["turns"]] == [
        {"flavor": "PerToken", "mult": 0.0}, {"flavor": "Normalized", "mult": 0.0},
        {"flavor": "LastToken", "mult": 1.0}]
    assert t.get_turn_weights() == before
    r = train_request(worker)
    # Two tokens a turn (its role's id and its letter); the last turn's last token alone counts.
    assert r["loss_target"] == [0.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    assert r["loss_args"] == {"target_value": {"Floats": {"data": [0.0] * 5 + [2.5]}}}
    assert r["loss_qualifier"] == "kestrali.loss/mse_loss"


def test_a_refused_training_request_fails(worker, model):
    worker.reply("train", worker_error=["oom"])
    with pytest.raises(cc.CorvaneError) as e:
        run(model.train_language_modelling(USER_ASSISTANT))
    assert str(e.value) == 'WorkerError: [\n    "oom",\n]'


def test_ranking_sends_the_negative_sample_first(worker, model):
    pos = thread(("user", "p", "PerToken", 1.0), ("assistant", "pp", "PerToken", 1.0))
    neg = thread(("user", "n", "PerToken", 1.0))
    worker.reply("serialize", serialized=([1, 2, 3, 4, 5], [0.0, 0.0, 1.0, 1.0, 1.0], 0))
    worker.reply("serialize", serialized=([7, 8, 9], [0.0, 0.5, 1.0], 0))
    before = pos.get_turn_weights()
    run(model.train_ranking(pos, neg))
    assert pos.get_turn_weights() == before
    first, second = payloads(worker, "SerializeStringThread")
    assert [w for _, w in first["turns"]] == [{"flavor": "PerToken", "mult": 0.0},
                                              {"flavor": "LastToken", "mult": 1.0}]
    assert [w for _, w in second["turns"]] == [{"flavor": "LastToken", "mult": 1.0}]
    r = train_request(worker)
    assert (r["tokens"], r["loss_target"], r["cum_lens"]) == (
        [7, 8, 9, 1, 2, 3, 4, 5], [0.0, 0.5, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0], [0, 3, 8])
    assert (r["image_patches"], r["loss_args"]) == ([], {})
    assert r["loss_qualifier"] == "kestrali.loss/ranking_loss"


def test_dpo_arguments(worker, model):
    worker.reply("serialize", serialized=([1, 2, 3], [0.0, 1.0, 1.0], 0))
    worker.reply("serialize", serialized=([4, 5, 6, 7, 8], [0.0, 0.0, 1.0, 1.0, 1.0], 0))
    run(model.train_dpo(USER_ASSISTANT, USER_ASSISTANT, -1.5, -2.5, 0.1))
    r = train_request(worker)
    assert r["tokens"] == [4, 5, 6, 7, 8, 1, 2, 3]
    assert r["loss_target"] == [1.0]
    assert r["cum_lens"] == [0, 5, 8]
    assert r["loss_args"] == {"ref_good_logprobs": {"Floats": {"data": [-1.5]}},
                              "ref_bad_logprobs": {"Floats": {"data": [-2.5]}},
                              "completion_lens": {"Ints": {"data": [3, 2]}},
                              "beta": {"Float": 0.1}}
    assert r["loss_qualifier"] == "kestrali.loss/dpo_loss"


@pytest.mark.parametrize("method", ["train_ranking", "train_dpo"])
@pytest.mark.parametrize("image_in", ["pos", "neg"])
def test_paired_samples_with_images_are_refused(worker, model, method, image_in):
    worker.reply("serialize", serialized=([1, 2], [1.0, 1.0], 1 if image_in == "pos" else 0))
    worker.reply("serialize", serialized=([3], [1.0], 1 if image_in == "neg" else 0))
    extra = (0.0, 0.0, 0.1) if method == "train_dpo" else ()
    with pytest.raises(cc.CorvaneError, match="not yet implemented"):
        run(getattr(model, method)(USER_ASSISTANT, USER_ASSISTANT, *extra))
    assert len(payloads(worker, "SerializeStringThread")) == 2
    assert payloads(worker, "TrainRequest") == []


def test_failed_positive_serialization_skips_the_negative(worker, model):
    worker.reply("serialize", error="bad")
    with pytest.raises(cc.CorvaneError, match="OstrelinError: bad"):
        run(model.train_ranking(USER_ASSISTANT, USER_ASSISTANT))
    assert len(payloads(worker, "SerializeStringThread")) == 1


@pytest.mark.parametrize("call, exc, text", [
    (lambda m, t: m.train_ppo(t, "ab", [], 0.1), TypeError, "Can't extract `str` to `Vec`"),
    (lambda m, t: m.train_ppo(t, [], [], "x"), TypeError, "clip_range"),
    (lambda m, t: m.train_grpo(t, [], ["a"], [], 0.1, 0.1), TypeError, "reference_logprobs"),
    (lambda m, t: m.train_mse(t, 1.0), TypeError, "thread"),
    (lambda m, t: m.train_ranking(USER_ASSISTANT, t), TypeError, "^neg_thread: "),
    (lambda m, t: m.train_dpo(t, USER_ASSISTANT, 0, 0, 0), TypeError, "^sample_pos: "),
    (lambda m, t: m.train_dpo(USER_ASSISTANT, USER_ASSISTANT, 0, 0, None), TypeError, "beta"),
])
def test_training_argument_errors(worker, model, call, exc, text):
    tokenized = run(model.tokenize_thread(USER_ASSISTANT))
    with pytest.raises(exc, match=text):
        call(model, tokenized)
    assert [k for k, _ in sent(worker)] == ["TokenizeThread"]


# ---------------------------------------------------------------------------------------------
# Optimizer step


def test_optimizer_steps_are_numbered_from_the_shared_counter(worker, model):
    assert model.get_optim_step() == 1
    assert run(model.optim_step(1e-3, 0.0, 1.0, False)) == {"loss": 1.25, "grad_norm": 0.5}
    copy = model.temperature(0.5)
    run(copy.optim_step(1e-3, 0.0, 1.0, False))
    assert model.get_optim_step() == 3
    model.set_optim_step(10)
    never_awaited = model.optim_step(1e-3, 0.0, 1.0, False)
    never_awaited.close()
    run(model.optim_step(1e-3, 0.0, 1.0, False))
    assert [p["step"] for p in payloads(worker, "OptimStep")] == [1, 2, 10]
    assert copy.get_optim_step() == 11
    assert payloads(worker, "OptimStep")[0] == {"lr": 0.001, "wd": 0.0, "max_grad_norm": 1.0,
                                                "step": 1, "model_tag": "m",
                                                "adapter_idx": None}
    assert len(payloads(worker, "GetLogs")) == 3


def test_refused_step_without_skipping_fails_and_uses_its_number(worker, model):
    worker.reply("optim", worker_error=["a", "b"])
    with pytest.raises(cc.CorvaneError) as e:
        run(model.optim_step(1.0, 0.0, 1.0, False))
    assert str(e.value) == 'ClientError: "a, b"'
    assert payloads(worker, "GetLogs") == []
    run(model.optim_step(1.0, 0.0, 1.0, False))
    assert [p["step"] for p in payloads(worker, "OptimStep")] == [1, 2]


def test_skipped_step_returns_the_logs(worker, model):
    # The warning it logs is checked where the log subscriber can be captured (C++ tests).
    worker.reply("optim", worker_error=["nan"])
    assert run(model.optim_step(1.0, 0.0, 1.0, True)) == {"loss": 1.25, "grad_norm": 0.5}
    assert len(payloads(worker, "GetLogs")) == 1


@pytest.mark.parametrize("reply, outcome", [
    ({"text": "{}"}, {}),
    ({"text": '{"loss":NaN}'},
     'ClientError: "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably '
     'there\'s a nan?\'{\\"loss\\":NaN}\'"'),
    ({"floats": [1.0]}, 'ClientError: "Could not parse response"'),
    ({"error": "gone"}, "OstrelinError: gone"),
])
def test_logs_replies(worker, model, reply, outcome):
    worker.reply("logs", **reply)
    if isinstance(outcome, dict):
        assert run(model.optim_step(1.0, 0.0, 1.0, False)) == outcome
    else:
        with pytest.raises(cc.CorvaneError) as e:
            run(model.optim_step(1.0, 0.0, 1.0, False))
        assert str(e.value) == outcome


def test_optimizer_argument_errors(worker, model):
    with pytest.raises(TypeError, match="skip_nan_gradients"):
        model.optim_step(1.0, 0.0, 1.0, 1)
    with pytest.raises(TypeError, match="lr"):
        model.optim_step("x", 0.0, 1.0, True)
    assert model.get_optim_step() == 1
    assert not hasattr(model.inf(), "optim_step")


# ---------------------------------------------------------------------------------------------
# Save, clone and tangents


def test_save_sends_the_path_and_project(worker, model):
    assert run(model.save("checkpoint-3", False)) == "proj/model_name://checkpoint-3"
    run(model.save("c", True, draft_target="d", num_draft_steps=500))
    run(model.save("c", True, None, 0))
    first, second, third = payloads(worker, "Save")
    assert first == {"save_path": "model_name://checkpoint-3", "model_tag": "m",
                     "inference_only": False, "model_key": None, "project": "proj",
                     "draft_target": None, "num_draft_steps": None}
    assert (second["draft_target"], second["num_draft_steps"]) == ("d", 500)
    assert third["num_draft_steps"] == 0
    with pytest.raises(OverflowError, match="num_draft_steps"):
        model.save("c", True, None, -1)
    with pytest.raises(TypeError, match="inference_only"):
        model.save("c", 1)


def test_clones_are_numbered_across_handles(worker, model):
    tooled = model.tools([cc.Tool("t", "d", None)])
    first = run(tooled.clone_inf())
    worker.reply("clone", worker_error=["busy"])
    with pytest.raises(cc.CorvaneError, match="WorkerError"):
        run(model.clone_inf())
    third = run(model.clone_inf())
    assert [p["target_model_tag"] for p in payloads(worker, "CloneInf")] == [
        "m_clone_0", "m_clone_1", "m_clone_2"]
    assert payloads(worker, "CloneInf")[0] == {"source_model_tag": "m",
                                               "target_model_tag": "m_clone_0",
                                               "src_adapter_idx": None,
                                               "dst_adapter_idx": None}
    assert type(first) is cc.InferenceModel
    assert first.is_scalar() is False
    worker.reply("forward", floats=[])
    run(first.raw_logprobs([1]))
    assert payloads(worker, "Forward")[0]["model_tag"] == "m_clone_0"
    del first, third
    gc.collect()
    freed = [p["model_tag"] for k, p in recorded_requests(worker) if k == "DeallocModel"]
    assert sorted(freed) == ["m_clone_0", "m_clone_2"]  # the training model lives on


def test_train_tangents(worker, model):
    assert run(model.train_tangents([1, 2], [(3, [255, 0]), (1, b"\x07")], [0.5], [9])) is None
    assert run(model.train_tangents([], [], [], [])) is None
    first, second = payloads(worker, "TrainTangents")
    assert first == {"model_tag": "m", "prompt": [1, 2], "adapter_idx": None,
                     "image_patches": [[3, [255, 0]], [1, [7]]], "tangents": [0.5],
                     "targets": [9]}
    assert second["prompt"] == [] and second["image_patches"] == []
    with pytest.raises(OverflowError, match="image_patches"):
        model.train_tangents([], [(0, [256])], [], [])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        model.train_tangents("ab", [], [], [])


def test_a_closed_session_fails_every_call_and_still_uses_up_numbers(worker, model):
    worker.close()
    calls = [model.optim_step(1.0, 0.0, 1.0, True), model.clone_inf(), model.save("c", False),
             model.train_language_modelling(USER_ASSISTANT), model.raw_logprobs([1]),
             model.train_tangents([1], [], [0.5], [2])]
    for c in calls:
        with pytest.raises(cc.CorvaneError,
                           match="^WebSocketDisconnectionError: channel closed$"):
            run(c)
    assert model.get_optim_step() == 2
    assert sent(worker) == []
