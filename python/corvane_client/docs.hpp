// Docstrings of the Python module, one entry per class, method, property and function, keyed
// "Class", "Class.member", "function" or "utils.function". The binding's own docstring, where
// it has one, wins (inspectable.cpp). Kept in one place so the binding files stay about code.
#pragma once

#include <string_view>

namespace corvane_client::docs {

// Holds the module's help texts in a table fixed at compile time and finds one by its exact dotted
// name. Each entry pairs a name with a text, and `lookup` walks the table from the top and hands
// back the stored text pointer itself, or null when no name matches. Sentences shared by several
// texts are macros, since only literals can be pasted into neighbouring literals; they are
// undefined again after the table, so includers don't see them. Nothing here changes at run time,
// so calls need no lock and no set-up step and may come from several threads at once.
struct Entry {
  // Compared by length and characters, case included, so it must be spelled exactly as the caller
  // builds the name. A key stands for itself alone: "StringThread.uuid" and "TokenizedThread.uuid"
  // carry the same sentence but need an entry each, because no step strips the class name or tries
  // another class. The view points into a string literal, so it stays valid for the whole run; a
  // key taken from a temporary string would dangle.
  std::string_view key;
  // A terminated C string with static lifetime, which nobody may free or write to. It is a plain
  // pointer, so it can go unchanged to interfaces that take C strings, and those may keep it
  // without a copy. Line breaks exist only where the literal has an explicit \n: the source lines
  // of one entry are joined with nothing between them, so dropping a \n or a trailing space runs
  // two words or two sections together in the help output.
  const char* text;
};

// Shared paragraphs.
#define CORVANE_DOC_AWAIT \
  "Returns an awaitable; nothing is sent to the worker until it is awaited.\n\n"
// One item for a "Raises:" section, without the heading, so the entry that uses it must write
// "Raises:\n" first. Its four leading spaces line it up with items written by hand, as in
// `InferenceModel.generate`, where it follows a TypeError item. It ends the line it is on, so
// another item can follow directly. Entries whose CorvaneError has further causes, such as
// `TrainingModel.train_ppo` with its list lengths, spell out their own item instead; adding this
// one there would list the same exception twice.
#define CORVANE_DOC_WORKER_ERR \
  "    CorvaneError: the worker refused the request or the session ended.\n"
// Ends with a single newline, unlike the awaitable paragraph above, which ends with a blank line.
// Text that follows it must therefore bring its own empty line: `InferenceModel.tools` continues
// with "\nRaises:", and without that first \n the heading would stick to this paragraph. It has to
// stay a macro around a bare literal, because the compiler joins adjacent literals only after
// macros are expanded; a constexpr variable in the same place would not compile.
#define CORVANE_DOC_COPY "The receiver is not changed; the new object shares its worker model.\n"

// `inline` gives the program one table however many sources include this header; constexpr alone
// would give each source its own. The entries are constant-initialised, so a lookup made while
// other globals are still being constructed already sees the full table. The length comes from the
// initialiser, so adding an entry needs no other edit. Inside an entry the comma after the key
// matters: without it the key and text literals merge into one long key, `text` becomes null, and
// the code still compiles. Keep keys unique, since a second entry with the same key can't be
// reached.
inline constexpr Entry entries[] = {
    // ---------------------------------------------------------------- StringThread
    {"StringThread",
     "A conversation in text form: an ordered list of turns, each with a role, its content\n"
     "fragments and a training weight, plus an optional UUID and a free `metadata` object.\n\n"
     "Threads are values: every builder and weight method returns a new thread and leaves the\n"
     "receiver unchanged; only `metadata` can be assigned in place. Derived threads share the\n"
     "very same metadata object.\n\n"
     "Args:\n"
     "    turns: optional sequence of (role, text) pairs; each becomes a turn with weight 0.0.\n"
     "    metadata: any object carried along with the thread (never sent to the worker).\n\n"
     "Raises:\n"
     "    TypeError: `turns` is a str or holds something other than (str, str) pairs.\n"},
    {"StringThread.__init__", "Create a thread; see the class docstring."},
    {"StringThread.metadata",
     "The thread's metadata object (any object, None by default); assignable."},
    {"StringThread.user",
     "Return a new thread with a \"user\" turn holding `content` appended (weight 0.0).\n\n"
     "Args:\n    content: the turn's text.\n\nRaises:\n    TypeError: `content` is not a str.\n"},
    {"StringThread.system",
     "Return a new thread with a \"system\" turn holding `content` appended (weight 1.0).\n\n"
     "Args:\n    content: the turn's text.\n\nRaises:\n    TypeError: `content` is not a str.\n"},
    {"StringThread.assistant",
     "Return a new thread with an \"assistant\" turn holding `content` appended (weight 1.0).\n\n"
     "Args:\n    content: the turn's text.\n\nRaises:\n    TypeError: `content` is not a str.\n"},
    {"StringThread.tool",
     "Return a new thread with a \"tool\" turn holding one tool response (weight 0.0).\n\n"
     "Args:\n"
     "    content: the tool's answer.\n"
     "    call_id: the id of the function call it answers, or None.\n\n"
     "Raises:\n    TypeError: an argument is not a str (or None for `call_id`).\n"},
    {"StringThread.with_weight_all_assistant_turns",
     "Return a copy in which every assistant turn has weight 1.0 and every other turn 0.0."},
    {"StringThread.with_weight_last_assistant_turn",
     "Return a copy in which only the last assistant turn has weight 1.0 (all others 0.0)."},
    {"StringThread.with_weight_assistant_turns_from_index",
     "Return a copy in which the assistant turns numbered `start_index` and above (counting\n"
     "assistant turns only, from 0) have weight 1.0 and all other turns 0.0.\n\n"
     "Args:\n    start_index: a non-negative int.\n\n"
     "Raises:\n    TypeError, OverflowError: `start_index` is not a non-negative int.\n"},
    {"StringThread.messages",
     "Return the turns as (role, text) pairs, leaving out a final assistant turn.\n\n"
     "Images are shown as \"<|image|>\"; reasoning and tool-call fragments are left out.\n"},
    {"StringThread.completion",
     "Return the text of the last turn when it is an assistant turn, else None.\n\n"
     "Its text, image and structured-output fragments are joined with single spaces.\n"},
    {"StringThread.last_content",
     "Return the content of the last turn: the JSON of its first structured output if it has\n"
     "one, else its text fragments joined without separator.\n\n"
     "Raises:\n    CorvaneError: the thread is empty (\"Empty thread error\").\n"},
    {"StringThread.last_turn_fragments",
     "Return the last turn's fragments as dicts (\"type\" plus the fragment's fields).\n\n"
     "Raises:\n    CorvaneError: the thread is empty (\"Empty thread error\").\n"},
    {"StringThread.get_turns",
     "Return one named tuple StringTurn(role, content) per turn, `content` the turn's text."},
    {"StringThread.get_fragments", "Return one (role, list of fragment dicts) pair per turn."},
    {"StringThread.get_turn_weights", "Return the turns' weights as a list of floats."},
    {"StringThread.uuid", "Return the thread's UUID as hyphenated lower-case text, or None."},
    {"StringThread.to_json",
     "Return the thread as JSON text: {\"turns\": [[turn, weight], ...], \"uuid\": ...}.\n\n"
     "The metadata is not written.\n\n"
     "Raises:\n    CorvaneError: the thread cannot be written (\"JSON error: ...\").\n"},
    {"StringThread.from_json",
     "Read a thread from the JSON text that `to_json` writes; its metadata is None.\n\n"
     "Args:\n    json_str: the JSON text.\n\n"
     "Raises:\n    CorvaneError: the text is not a valid thread (\"JSON error: ...\").\n"
     "    TypeError: `json_str` is not a str.\n"},
    {"StringThread.from_dataset",
     "Build a thread from dataset rows.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    raw_turns: sequence of (role, content) pairs; content is a str or a list of fragment\n"
     "        dicts with a \"type\" of \"text\", \"image\", \"reasoning\", \"function_call\" or\n"
     "        \"tool_response\" (\"value\" may stand for \"text\" and \"url\"). Images are loaded\n"
     "        from files, http(s) URLs or data URLs when awaited.\n"
     "    metadata: any object, stored on the new thread.\n\n"
     "Returns:\n    Awaitable[StringThread]; every turn has weight 0.0.\n\n"
     "Raises:\n"
     "    TypeError: `raw_turns` is not a sequence of (str, content) pairs (at the call).\n"
     "    CorvaneError: a row is malformed or an image cannot be loaded\n"
     "        (\"Invalid dataset format: ...\").\n"},
    {"StringThread.from_fragments",
     "Build a thread from turns of fragment dicts, as `get_fragments` returns "
     "them.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    raw_turns: sequence of (role, list of fragment dicts of str to str).\n"
     "    metadata: any object, stored on the new thread (default None).\n\n"
     "Returns:\n    Awaitable[StringThread]; every turn has weight 1.0.\n\n"
     "Raises:\n"
     "    TypeError: `raw_turns` has the wrong shape (at the call).\n"
     "    CorvaneError: a fragment is malformed or an image cannot be loaded.\n"},

    // ---------------------------------------------------------------- TokenizedThread
    {"TokenizedThread",
     "A conversation whose turns exist in token form and in text form, with weights, an\n"
     "optional UUID and a `metadata` object. Made by the models (`tokenize_thread`,\n"
     "`generate_tokens`); it has no constructor. Methods return new threads.\n"},
    {"TokenizedThread.metadata",
     "The thread's metadata object (any object, None by default); assignable."},
    {"TokenizedThread.turns",
     "Return one named tuple TokenizedTurn(role, content) per turn, `content` its token ids."},
    {"TokenizedThread.get_turns", "The same as `turns()`."},
    {"TokenizedThread.last_content",
     "Return the token ids of the last turn.\n\n"
     "Raises:\n    CorvaneError: the thread is empty (\"Empty thread error\").\n"},
    {"TokenizedThread.len_last_turn",
     "Return the number of tokens of the last turn (0 for an empty thread)."},
    {"TokenizedThread.get_fragments",
     "Return one (role, list of fragment dicts) pair per turn, from the text form."},
    {"TokenizedThread.get_turn_weights", "Return the turns' weights as a list of floats."},
    {"TokenizedThread.with_weight_all_assistant_turns",
     "Return a copy in which every assistant turn has weight 1.0 and every other turn 0.0."},
    {"TokenizedThread.with_weight_last_assistant_turn",
     "Return a copy in which only the last assistant turn has weight 1.0 (all others 0.0)."},
    {"TokenizedThread.with_weight_assistant_turns_from_index",
     "Return a copy in which the assistant turns numbered `start_index` and above have\n"
     "weight 1.0 and all other turns 0.0.\n\n"
     "Args:\n    start_index: a non-negative int.\n"},
    {"TokenizedThread.uuid", "Return the thread's UUID as hyphenated lower-case text, or None."},

    // ---------------------------------------------------------------- artifacts
    {"Grade",
     "One grade of an evaluation sample.\n\n"
     "Args:\n"
     "    value: the grade, stored as a 32-bit float.\n"
     "    grader_key: the key of the grader that gave it.\n"
     "    reasoning: optional explanation.\n\n"
     "Raises:\n    TypeError: an argument has the wrong type.\n"},
    {"Grade.__init__", "Create a grade; see the class docstring."},
    {"Grade.value", "The grade (float); assignable."},
    {"Grade.grader_key", "The grader's key (str); assignable."},
    {"Grade.reasoning", "The grader's explanation (str or None); assignable."},
    {"EvalSampleInteraction",
     "The conversation of one evaluation sample and the model that produced it.\n\n"
     "Args:\n"
     "    thread: the StringThread (copied).\n"
     "    source: the model key, or None.\n\n"
     "Raises:\n    TypeError: an argument has the wrong type.\n"},
    {"EvalSampleInteraction.__init__", "Create an interaction; see the class docstring."},
    {"EvalSampleInteraction.thread", "The sample's StringThread; assignable."},
    {"EvalSampleInteraction.source", "The model key (str or None); assignable."},
    {"EvalSample",
     "One evaluation sample: an interaction, its grades and the dataset it came from. Gets a\n"
     "new random UUID as `id`.\n\n"
     "Args:\n"
     "    interaction: an EvalSampleInteraction.\n"
     "    grades: a sequence of Grade objects.\n"
     "    dataset_key: the dataset's key.\n\n"
     "Raises:\n    TypeError: an argument has the wrong type.\n"},
    {"EvalSample.__init__", "Create a sample; see the class docstring."},
    {"EvalSample.interaction", "The sample's EvalSampleInteraction; assignable."},
    {"EvalSample.grades", "The sample's grades (list of Grade); assignable."},
    {"EvalSample.dataset_key", "The dataset's key (str); assignable."},
    {"EvalSample.id", "The sample's id, a UUID text (str); assignable."},
    {"EvaluationArtifactBase",
     "An evaluation artifact: its name, address and id, and the JSON form of its samples.\n\n"
     "Args:\n"
     "    name: the artifact's name.\n"
     "    uri: where it is stored.\n"
     "    id: its id.\n"
     "    **_py_kwargs: accepted and ignored.\n"},
    {"EvaluationArtifactBase.__init__", "Create an artifact; see the class docstring."},
    {"EvaluationArtifactBase.id", "The artifact's id (str); assignable."},
    {"EvaluationArtifactBase.name", "The artifact's name (str); assignable."},
    {"EvaluationArtifactBase.uri", "The artifact's address (str); assignable."},
    {"EvaluationArtifactBase.kind", "The artifact kind, always \"eval\"; read-only."},
    {"EvaluationArtifactBase.samples_to_kestrali_json",
     "Return one compact JSON text per sample, in order, as the control plane stores them.\n\n"
     "Images become PNG data URLs; the thread's metadata is written as JSON (null when it\n"
     "cannot be converted).\n\n"
     "Args:\n    samples: a sequence of EvalSample objects.\n\n"
     "Raises:\n"
     "    ValueError: a sample cannot be converted (\"Failed to convert sample: ...\") or\n"
     "        written (\"Failed to serialize sample: ...\").\n"
     "    TypeError: `samples` is not a sequence of EvalSample.\n"},

    // ---------------------------------------------------------------- Timings
    {"Timings",
     "Timing information for a request, including time to first token, time between tokens\n"
     "and KV-cache allocation. Read-only; returned by `InferenceModel.generate(...,\n"
     "return_timings=True)`.\n"},

    // ---------------------------------------------------------------- client and builders
    {"get_client",
     "Open a session with the worker service and return its client.\n\n" CORVANE_DOC_AWAIT
     "The first call in the process also sets up logging. Arguments left as None are taken\n"
     "from the environment: KESTRALI_API_KEY, KESTRALI_PROJECT, KESTRALI_COMPUTE_POOL\n"
     "(default \"default\") and KESTRALI_JOB_ID; CF_ACCESS_TOKEN is sent as the header\n"
     "\"cf-access-token\".\n\n"
     "Args:\n"
     "    addr: the worker's address, \"ws://host:port\" or \"wss://host:port\".\n"
     "    num_gpus: the number of GPUs the job asks for.\n"
     "    api_key: bearer token for the session.\n"
     "    project: the project key.\n"
     "    compute_pool: the compute pool.\n"
     "    job_id: the job id.\n"
     "    default_headers: extra HTTP headers for the WebSocket handshake.\n"
     "    ttl_after_disconnect_s: how long the worker keeps the session after the connection\n"
     "        drops (30 when omitted; None sends none).\n"
     "    name: a name for the session.\n\n"
     "Returns:\n    Awaitable[CorvaneClient], usable as a context manager.\n\n"
     "An address that cannot be reached (a refused connection, an unknown host, wss:// to a\n"
     "plain port) is not an error: the opening tries again every 2 s until it succeeds. Bound\n"
     "the wait in the recipe; Ctrl-C (or cancelling the task) stops it at once:\n\n"
     "    client = await asyncio.wait_for(get_client(addr, num_gpus=1), timeout=60)\n\n"
     "Raises:\n"
     "    TypeError, OverflowError: an argument has the wrong type (at the call).\n"
     "    CorvaneError: the service refused the session (refused handshake, protocol\n"
     "        mismatch, ...).\n"},
    {"CorvaneClient",
     "A session with the worker service, made by `get_client`. Use it as a context manager or\n"
     "call `close()`; models made through it keep the session alive until they are gone.\n"},
    {"CorvaneClient.model",
     "Return a ModelBuilder for a model path or an external provider address.\n\n"
     "Args:\n"
     "    path: a model-registry path, or an external provider URI (anthropic://...,\n"
     "        openai://..., google://...).\n"
     "    kv_cache_len: KV-cache length in tokens (default 131072).\n"
     "    tokens_to_generate: default generation limit (default 2048).\n\n"
     "Raises:\n    TypeError, OverflowError: an argument has the wrong type or range.\n"},
    {"CorvaneClient.close",
     "Close the session: cancel it and wait at most 32 seconds for the worker to acknowledge.\n\n"
     "Never raises; a missing acknowledgement is logged as a warning.\n"},
    {"CorvaneClient.__enter__", "Return the client itself."},
    {"CorvaneClient.__exit__", "Close the session as `close()` does; exceptions propagate."},
    {"CorvaneClient.session_id", "Return the session id (hyphenated UUID text)."},
    {"ModelBuilder",
     "Settings for spawning a model, made by `CorvaneClient.model`. Immutable: every setter\n"
     "returns a new builder.\n"},
    {"ModelBuilder.tp",
     "Return a copy with the tensor-parallel degree set.\n\nArgs:\n    tp: an unsigned 32-bit "
     "int.\n"},
    {"ModelBuilder.max_seqlen",
     "Return a copy with the maximum sequence length set.\n\n"
     "Args:\n    max_seqlen: an unsigned 32-bit int.\n"},
    {"ModelBuilder.tools",
     "Return a copy whose tool URIs are replaced by `tools`.\n\n"
     "Args:\n    tools: a sequence of str (a single str is refused).\n"},
    {"ModelBuilder.api_key",
     "Return a copy with the API key for an external provider set (else the provider's\n"
     "environment variable, e.g. OPENAI_API_KEY, is used).\n\nArgs:\n    api_key: the key.\n"},
    {"ModelBuilder.into_scoring_model",
     "Return a copy that spawns the model with a scalar (scoring) head."},
    {"ModelBuilder.with_draft",
     "Return a copy that spawns with a draft model for speculative decoding.\n\n"
     "Args:\n"
     "    draft_model_path: the draft model's path.\n"
     "    num_draft_steps: draft steps per step, at most DEFAULT_MAX_DRAFT_STEPS.\n\n"
     "Raises:\n    CorvaneError: `num_draft_steps` is out of range.\n"},
    {"ModelBuilder.extra_params",
     "Return a copy with extra spawn parameters, given as keyword arguments (converted to\n"
     "JSON).\n\nRaises:\n    CorvaneError: a value cannot be converted to JSON.\n"},
    {"ModelBuilder.to_python_dict", "Return the builder's main settings as a nested dict."},
    {"ModelBuilder.spawn_inference_with_progress",
     "Spawn an inference model on the worker.\n\n" CORVANE_DOC_AWAIT
     "Args:\n    name: the model's name (tag) on the worker.\n\n"
     "Returns:\n"
     "    Awaitable[SpawnInferenceFuture]; await its `_await_progress()` for progress (0.0 to\n"
     "    1.0) and its `get()` for the InferenceModel.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"ModelBuilder.spawn_train_with_progress",
     "Spawn a training model on the worker.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    name: the model's name (tag) on the worker.\n"
     "    max_batch_size: the largest training batch, in tokens.\n\n"
     "Returns:\n"
     "    Awaitable[SpawnTrainingFuture]; await its `_await_progress()` for progress and its\n"
     "    `get()` for the TrainingModel.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"SpawnInferenceFuture",
     "A spawn in progress, returned by `ModelBuilder.spawn_inference_with_progress`."},
    {"SpawnInferenceFuture._await_progress",
     "Wait for the next progress report.\n\n"
     "Returns:\n    Awaitable[float], from 0.0 to 1.0; 1.0 once the model is ready.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"SpawnInferenceFuture.get",
     "Wait until the model is spawned.\n\nReturns:\n    Awaitable[InferenceModel].\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"SpawnTrainingFuture",
     "A spawn in progress, returned by `ModelBuilder.spawn_train_with_progress`."},
    {"SpawnTrainingFuture._await_progress",
     "Wait for the next progress report.\n\n"
     "Returns:\n    Awaitable[float], from 0.0 to 1.0; 1.0 once the model is ready.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"SpawnTrainingFuture.get",
     "Wait until the model is spawned.\n\nReturns:\n    Awaitable[TrainingModel].\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},

    // ---------------------------------------------------------------- Tool
    {"Tool",
     "A tool that a model may call.\n\n"
     "Args:\n"
     "    name: the tool's name.\n"
     "    description: what it does.\n"
     "    parameters: a JSON-Schema-like dict describing its arguments, or None.\n"},
    {"Tool.__init__", "Create a tool; see the class docstring."},
    {"Tool.name", "The tool's name; read-only."},
    {"Tool.description", "The tool's description; read-only."},
    {"Tool.parameters", "The parameter description as given; read-only."},

    // ---------------------------------------------------------------- InferenceModel
    {"InferenceModel",
     "A spawned model for generation, tokenization, scoring and embedding. Setters return\n"
     "new objects that share the worker model; the worker model is freed by `dealloc()` or\n"
     "when the last object that shares it goes away.\n"},
    {"InferenceModel.is_scalar", "Return True when the model has a scalar (scoring) head."},
    {"InferenceModel.get_builder_args",
     "Return the settings the model was spawned with, as `ModelBuilder.to_python_dict`."},
    {"InferenceModel.top_p",
     "Return a copy that samples with nucleus probability `top_p`.\n\n" CORVANE_DOC_COPY},
    {"InferenceModel.temperature",
     "Return a copy that samples at `temperature`.\n\n" CORVANE_DOC_COPY},
    {"InferenceModel.max_gen_len",
     "Return a copy that generates at most `max_num_tokens` tokens.\n\n" CORVANE_DOC_COPY},
    {"InferenceModel.min_gen_len",
     "Return a copy that generates at least `min_num_tokens` tokens.\n\n" CORVANE_DOC_COPY},
    {"InferenceModel.tools",
     "Return a copy that offers `tools` (a sequence of Tool) to the model.\n\n" CORVANE_DOC_COPY
     "\nRaises:\n    ValueError: a tool's parameters are not a valid schema.\n"},
    {"InferenceModel.constrained_decoding",
     "Return a copy whose generation is constrained to `schema_json` in `format`."},
    {"InferenceModel.dealloc",
     "Free the model on the worker now (once; later calls do nothing).\n\n" CORVANE_DOC_AWAIT
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.load", "Load weights from `path` into the model.\n\n" CORVANE_DOC_AWAIT
                            "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.tokenize",
     "Tokenize a text.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[list[int]], the token ids.\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.detokenize",
     "Turn token ids back into text.\n\n" CORVANE_DOC_AWAIT
     "Args:\n    data: a sequence of token ids (unsigned 32-bit ints).\n\n"
     "Returns:\n    Awaitable[str].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.tokenize_thread",
     "Tokenize a StringThread.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[TokenizedThread] with the same weights, UUID and metadata.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.detokenize_thread",
     "Turn a TokenizedThread back into a StringThread.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[StringThread].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.serialize_thread",
     "Serialize a StringThread the way the model sees it.\n\n" CORVANE_DOC_AWAIT "Returns:\n"
     "    Awaitable[tuple]: (token ids, image patches as (position, bytes) pairs, per-token\n"
     "    weights).\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.serialize_tokenized_thread",
     "Serialize a TokenizedThread; the result is shaped as "
     "`serialize_thread`'s.\n\n" CORVANE_DOC_AWAIT "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.thread_with_tools",
     "Return the thread as the model sees it with the tools `tool_uris` "
     "offered.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[StringThread].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.generate",
     "Generate the assistant's reply to a thread.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    thread: the conversation so far (copied at the call).\n"
     "    return_timings: also return the request's Timings.\n\n"
     "Returns:\n"
     "    Awaitable[StringThread]: the thread with the assistant turn appended (same UUID and\n"
     "    metadata); with `return_timings`, Awaitable[tuple[StringThread, Timings | None]].\n\n"
     "Raises:\n"
     "    TypeError: `thread` is not a StringThread or `return_timings` not a "
     "bool.\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.generate_tokens",
     "Generate a reply and return the conversation in token form.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[TokenizedThread].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.raw_string_create",
     "Complete a raw prompt text, without a chat template.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[str], the completion.\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.raw_token_create",
     "Complete a raw prompt of token ids.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[list[int]], the completion's token ids.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.logprobs",
     "Return the weighted sum of the log-probabilities of the thread's "
     "tokens.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[float].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.logprobs_per_token",
     "Return the log-probability of each weighted token of a TokenizedThread.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[list[float]].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.raw_logprobs",
     "Return the log-probability of each token given the ones before it (0.0 for the "
     "first).\n\n" CORVANE_DOC_AWAIT "Args:\n    tokens: a sequence of token ids.\n\n"
     "Returns:\n    Awaitable[list[float]].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.score",
     "Return the scalar head's score per weighted token of a TokenizedThread.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[list[float]].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.score_last_token",
     "Return the scalar head's score of the thread's last token.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[float].\n\n"
     "Raises:\n    CorvaneError: the thread is empty, or the worker refused the request.\n"},
    {"InferenceModel.embed",
     "Return the embedding of a token sequence.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[list[float]].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"InferenceModel.char_to_token_rewards",
     "Turn per-character rewards of `text` into per-token rewards.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    text: the text.\n"
     "    char_rewards: one float per character.\n\n"
     "Returns:\n    Awaitable[list[float]].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},

    // ---------------------------------------------------------------- TrainingModel
    {"TrainingModel",
     "A spawned model that also trains: losses, optimizer steps, saving. Answers every\n"
     "InferenceModel method; copies share the worker model and the optimizer step counter.\n"},
    {"TrainingModel.inf", "Return an InferenceModel that shares this worker model."},
    {"TrainingModel.get_optim_step", "Return the optimizer step counter (starts at 1)."},
    {"TrainingModel.set_optim_step",
     "Set the optimizer step counter; every copy of the model sees it."},
    {"TrainingModel.get_builder_args",
     "Return the settings the model was spawned with, as `ModelBuilder.to_python_dict`."},
    {"TrainingModel.top_p", "As `InferenceModel.top_p`, returning a TrainingModel."},
    {"TrainingModel.temperature", "As `InferenceModel.temperature`, returning a TrainingModel."},
    {"TrainingModel.max_gen_len", "As `InferenceModel.max_gen_len`, returning a TrainingModel."},
    {"TrainingModel.min_gen_len", "As `InferenceModel.min_gen_len`, returning a TrainingModel."},
    {"TrainingModel.tools", "As `InferenceModel.tools`, returning a TrainingModel."},
    {"TrainingModel.train_language_modelling",
     "Accumulate gradients of the cross-entropy loss on the thread's weighted "
     "tokens.\n\n" CORVANE_DOC_AWAIT "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.train_ppo",
     "Accumulate gradients of the PPO loss.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    thread: the sampled TokenizedThread.\n"
     "    trajectory_logprobs: log-probabilities when sampled, one per weighted token.\n"
     "    advantages: one per weighted token.\n"
     "    clip_range: the ratio clip.\n\n"
     "Raises:\n    CorvaneError: a list does not match the weighted tokens, or the worker\n"
     "        refused the request.\n"},
    {"TrainingModel.train_grpo",
     "Accumulate gradients of the GRPO loss.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    thread: the sampled TokenizedThread.\n"
     "    trajectory_logprobs, reference_logprobs, advantages: one per weighted token.\n"
     "    clip_range: the ratio clip.\n"
     "    kl_beta: weight of the KL term.\n\n"
     "Raises:\n    CorvaneError: a list does not match the weighted tokens, or the worker\n"
     "        refused the request.\n"},
    {"TrainingModel.train_gspo",
     "Accumulate gradients of the GSPO loss.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    thread: the sampled TokenizedThread.\n"
     "    trajectory_logprobs, reference_logprobs, advantage: one per weighted token.\n"
     "    left_clip, right_clip: the ratio clips.\n"
     "    kl_beta: weight of the KL term.\n\n"
     "Raises:\n    CorvaneError: a list does not match the weighted tokens, or the worker\n"
     "        refused the request.\n"},
    {"TrainingModel.train_trust_region_mse",
     "Accumulate gradients of the trust-region MSE loss of the scalar head.\n\n" CORVANE_DOC_AWAIT
     "Args:\n"
     "    thread: a TokenizedThread.\n"
     "    targets, clip_center: one per weighted token.\n"
     "    clip_range: the clip around `clip_center`.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.train_mse_per_token",
     "Accumulate gradients of the per-token MSE loss of the scalar head.\n\n" CORVANE_DOC_AWAIT
     "Args:\n    thread: a TokenizedThread.\n    targets: one per weighted token.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.train_mse",
     "Accumulate gradients of the MSE loss of the scalar head's last-token "
     "score.\n\n" CORVANE_DOC_AWAIT
     "Args:\n    thread: a StringThread.\n    target: the wanted score.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.train_ranking",
     "Accumulate gradients of the ranking loss of a preferred and a rejected "
     "thread.\n\n" CORVANE_DOC_AWAIT
     "Raises:\n    CorvaneError: a thread carries images, or the worker refused the request.\n"},
    {"TrainingModel.train_dpo",
     "Accumulate gradients of the DPO loss of a preferred and a rejected "
     "thread.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    sample_pos, sample_neg: the preferred and the rejected StringThread.\n"
     "    ref_logprobs_pos, ref_logprobs_neg: their log-probabilities under the reference.\n"
     "    beta: the DPO temperature.\n\n"
     "Raises:\n    CorvaneError: a thread carries images, or the worker refused the request.\n"},
    {"TrainingModel.optim_step",
     "Apply the accumulated gradients and advance the step counter.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    lr: learning rate.\n"
     "    wd: weight decay.\n"
     "    max_grad_norm: gradient clipping norm.\n"
     "    skip_nan_gradients: skip the step when a gradient is NaN.\n\n"
     "Returns:\n    Awaitable[dict[str, float]], the worker's training statistics.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.save",
     "Save the model's weights.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    model_name: the name to save under.\n"
     "    inference_only: save only what inference needs.\n"
     "    draft_target: optional draft target model.\n"
     "    num_draft_steps: optional draft steps.\n\n"
     "Returns:\n    Awaitable[str], the saved model's key.\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.clone_inf",
     "Clone the model on the worker as a separate inference model.\n\n" CORVANE_DOC_AWAIT
     "Returns:\n    Awaitable[InferenceModel].\n\nRaises:\n" CORVANE_DOC_WORKER_ERR},
    {"TrainingModel.train_tangents",
     "Accumulate gradients from given output tangents.\n\n" CORVANE_DOC_AWAIT "Args:\n"
     "    tokens: the token ids.\n"
     "    image_patches: (token position, patch bytes) pairs.\n"
     "    tangents: the tangents.\n"
     "    targets: the target token ids.\n\n"
     "Raises:\n" CORVANE_DOC_WORKER_ERR},

    // ---------------------------------------------------------------- control plane
    {"ControlPlaneClient",
     "Reports a job to the control plane and fetches configurations and files from it.\n\n"
     "Most methods block (the interpreter lock is released while they wait); the\n"
     "`get_*_config` methods return awaitables. HTTP settings come from KESTRALI_HTTP_CLIENT__*\n"
     "environment variables.\n\n"
     "Args:\n"
     "    api_endpoint: the control plane's base URL.\n"
     "    api_token: the API token (sent as a bearer token, never logged).\n"
     "    project: the project key.\n\n"
     "Raises:\n    CorvaneError: the endpoint is not a valid URL (\"URL parse error: ...\").\n"},
    {"ControlPlaneClient.__init__", "Create a client; see the class docstring."},
    {"ControlPlaneClient.register_job_stages",
     "Register the job's stages.\n\n"
     "Args:\n"
     "    job_id: the job's UUID.\n"
     "    stages: (stage key, stage id, parent key or None) tuples.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid or the request failed.\n"},
    {"ControlPlaneClient.update_job_progress",
     "Report a stage's training progress; arguments left None are not sent.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid or the request failed\n"
     "        (\"Failed to update job progress: ...\").\n"},
    {"ControlPlaneClient.report_job_error",
     "Report that the job failed with `error`.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid or the request failed.\n"},
    {"ControlPlaneClient.register_job_artifact",
     "Register an artifact of the job, e.g. a file uploaded with `upload_file` (pass its\n"
     "return value as `session_id`).\n\n"
     "Raises:\n    CorvaneError: an id or the kind is invalid, or the request failed.\n"},
    {"ControlPlaneClient.report_checkpoint",
     "Report a checkpoint of the job.\n\n"
     "Raises:\n    CorvaneError: an id is invalid or the request failed.\n"},
    {"ControlPlaneClient.mark_running",
     "Report that the job is running.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid or the request failed.\n"},
    {"ControlPlaneClient.complete_job",
     "Report that the job completed.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid or the request failed.\n"},
    {"ControlPlaneClient.job_heartbeat",
     "Start sending a heartbeat for the job every `interval_s` seconds, in the background;\n"
     "replaces a running heartbeat. Returns at once.\n\n"
     "Raises:\n    CorvaneError: the job id is invalid.\n"},
    {"ControlPlaneClient.stop_heartbeat", "Stop the background heartbeat, if one runs."},
    {"ControlPlaneClient.get_model_config",
     "Fetch a model's configuration.\n\n"
     "Returns:\n    Awaitable[ModelConfigResponse].\n\n"
     "Raises:\n    CorvaneError: not found, or the request failed.\n"},
    {"ControlPlaneClient.get_dataset_config",
     "Fetch a dataset's configuration.\n\n"
     "Returns:\n    Awaitable[DatasetConfigResponse].\n\n"
     "Raises:\n    CorvaneError: not found, or the request failed.\n"},
    {"ModelConfigResponse", "A model's configuration from the control plane; read-only."},
    {"DatasetConfigResponse", "A dataset's configuration from the control plane; read-only."},

    // ---------------------------------------------------------------- utils
    {"utils.uuid_v7",
     "Return a new version 7 UUID (time-ordered) as hyphenated lower-case text.\n\n"
     "UUIDs made by one process increase strictly in the order they are made.\n"},
};

#undef CORVANE_DOC_AWAIT
#undef CORVANE_DOC_WORKER_ERR
#undef CORVANE_DOC_COPY

// The result points at the table's own literal, so it outlives `key`, which is needed only during
// the call; a name built in a temporary std::string may be passed. The call allocates nothing and
// can't throw. `key` must not be made from a null char pointer, as a string_view can't be built
// from one. For example, "StringThread.metadata" is compared with "StringThread" and
// "StringThread.__init__", fails on both, and matches the third entry, whose text is returned.
inline const char* lookup(std::string_view key) {
  // Entries are tried in table order and the first match ends the search, so the order affects
  // only the time taken as long as keys are unique. Equality needs the whole name: "Tool" doesn't
  // match "Tool.name", nor the other way round, so a class and its members can stand in any order.
  // The table isn't sorted by key but grouped by class, so a binary search in place of this loop
  // would miss entries. The reference avoids copying each entry.
  for (const auto& e : entries)
    if (e.key == key) return e.text;
  // Reached after each entry has been compared without a match. Null is the only sign of a missing
  // entry, and callers must test for it before making a std::string or string_view from the
  // result, which is undefined for a null pointer. Missing names are normal:
  // "TrainingModel.generate" ends here, because the table describes that method only under
  // `InferenceModel` and the search doesn't fall back to another class.
  return nullptr;
}

}  // namespace corvane_client::docs
