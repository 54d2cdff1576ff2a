# Type stubs of the `corvane_client` extension module. The docstrings are those of the module,
# written in by scripts/stub_docs.py.

from collections.abc import Coroutine, Sequence
from typing import Any, Literal, NamedTuple, final, overload

from . import utils as utils

__all__ = [
    "CorvaneError",
    "Tool",
    "InferenceModel",
    "TrainingModel",
    "CorvaneClient",
    "ModelBuilder",
    "StringThread",
    "TokenizedThread",
    "get_client",
    "EvalSample",
    "EvalSampleInteraction",
    "Grade",
    "EvaluationArtifactBase",
    "Timings",
    "ControlPlaneClient",
    "DEFAULT_MAX_DRAFT_STEPS",
    "utils",
]

DEFAULT_MAX_DRAFT_STEPS: int

# The metaclass of the module's classes.
class _BindingType(type): ...

class CorvaneError(Exception): ...

# Threads

class StringTurn(NamedTuple):
    """StringTurn(role, content)"""
    role: str
    """Alias for field number 0"""
    content: str
    """Alias for field number 1"""

class TokenizedTurn(NamedTuple):
    """TokenizedTurn(role, content)"""
    role: str
    """Alias for field number 0"""
    content: list[int]
    """Alias for field number 1"""

class StringThread(metaclass=_BindingType):
    """A conversation in text form: an ordered list of turns, each with a role, its content
    fragments and a training weight, plus an optional UUID and a free `metadata` object.

    Threads are values: every builder and weight method returns a new thread and leaves the
    receiver unchanged; only `metadata` can be assigned in place. Derived threads share the
    very same metadata object.

    Args:
        turns: optional sequence of (role, text) pairs; each becomes a turn with weight 0.0.
        metadata: any object carried along with the thread (never sent to the worker).

    Raises:
        TypeError: `turns` is a str or holds something other than (str, str) pairs.
    """
    def __init__(
        self, turns: Sequence[tuple[str, str]] | None = None, metadata: Any = None
    ) -> None:
        """Create a thread; see the class docstring."""
    @property
    def metadata(self) -> Any:
        """The thread's metadata object (any object, None by default); assignable."""
    @metadata.setter
    def metadata(self, value: Any) -> None: ...
    def user(self, content: str) -> StringThread:
        """Return a new thread with a "user" turn holding `content` appended (weight 0.0).

        Args:
            content: the turn's text.

        Raises:
            TypeError: `content` is not a str.
        """
    def system(self, content: str) -> StringThread:
        """Return a new thread with a "system" turn holding `content` appended (weight 1.0).

        Args:
            content: the turn's text.

        Raises:
            TypeError: `content` is not a str.
        """
    def assistant(self, content: str) -> StringThread:
        """Return a new thread with an "assistant" turn holding `content` appended (weight 1.0).

        Args:
            content: the turn's text.

        Raises:
            TypeError: `content` is not a str.
        """
    def tool(self, content: str, call_id: str | None = None) -> StringThread:
        """Return a new thread with a "tool" turn holding one tool response (weight 0.0).

        Args:
            content: the tool's answer.
            call_id: the id of the function call it answers, or None.

        Raises:
            TypeError: an argument is not a str (or None for `call_id`).
        """
    def structured(self, value: Any) -> StringThread:
        """Append a structured output assistant turn from a pydantic BaseModel instance.
        The schema is derived from the model's class, and the value is serialized to JSON.
        """
    def with_weight_all_assistant_turns(self) -> StringThread:
        """Return a copy in which every assistant turn has weight 1.0 and every other turn 0.0."""
    def with_weight_last_assistant_turn(self) -> StringThread:
        """Return a copy in which only the last assistant turn has weight 1.0 (all others 0.0)."""
    def with_weight_assistant_turns_from_index(self, start_index: int) -> StringThread:
        """Return a copy in which the assistant turns numbered `start_index` and above (counting
        assistant turns only, from 0) have weight 1.0 and all other turns 0.0.

        Args:
            start_index: a non-negative int.

        Raises:
            TypeError, OverflowError: `start_index` is not a non-negative int.
        """
    def messages(self) -> list[tuple[str, str]]:
        """Return the turns as (role, text) pairs, leaving out a final assistant turn.

        Images are shown as "<|image|>"; reasoning and tool-call fragments are left out.
        """
    def completion(self) -> str | None:
        """Return the text of the last turn when it is an assistant turn, else None.

        Its text, image and structured-output fragments are joined with single spaces.
        """
    def last_content(self) -> str:
        """Return the content of the last turn: the JSON of its first structured output if it has
        one, else its text fragments joined without separator.

        Raises:
            CorvaneError: the thread is empty ("Empty thread error").
        """
    def last_turn_fragments(self) -> list[dict[str, str]]:
        """Return the last turn's fragments as dicts ("type" plus the fragment's fields).

        Raises:
            CorvaneError: the thread is empty ("Empty thread error").
        """
    def get_turns(self) -> list[StringTurn]:
        """Return one named tuple StringTurn(role, content) per turn, `content` the turn's text."""
    def get_fragments(self) -> list[tuple[str, list[dict[str, str]]]]:
        """Return one (role, list of fragment dicts) pair per turn."""
    def get_turn_weights(self) -> list[float]:
        """Return the turns' weights as a list of floats."""
    def uuid(self) -> str | None:
        """Return the thread's UUID as hyphenated lower-case text, or None."""
    def to_json(self) -> str:
        """Return the thread as JSON text: {"turns": [[turn, weight], ...], "uuid": ...}.

        The metadata is not written.

        Raises:
            CorvaneError: the thread cannot be written ("JSON error: ...").
        """
    @staticmethod
    def from_json(json_str: str) -> StringThread:
        """Read a thread from the JSON text that `to_json` writes; its metadata is None.

        Args:
            json_str: the JSON text.

        Raises:
            CorvaneError: the text is not a valid thread ("JSON error: ...").
            TypeError: `json_str` is not a str.
        """
    @staticmethod
    def from_dataset(
        raw_turns: Sequence[tuple[str, Any]], metadata: Any
    ) -> Coroutine[Any, Any, StringThread]:
        """Build a thread from dataset rows.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            raw_turns: sequence of (role, content) pairs; content is a str or a list of fragment
                dicts with a "type" of "text", "image", "reasoning", "function_call" or
                "tool_response" ("value" may stand for "text" and "url"). Images are loaded
                from files, http(s) URLs or data URLs when awaited.
            metadata: any object, stored on the new thread.

        Returns:
            Awaitable[StringThread]; every turn has weight 0.0.

        Raises:
            TypeError: `raw_turns` is not a sequence of (str, content) pairs (at the call).
            CorvaneError: a row is malformed or an image cannot be loaded
                ("Invalid dataset format: ...").
        """
    @staticmethod
    def from_fragments(
        raw_turns: Sequence[tuple[str, Sequence[dict[str, str]]]], metadata: Any = None
    ) -> Coroutine[Any, Any, StringThread]:
        """Build a thread from turns of fragment dicts, as `get_fragments` returns them.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            raw_turns: sequence of (role, list of fragment dicts of str to str).
            metadata: any object, stored on the new thread (default None).

        Returns:
            Awaitable[StringThread]; every turn has weight 1.0.

        Raises:
            TypeError: `raw_turns` has the wrong shape (at the call).
            CorvaneError: a fragment is malformed or an image cannot be loaded.
        """

class TokenizedThread(metaclass=_BindingType):
    """A conversation whose turns exist in token form and in text form, with weights, an
    optional UUID and a `metadata` object. Made by the models (`tokenize_thread`,
    `generate_tokens`); it has no constructor. Methods return new threads.
    """
    @property
    def metadata(self) -> Any:
        """The thread's metadata object (any object, None by default); assignable."""
    @metadata.setter
    def metadata(self, value: Any) -> None: ...
    def turns(self) -> list[TokenizedTurn]:
        """Return one named tuple TokenizedTurn(role, content) per turn, `content` its token ids."""
    def get_turns(self) -> list[TokenizedTurn]:
        """The same as `turns()`."""
    def last_content(self) -> list[int]:
        """Return the token ids of the last turn.

        Raises:
            CorvaneError: the thread is empty ("Empty thread error").
        """
    def len_last_turn(self) -> int:
        """Return the number of tokens of the last turn (0 for an empty thread)."""
    def get_fragments(self) -> list[tuple[str, list[dict[str, str]]]]:
        """Return one (role, list of fragment dicts) pair per turn, from the text form."""
    def get_turn_weights(self) -> list[float]:
        """Return the turns' weights as a list of floats."""
    def with_weight_all_assistant_turns(self) -> TokenizedThread:
        """Return a copy in which every assistant turn has weight 1.0 and every other turn 0.0."""
    def with_weight_last_assistant_turn(self) -> TokenizedThread:
        """Return a copy in which only the last assistant turn has weight 1.0 (all others 0.0)."""
    def with_weight_assistant_turns_from_index(self, start_index: int) -> TokenizedThread:
        """Return a copy in which the assistant turns numbered `start_index` and above have
        weight 1.0 and all other turns 0.0.

        Args:
            start_index: a non-negative int.
        """
    def uuid(self) -> str | None:
        """Return the thread's UUID as hyphenated lower-case text, or None."""

# Sessions, builders and models

# (token ids, image patches as (token position, patch bytes), per-token weights)
_SerializedThread = tuple[list[int], list[tuple[int, bytes]], list[float]]

def get_client(
    addr: str,
    num_gpus: int,
    api_key: str | None = None,
    project: str | None = None,
    compute_pool: str | None = None,
    job_id: str | None = None,
    default_headers: dict[str, str] | None = None,
    ttl_after_disconnect_s: int | None = ...,  # 30 when omitted; None: none
    name: str | None = None,
) -> Coroutine[Any, Any, CorvaneClient]:
    """Open a session with the worker service and return its client.

    Returns an awaitable; nothing is sent to the worker until it is awaited.

    The first call in the process also sets up logging. Arguments left as None are taken
    from the environment: KESTRALI_API_KEY, KESTRALI_PROJECT, KESTRALI_COMPUTE_POOL
    (default "default") and KESTRALI_JOB_ID; CF_ACCESS_TOKEN is sent as the header
    "cf-access-token".

    Args:
        addr: the worker's address, "ws://host:port" or "wss://host:port".
        num_gpus: the number of GPUs the job asks for.
        api_key: bearer token for the session.
        project: the project key.
        compute_pool: the compute pool.
        job_id: the job id.
        default_headers: extra HTTP headers for the WebSocket handshake.
        ttl_after_disconnect_s: how long the worker keeps the session after the connection
            drops (30 when omitted; None sends none).
        name: a name for the session.

    Returns:
        Awaitable[CorvaneClient], usable as a context manager.

    An address that cannot be reached (a refused connection, an unknown host, wss:// to a
    plain port) is not an error: the opening tries again every 2 s until it succeeds. Bound
    the wait in the recipe; Ctrl-C (or cancelling the task) stops it at once:

        client = await asyncio.wait_for(get_client(addr, num_gpus=1), timeout=60)

    Raises:
        TypeError, OverflowError: an argument has the wrong type (at the call).
        CorvaneError: the service refused the session (refused handshake, protocol
            mismatch, ...).
    """

@final
class CorvaneClient(metaclass=_BindingType):
    """A session with the worker service, made by `get_client`. Use it as a context manager or
    call `close()`; models made through it keep the session alive until they are gone.
    """
    def model(
        self, path: str, kv_cache_len: int = ..., tokens_to_generate: int = ...
    ) -> ModelBuilder:
        """Return a ModelBuilder for a model path or an external provider address.

        Args:
            path: a model-registry path, or an external provider URI (anthropic://...,
                openai://..., google://...).
            kv_cache_len: KV-cache length in tokens (default 131072).
            tokens_to_generate: default generation limit (default 2048).

        Raises:
            TypeError, OverflowError: an argument has the wrong type or range.
        """
    def close(self) -> None:
        """Close the session: cancel it and wait at most 32 seconds for the worker to acknowledge.

        Never raises; a missing acknowledgement is logged as a warning.
        """
    def __enter__(self) -> CorvaneClient:
        """Return the client itself."""
    def __exit__(self, _exc_type: object, _exc_value: object, _traceback: object) -> None:
        """Close the session as `close()` does; exceptions propagate."""
    def session_id(self) -> str:
        """Return the session id (hyphenated UUID text)."""

@final
class ModelBuilder(metaclass=_BindingType):
    """Settings for spawning a model, made by `CorvaneClient.model`. Immutable: every setter
    returns a new builder.
    """
    def tp(self, tp: int) -> ModelBuilder:
        """Return a copy with the tensor-parallel degree set.

        Args:
            tp: an unsigned 32-bit int.
        """
    def max_seqlen(self, max_seqlen: int) -> ModelBuilder:
        """Return a copy with the maximum sequence length set.

        Args:
            max_seqlen: an unsigned 32-bit int.
        """
    def tools(self, tools: Sequence[str]) -> ModelBuilder:
        """Return a copy whose tool URIs are replaced by `tools`.

        Args:
            tools: a sequence of str (a single str is refused).
        """
    def api_key(self, api_key: str) -> ModelBuilder:
        """Return a copy with the API key for an external provider set (else the provider's
        environment variable, e.g. OPENAI_API_KEY, is used).

        Args:
            api_key: the key.
        """
    def into_scoring_model(self) -> ModelBuilder:
        """Return a copy that spawns the model with a scalar (scoring) head."""
    def with_adapter(self, use_adapter: bool = True) -> ModelBuilder:
        """Configure adapter/LoRA mode for model spawning.

        # Arguments
        * `use_adapter` - Optional boolean to control adapter mode:
          - `true` (default): Enable adapter mode. For FW models, creates a new adapter.
            For LoRA models, uses the existing adapter (no-op).
          - `false`: Disable adapter mode. For FW models, trains the full weights directly.
            For LoRA models, this is an error (cannot fall back to FW from a LoRA).

        If `with_adapter()` is not called at all:
        - FW models default to training full weights (equivalent to `with_adapter(false)`)
        - LoRA models default to using the adapter (equivalent to `with_adapter(true)`)
        """
    def with_draft(self, draft_model_path: str, num_draft_steps: int) -> ModelBuilder:
        """Return a copy that spawns with a draft model for speculative decoding.

        Args:
            draft_model_path: the draft model's path.
            num_draft_steps: draft steps per step, at most DEFAULT_MAX_DRAFT_STEPS.

        Raises:
            CorvaneError: `num_draft_steps` is out of range.
        """
    def extra_params(self, **extra_params: Any) -> ModelBuilder:
        """Return a copy with extra spawn parameters, given as keyword arguments (converted to
        JSON).

        Raises:
            CorvaneError: a value cannot be converted to JSON.
        """
    def to_python_dict(self) -> dict[str, Any]:
        """Return the builder's main settings as a nested dict."""
    def spawn_train_with_progress(
        self, name: str, max_batch_size: int
    ) -> Coroutine[Any, Any, SpawnTrainingFuture]:
        """Spawn a training model on the worker.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            name: the model's name (tag) on the worker.
            max_batch_size: the largest training batch, in tokens.

        Returns:
            Awaitable[SpawnTrainingFuture]; await its `_await_progress()` for progress and its
            `get()` for the TrainingModel.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def spawn_inference_with_progress(
        self, name: str
    ) -> Coroutine[Any, Any, SpawnInferenceFuture]:
        """Spawn an inference model on the worker.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            name: the model's name (tag) on the worker.

        Returns:
            Awaitable[SpawnInferenceFuture]; await its `_await_progress()` for progress (0.0 to
            1.0) and its `get()` for the InferenceModel.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """

# Returned by the spawn methods only; not attributes of the module.
@final
class SpawnInferenceFuture(metaclass=_BindingType):
    """A spawn in progress, returned by `ModelBuilder.spawn_inference_with_progress`."""
    def _await_progress(self) -> Coroutine[Any, Any, float]:
        """Wait for the next progress report.

        Returns:
            Awaitable[float], from 0.0 to 1.0; 1.0 once the model is ready.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def get(self) -> Coroutine[Any, Any, InferenceModel]:
        """Wait until the model is spawned.

        Returns:
            Awaitable[InferenceModel].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """

@final
class SpawnTrainingFuture(metaclass=_BindingType):
    """A spawn in progress, returned by `ModelBuilder.spawn_train_with_progress`."""
    def _await_progress(self) -> Coroutine[Any, Any, float]:
        """Wait for the next progress report.

        Returns:
            Awaitable[float], from 0.0 to 1.0; 1.0 once the model is ready.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def get(self) -> Coroutine[Any, Any, TrainingModel]:
        """Wait until the model is spawned.

        Returns:
            Awaitable[TrainingModel].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """

class Tool(metaclass=_BindingType):
    """A tool that a model may call.

    Args:
        name: the tool's name.
        description: what it does.
        parameters: a JSON-Schema-like dict describing its arguments, or None.
    """
    def __init__(self, name: str, description: str, parameters: Any | None) -> None:
        """Create a tool; see the class docstring."""
    @property
    def name(self) -> str:
        """The tool's name; read-only."""
    @property
    def description(self) -> str:
        """The tool's description; read-only."""
    @property
    def parameters(self) -> Any:
        """The parameter description as given; read-only."""

class InferenceModel(metaclass=_BindingType):
    """A spawned model for generation, tokenization, scoring and embedding. Setters return
    new objects that share the worker model; the worker model is freed by `dealloc()` or
    when the last object that shares it goes away.
    """
    def is_scalar(self) -> bool:
        """Return True when the model has a scalar (scoring) head."""
    def get_builder_args(self) -> dict[str, Any]:
        """Return the settings the model was spawned with, as `ModelBuilder.to_python_dict`."""
    def top_p(self, top_p: float) -> InferenceModel:
        """Return a copy that samples with nucleus probability `top_p`.

        The receiver is not changed; the new object shares its worker model.
        """
    def temperature(self, temperature: float) -> InferenceModel:
        """Return a copy that samples at `temperature`.

        The receiver is not changed; the new object shares its worker model.
        """
    def max_gen_len(self, max_num_tokens: int) -> InferenceModel:
        """Return a copy that generates at most `max_num_tokens` tokens.

        The receiver is not changed; the new object shares its worker model.
        """
    def min_gen_len(self, min_num_tokens: int) -> InferenceModel:
        """Return a copy that generates at least `min_num_tokens` tokens.

        The receiver is not changed; the new object shares its worker model.
        """
    def tools(self, tools: Sequence[Tool]) -> InferenceModel:
        """Return a copy that offers `tools` (a sequence of Tool) to the model.

        The receiver is not changed; the new object shares its worker model.

        Raises:
            ValueError: a tool's parameters are not a valid schema.
        """
    def constrained_decoding(self, schema_json: str, format: str) -> InferenceModel:
        """Return a copy whose generation is constrained to `schema_json` in `format`."""
    def dealloc(self) -> Coroutine[Any, Any, None]:
        """Free the model on the worker now (once; later calls do nothing).

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def load(self, path: str) -> Coroutine[Any, Any, None]:
        """Load weights from `path` into the model.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def tokenize(self, data: str) -> Coroutine[Any, Any, list[int]]:
        """Tokenize a text.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[list[int]], the token ids.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def detokenize(self, data: Sequence[int]) -> Coroutine[Any, Any, str]:
        """Turn token ids back into text.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            data: a sequence of token ids (unsigned 32-bit ints).

        Returns:
            Awaitable[str].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def tokenize_thread(self, thread: StringThread) -> Coroutine[Any, Any, TokenizedThread]:
        """Tokenize a StringThread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[TokenizedThread] with the same weights, UUID and metadata.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def detokenize_thread(self, thread: TokenizedThread) -> Coroutine[Any, Any, StringThread]:
        """Turn a TokenizedThread back into a StringThread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[StringThread].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def serialize_thread(self, thread: StringThread) -> Coroutine[Any, Any, _SerializedThread]:
        """Serialize a StringThread the way the model sees it.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[tuple]: (token ids, image patches as (position, bytes) pairs, per-token
            weights).

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def serialize_tokenized_thread(
        self, thread: TokenizedThread
    ) -> Coroutine[Any, Any, _SerializedThread]:
        """Serialize a TokenizedThread; the result is shaped as `serialize_thread`'s.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def thread_with_tools(
        self, thread: StringThread, tool_uris: Sequence[str]
    ) -> Coroutine[Any, Any, StringThread]:
        """Return the thread as the model sees it with the tools `tool_uris` offered.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[StringThread].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    @overload
    def generate(
        self, thread: StringThread, return_timings: Literal[False] = False
    ) -> Coroutine[Any, Any, StringThread]:
        """Generate the assistant's reply to a thread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the conversation so far (copied at the call).
            return_timings: also return the request's Timings.

        Returns:
            Awaitable[StringThread]: the thread with the assistant turn appended (same UUID and
            metadata); with `return_timings`, Awaitable[tuple[StringThread, Timings | None]].

        Raises:
            TypeError: `thread` is not a StringThread or `return_timings` not a bool.
            CorvaneError: the worker refused the request or the session ended.
        """
    @overload
    def generate(
        self, thread: StringThread, return_timings: Literal[True]
    ) -> Coroutine[Any, Any, tuple[StringThread, Timings | None]]:
        """Generate the assistant's reply to a thread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the conversation so far (copied at the call).
            return_timings: also return the request's Timings.

        Returns:
            Awaitable[StringThread]: the thread with the assistant turn appended (same UUID and
            metadata); with `return_timings`, Awaitable[tuple[StringThread, Timings | None]].

        Raises:
            TypeError: `thread` is not a StringThread or `return_timings` not a bool.
            CorvaneError: the worker refused the request or the session ended.
        """
    @overload
    def generate(
        self, thread: StringThread, return_timings: bool = False
    ) -> Coroutine[Any, Any, StringThread | tuple[StringThread, Timings | None]]:
        """Generate the assistant's reply to a thread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the conversation so far (copied at the call).
            return_timings: also return the request's Timings.

        Returns:
            Awaitable[StringThread]: the thread with the assistant turn appended (same UUID and
            metadata); with `return_timings`, Awaitable[tuple[StringThread, Timings | None]].

        Raises:
            TypeError: `thread` is not a StringThread or `return_timings` not a bool.
            CorvaneError: the worker refused the request or the session ended.
        """
    def generate_tokens(self, thread: StringThread) -> Coroutine[Any, Any, TokenizedThread]:
        """Generate a reply and return the conversation in token form.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[TokenizedThread].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def raw_string_create(self, prompt: str) -> Coroutine[Any, Any, str]:
        """Complete a raw prompt text, without a chat template.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[str], the completion.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def raw_token_create(self, prompt: Sequence[int]) -> Coroutine[Any, Any, list[int]]:
        """Complete a raw prompt of token ids.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[list[int]], the completion's token ids.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def logprobs(self, thread: StringThread) -> Coroutine[Any, Any, float]:
        """Return the weighted sum of the log-probabilities of the thread's tokens.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[float].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def logprobs_per_token(self, thread: TokenizedThread) -> Coroutine[Any, Any, list[float]]:
        """Return the log-probability of each weighted token of a TokenizedThread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[list[float]].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def raw_logprobs(self, tokens: Sequence[int]) -> Coroutine[Any, Any, list[float]]:
        """Return the log-probability of each token given the ones before it (0.0 for the first).

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            tokens: a sequence of token ids.

        Returns:
            Awaitable[list[float]].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def score(self, thread: TokenizedThread) -> Coroutine[Any, Any, list[float]]:
        """Return the scalar head's score per weighted token of a TokenizedThread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[list[float]].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def score_last_token(self, thread: StringThread) -> Coroutine[Any, Any, float]:
        """Return the scalar head's score of the thread's last token.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[float].

        Raises:
            CorvaneError: the thread is empty, or the worker refused the request.
        """
    def embed(self, tokens: Sequence[int]) -> Coroutine[Any, Any, list[float]]:
        """Return the embedding of a token sequence.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[list[float]].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def char_to_token_rewards(
        self, text: str, char_rewards: Sequence[float]
    ) -> Coroutine[Any, Any, list[float]]:
        """Turn per-character rewards of `text` into per-token rewards.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            text: the text.
            char_rewards: one float per character.

        Returns:
            Awaitable[list[float]].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """

class TrainingModel(InferenceModel, metaclass=_BindingType):
    """A spawned model that also trains: losses, optimizer steps, saving. Answers every
    InferenceModel method; copies share the worker model and the optimizer step counter.
    """
    def top_p(self, top_p: float) -> TrainingModel:
        """As `InferenceModel.top_p`, returning a TrainingModel."""
    def temperature(self, temperature: float) -> TrainingModel:
        """As `InferenceModel.temperature`, returning a TrainingModel."""
    def max_gen_len(self, max_num_tokens: int) -> TrainingModel:
        """As `InferenceModel.max_gen_len`, returning a TrainingModel."""
    def min_gen_len(self, min_num_tokens: int) -> TrainingModel:
        """As `InferenceModel.min_gen_len`, returning a TrainingModel."""
    def tools(self, tools: Sequence[Tool]) -> TrainingModel:
        """As `InferenceModel.tools`, returning a TrainingModel."""
    def get_builder_args(self) -> dict[str, Any]:
        """Return the settings the model was spawned with, as `ModelBuilder.to_python_dict`."""
    def inf(self) -> InferenceModel:
        """Return an InferenceModel that shares this worker model."""
    def get_optim_step(self) -> int:
        """Return the optimizer step counter (starts at 1)."""
    def set_optim_step(self, step: int) -> None:
        """Set the optimizer step counter; every copy of the model sees it."""
    def train_language_modelling(self, thread: StringThread) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the cross-entropy loss on the thread's weighted tokens.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def train_ppo(
        self,
        thread: TokenizedThread,
        trajectory_logprobs: Sequence[float],
        advantages: Sequence[float],
        clip_range: float,
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the PPO loss.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the sampled TokenizedThread.
            trajectory_logprobs: log-probabilities when sampled, one per weighted token.
            advantages: one per weighted token.
            clip_range: the ratio clip.

        Raises:
            CorvaneError: a list does not match the weighted tokens, or the worker
                refused the request.
        """
    def train_grpo(
        self,
        thread: TokenizedThread,
        trajectory_logprobs: Sequence[float],
        reference_logprobs: Sequence[float],
        advantages: Sequence[float],
        clip_range: float,
        kl_beta: float,
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the GRPO loss.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the sampled TokenizedThread.
            trajectory_logprobs, reference_logprobs, advantages: one per weighted token.
            clip_range: the ratio clip.
            kl_beta: weight of the KL term.

        Raises:
            CorvaneError: a list does not match the weighted tokens, or the worker
                refused the request.
        """
    def train_gspo(
        self,
        thread: TokenizedThread,
        trajectory_logprobs: Sequence[float],
        reference_logprobs: Sequence[float],
        advantage: Sequence[float],
        left_clip: float,
        right_clip: float,
        kl_beta: float,
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the GSPO loss.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: the sampled TokenizedThread.
            trajectory_logprobs, reference_logprobs, advantage: one per weighted token.
            left_clip, right_clip: the ratio clips.
            kl_beta: weight of the KL term.

        Raises:
            CorvaneError: a list does not match the weighted tokens, or the worker
                refused the request.
        """
    def train_trust_region_mse(
        self,
        thread: TokenizedThread,
        targets: Sequence[float],
        clip_center: Sequence[float],
        clip_range: float,
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the trust-region MSE loss of the scalar head.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: a TokenizedThread.
            targets, clip_center: one per weighted token.
            clip_range: the clip around `clip_center`.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def train_mse_per_token(
        self, thread: TokenizedThread, targets: Sequence[float]
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the per-token MSE loss of the scalar head.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: a TokenizedThread.
            targets: one per weighted token.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def train_mse(self, thread: StringThread, target: float) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the MSE loss of the scalar head's last-token score.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            thread: a StringThread.
            target: the wanted score.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def train_ranking(
        self, pos_thread: StringThread, neg_thread: StringThread
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the ranking loss of a preferred and a rejected thread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Raises:
            CorvaneError: a thread carries images, or the worker refused the request.
        """
    def train_dpo(
        self,
        sample_pos: StringThread,
        sample_neg: StringThread,
        ref_logprobs_pos: float,
        ref_logprobs_neg: float,
        beta: float,
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients of the DPO loss of a preferred and a rejected thread.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            sample_pos, sample_neg: the preferred and the rejected StringThread.
            ref_logprobs_pos, ref_logprobs_neg: their log-probabilities under the reference.
            beta: the DPO temperature.

        Raises:
            CorvaneError: a thread carries images, or the worker refused the request.
        """
    def optim_step(
        self, lr: float, wd: float, max_grad_norm: float, skip_nan_gradients: bool
    ) -> Coroutine[Any, Any, dict[str, float]]:
        """Apply the accumulated gradients and advance the step counter.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            lr: learning rate.
            wd: weight decay.
            max_grad_norm: gradient clipping norm.
            skip_nan_gradients: skip the step when a gradient is NaN.

        Returns:
            Awaitable[dict[str, float]], the worker's training statistics.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def save(
        self,
        model_name: str,
        inference_only: bool,
        draft_target: str | None = None,
        num_draft_steps: int | None = None,
    ) -> Coroutine[Any, Any, str]:
        """Save the model's weights.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            model_name: the name to save under.
            inference_only: save only what inference needs.
            draft_target: optional draft target model.
            num_draft_steps: optional draft steps.

        Returns:
            Awaitable[str], the saved model's key.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def clone_inf(self) -> Coroutine[Any, Any, InferenceModel]:
        """Clone the model on the worker as a separate inference model.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Returns:
            Awaitable[InferenceModel].

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """
    def train_tangents(
        self,
        tokens: Sequence[int],
        image_patches: Sequence[tuple[int, Sequence[int]]],
        tangents: Sequence[float],
        targets: Sequence[int],
    ) -> Coroutine[Any, Any, None]:
        """Accumulate gradients from given output tangents.

        Returns an awaitable; nothing is sent to the worker until it is awaited.

        Args:
            tokens: the token ids.
            image_patches: (token position, patch bytes) pairs.
            tangents: the tangents.
            targets: the target token ids.

        Raises:
            CorvaneError: the worker refused the request or the session ended.
        """

class Timings(metaclass=_BindingType):
    """Timing information for a request, including time to first token (TTFT)
    and time between tokens (TBT).
    """
    @property
    def kv_cache_allocated_sec(self) -> float | None:
        """Time taken to allocate KV cache in seconds (if available)"""
    @property
    def ttft_from_creation_sec(self) -> float:
        """Time to first token from request creation in seconds"""
    @property
    def ttft_from_cache_allocation_sec(self) -> float | None:
        """Time to first token from cache allocation in seconds (if available)"""
    @property
    def tbt_sec(self) -> float | None:
        """Average time between tokens in seconds (if available)
        Returns None for single-token responses where TBT is not well-defined
        """
    @property
    def kv_cache_allocated_ms(self) -> float | None:
        """Time taken to allocate KV cache in milliseconds (if available)"""
    @property
    def ttft_from_creation_ms(self) -> float:
        """Time to first token from request creation in milliseconds"""
    @property
    def ttft_from_cache_allocation_ms(self) -> float | None:
        """Time to first token from cache allocation in milliseconds (if available)"""
    @property
    def tbt_ms(self) -> float | None:
        """Average time between tokens in milliseconds (if available)
        Returns None for single-token responses where TBT is not well-defined
        """
    @property
    def spec_dec_acceptance_rate(self) -> float | None:
        """Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec dec"""

# Evaluation artifacts

@final
class Grade(metaclass=_BindingType):
    """One grade of an evaluation sample.

    Args:
        value: the grade, stored as a 32-bit float.
        grader_key: the key of the grader that gave it.
        reasoning: optional explanation.

    Raises:
        TypeError: an argument has the wrong type.
    """
    value: float
    """The grade (float); assignable."""
    grader_key: str
    """The grader's key (str); assignable."""
    reasoning: str | None
    """The grader's explanation (str or None); assignable."""
    def __init__(self, value: float, grader_key: str, reasoning: str | None = None) -> None:
        """Create a grade; see the class docstring."""

@final
class EvalSampleInteraction(metaclass=_BindingType):
    """The conversation of one evaluation sample and the model that produced it.

    Args:
        thread: the StringThread (copied).
        source: the model key, or None.

    Raises:
        TypeError: an argument has the wrong type.
    """
    thread: StringThread
    """The sample's StringThread; assignable."""
    source: str | None
    """The model key (str or None); assignable."""
    def __init__(self, thread: StringThread, source: str | None = None) -> None:
        """Create an interaction; see the class docstring."""

@final
class EvalSample(metaclass=_BindingType):
    """One evaluation sample: an interaction, its grades and the dataset it came from. Gets a
    new random UUID as `id`.

    Args:
        interaction: an EvalSampleInteraction.
        grades: a sequence of Grade objects.
        dataset_key: the dataset's key.

    Raises:
        TypeError: an argument has the wrong type.
    """
    interaction: EvalSampleInteraction
    """The sample's EvalSampleInteraction; assignable."""
    grades: list[Grade]
    """The sample's grades (list of Grade); assignable."""
    dataset_key: str
    """The dataset's key (str); assignable."""
    id: str
    """The sample's id, a UUID text (str); assignable."""
    def __init__(
        self, interaction: EvalSampleInteraction, grades: Sequence[Grade], dataset_key: str
    ) -> None:
        """Create a sample; see the class docstring."""

@final
class EvaluationArtifactBase(metaclass=_BindingType):
    """An evaluation artifact: its name, address and id, and the JSON form of its samples.

    Args:
        name: the artifact's name.
        uri: where it is stored.
        id: its id.
        **_py_kwargs: accepted and ignored.
    """
    id: str
    """The artifact's id (str); assignable."""
    name: str
    """The artifact's name (str); assignable."""
    uri: str
    """The artifact's address (str); assignable."""
    @property
    def kind(self) -> str:
        """The artifact kind, always "eval"; read-only."""
    def __init__(self, name: str, uri: str, id: str, **_py_kwargs: Any) -> None:
        """Create an artifact; see the class docstring."""
    def samples_to_kestrali_json(self, samples: Sequence[EvalSample]) -> list[str]:
        """Return one compact JSON text per sample, in order, as the control plane stores them.

        Images become PNG data URLs; the thread's metadata is written as JSON (null when it
        cannot be converted).

        Args:
            samples: a sequence of EvalSample objects.

        Raises:
            ValueError: a sample cannot be converted ("Failed to convert sample: ...") or
                written ("Failed to serialize sample: ...").
            TypeError: `samples` is not a sequence of EvalSample.
        """

# Control plane

# Returned by ControlPlaneClient only; not attributes of the module.
@final
class ModelConfigResponse(metaclass=_BindingType):
    """A model's configuration from the control plane; read-only."""
    @property
    def model_id(self) -> str: ...
    @property
    def model_key(self) -> str: ...
    @property
    def corvane_url(self) -> str: ...
    @property
    def tp(self) -> int | None: ...
    @property
    def kv_cache_len(self) -> int | None: ...
    @property
    def max_seq_len(self) -> int | None: ...
    @property
    def extra_params(self) -> str | None: ...

@final
class DatasetConfigResponse(metaclass=_BindingType):
    """A dataset's configuration from the control plane; read-only."""
    @property
    def dataset_id(self) -> str: ...
    @property
    def dataset_key(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def file_path(self) -> str: ...
    @property
    def kind(self) -> str: ...

@final
class ControlPlaneClient(metaclass=_BindingType):
    """Reports a job to the control plane and fetches configurations and files from it.

    Most methods block (the interpreter lock is released while they wait); the
    `get_*_config` methods return awaitables. HTTP settings come from KESTRALI_HTTP_CLIENT__*
    environment variables.

    Args:
        api_endpoint: the control plane's base URL.
        api_token: the API token (sent as a bearer token, never logged).
        project: the project key.

    Raises:
        CorvaneError: the endpoint is not a valid URL ("URL parse error: ...").
    """
    def __init__(self, api_endpoint: str, api_token: str, project: str) -> None:
        """Create a client; see the class docstring."""
    def register_job_stages(
        self, job_id: str, stages: Sequence[tuple[str, int, str | None]]
    ) -> None:
        """Register the job's stages.

        Args:
            job_id: the job's UUID.
            stages: (stage key, stage id, parent key or None) tuples.

        Raises:
            CorvaneError: the job id is invalid or the request failed.
        """
    def update_job_progress(
        self,
        job_id: str,
        stage_key: str,
        total_num_samples: int | None = None,
        processed_num_samples: int | None = None,
        monitoring_link: str | None = None,
        checkpoints: Sequence[str] | None = None,
    ) -> None:
        """Report a stage's training progress; arguments left None are not sent.

        Raises:
            CorvaneError: the job id is invalid or the request failed
                ("Failed to update job progress: ...").
        """
    def report_job_error(self, job_id: str, error: str) -> None:
        """Report that the job failed with `error`.

        Raises:
            CorvaneError: the job id is invalid or the request failed.
        """
    def register_job_artifact(
        self,
        job_id: str,
        artifact_id: str,
        name: str,
        kind: str,
        metadata: Any = None,
        session_id: str | None = None,
        processing_mode: str | None = None,
    ) -> None:
        """Register an artifact of the job, e.g. a file uploaded with `upload_file` (pass its
        return value as `session_id`).

        Raises:
            CorvaneError: an id or the kind is invalid, or the request failed.
        """
    def report_checkpoint(
        self,
        job_id: str,
        artifact_id: str,
        step: int,
        completion_percentage: float,
        model_checkpoint_names: Any,
        user_data: Any,
        stage_name: str | None,
    ) -> None:
        """Report a checkpoint of the job.

        Raises:
            CorvaneError: an id is invalid or the request failed.
        """
    def mark_running(self, job_id: str) -> None:
        """Report that the job is running.

        Raises:
            CorvaneError: the job id is invalid or the request failed.
        """
    def complete_job(self, job_id: str) -> None:
        """Report that the job completed.

        Raises:
            CorvaneError: the job id is invalid or the request failed.
        """
    def job_heartbeat(self, job_id: str, interval_s: int) -> None:
        """Start sending a heartbeat for the job every `interval_s` seconds, in the background;
        replaces a running heartbeat. Returns at once.

        Raises:
            CorvaneError: the job id is invalid.
        """
    def stop_heartbeat(self) -> None:
        """Stop the background heartbeat, if one runs."""
    def get_model_config(self, model_key: str) -> Coroutine[Any, Any, ModelConfigResponse]:
        """Fetch a model's configuration.

        Returns:
            Awaitable[ModelConfigResponse].

        Raises:
            CorvaneError: not found, or the request failed.
        """
    def get_dataset_config(
        self, dataset_key: str
    ) -> Coroutine[Any, Any, DatasetConfigResponse]:
        """Fetch a dataset's configuration.

        Returns:
            Awaitable[DatasetConfigResponse].

        Raises:
            CorvaneError: not found, or the request failed.
        """
    def get_grader_config(self, grader_key: str) -> Coroutine[Any, Any, Any]:
        """Returns a `KestraliGrader` Pydantic model instance directly."""
    def upload_file(
        self, file_path: str, content_type: str = "application/octet-stream"
    ) -> str:
        """Upload a file from a local path using chunked upload API.

        Reads the file in chunks to avoid loading the entire file into memory.
        """
    def download_file(self, url: str, dest_path: str) -> None:
        """Download a file from a URL and save it to the specified path."""
    def download_dataset(self, dataset_key: str, dest_path: str) -> DatasetConfigResponse:
        """Download a dataset by its key to a local file.
        Returns the local file path where the dataset was saved.
        """
    def download_artifact(self, artifact_id: str, dest_path: str) -> None:
        """Download an artifact file by its ID to a local path.

        Fetches the artifact's download URL from Trevolin, then downloads the file.
        """
    def get_checkpoint_metadata(self, artifact_id: str) -> str:
        """Fetch checkpoint artifact metadata as a JSON string.

        Validates that the artifact is of kind "checkpoint", then returns the full
        metadata object as a JSON string for parsing on the Python side.
        """
    def get_recipe_download_url(self, recipe_key: str) -> str:
        """Get the download URL for a recipe by its key."""
