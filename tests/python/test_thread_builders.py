import asyncio
import base64
import http.server
import threading

import pytest

import corvane_client
from corvane_client import CorvaneError, StringThread

from test_thread import PNG_1x1

DATA_URL = "data:image/png;base64," + PNG_1x1


GATE = threading.Event()
GATE_SEEN = []


@pytest.fixture(scope="module")
def image_server():
    png = base64.b64decode(PNG_1x1)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/gated.png":
                # Answers only once the event loop has run on while the client waits.
                GATE_SEEN.append(GATE.wait(timeout=20))
                self.path = "/red.png"
            if self.path == "/red.png":
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(png)))
                self.end_headers()
                self.wfile.write(png)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    th = threading.Thread(target=server.serve_forever, daemon=True)
    th.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def run(c):
    return asyncio.run(c)


def test_from_dataset_text_turns():
    t = run(StringThread.from_dataset([("user", "hi"), ("assistant", "yo")], None))
    assert t.get_fragments() == [("user", [{"type": "text", "text": "hi"}]),
                                 ("assistant", [{"type": "text", "text": "yo"}])]
    assert t.get_turn_weights() == [0.0, 0.0]
    assert t.metadata is None and t.uuid() is None


def test_from_dataset_vocabulary_and_aliases():
    meta = {}
    t = run(StringThread.from_dataset([
        ("user", [{"type": "text", "value": "a"}, {"type": "text", "text": "b", "value": "c"}]),
        ("assistant", [{"type": "reasoning", "text": "r"},
                       {"type": "function_call", "name": "f", "arguments": "{}"},
                       {"type": "image", "value": DATA_URL, "ignored": "x"}]),
        ("tool", [{"type": "tool_response", "content": "out"}]),
        ("user", []),
    ], meta))
    assert t.metadata is meta
    frags = t.get_fragments()
    assert frags[0][1] == [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]
    assert frags[1][1][0] == {"type": "reasoning", "text": "r"}
    assert frags[1][1][1] == {"type": "function_call", "call_id": "", "name": "f", "arguments": "{}"}
    assert frags[1][1][2]["type"] == "image"
    assert frags[2][1] == [{"type": "tool_response", "content": "out"}]
    assert frags[3] == ("user", [])


@pytest.mark.parametrize("turns,message", [
    ([("user", 5)], "content for role 'user' must be either a string or a list of fragment dicts, got type: int"),
    ([("user", None)], "content for role 'user' must be either a string or a list of fragment dicts, got type: NoneType"),
    ([("user", [1])], "content for role 'user' must be either a string or a list of fragment dicts, got type: list"),
    ([("user", [{"type": 1}])], "content for role 'user' must be either a string or a list of fragment dicts, got type: list"),
    # every content is checked before any fragment is read
    ([("user", [{"type": "video"}]), ("bot", 1.5)], "content for role 'bot' must be either a string or a list of fragment dicts, got type: float"),
    ([("user", [{"text": "a"}])], "type field is required"),
    ([("user", [{"type": "video"}])], "Unknown fragment type: video"),
    ([("user", [{"type": "structured_output", "raw_text": "", "parsed_json": "", "schema": ""}])],
     "Unknown fragment type: structured_output"),
    ([("user", [{"type": "text"}])], "text or value field is required"),
    ([("user", [{"type": "image"}])], "url or value field is required for image"),
    ([("user", [{"type": "reasoning", "value": "r"}])], "text field is required for reasoning"),
    ([("user", [{"type": "function_call", "arguments": "{}"}])], "name field is required for function_call"),
    ([("user", [{"type": "function_call", "name": "f"}])], "arguments field is required for function_call"),
    ([("user", [{"type": "tool_response"}])], "content field is required for tool_response"),
    ([("user", [{"type": "image", "url": "/nonexistent/picture.png"}])], "Failed to load image: "),
    ([("user", [{"type": "image", "url": "data:image/png;base64,!!!"}])], "Failed to load image: "),
])
def test_from_dataset_errors(turns, message):
    with pytest.raises(CorvaneError) as info:
        run(StringThread.from_dataset(turns, None))
    assert str(info.value).startswith("Invalid dataset format: " + message)


def test_from_fragments_weights_and_vocabulary():
    t = run(StringThread.from_fragments([
        ("assistant", []),
        ("assistant", [{"type": "structured_output", "raw_text": "r", "parsed_json": "{}",
                        "schema": "s"}]),
        ("tool", [{"type": "tool_response", "call_id": "c", "content": "x"}]),
    ]))
    assert t.get_turn_weights() == [1.0, 1.0, 1.0]
    assert t.metadata is None
    assert t.get_fragments()[0] == ("assistant", [])
    # get_fragments output feeds back into from_fragments unchanged
    again = run(StringThread.from_fragments(t.get_fragments(), metadata=5))
    assert again.get_fragments() == t.get_fragments() and again.metadata == 5


@pytest.mark.parametrize("frags,message", [
    ([{"type": "function_call", "name": "f", "arguments": "{}"}], "call_id field is required"),
    ([{"type": "video"}], "invalid fragment type: video"),
    ([{"text": "x"}], "type field is required"),
    ([{"type": "image"}], "url field is required"),
    ([{"type": "image", "url": "/nonexistent.png"}], "error embedding image: "),
])
def test_from_fragments_errors_are_bare(frags, message):
    with pytest.raises(CorvaneError) as info:
        run(StringThread.from_fragments([("user", frags)]))
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("raised", [KeyboardInterrupt("stop"), SystemExit(7)])
@pytest.mark.parametrize("call", [
    lambda content: run(StringThread.from_dataset([("user", content)], None)),
    lambda content: StringThread.from_fragments([("user", content)]),
])
def test_content_whose_reading_stops_the_recipe_reaches_the_caller_unchanged(call, raised):
    class Content:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise raised

    with pytest.raises(BaseException) as e:
        call(Content())
    assert e.value is raised


@pytest.mark.parametrize("call", [
    lambda: StringThread.from_dataset("abc", None),
    lambda: StringThread.from_dataset([("user",)], None),
    lambda: StringThread.from_dataset([(1, "x")], None),
    lambda: StringThread.from_fragments("abc"),
    lambda: StringThread.from_fragments([("user", "text")]),
    lambda: StringThread.from_fragments([("user", [{"type": 1}])]),
    lambda: StringThread.from_fragments([("user", [["type", "text"]])]),
])
def test_argument_shapes_fail_at_call(call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith("raw_turns")


def test_awaitables_are_the_module_coroutines():
    c = StringThread.from_dataset([("user", "x")], None)
    assert c.__qualname__ == "StringThread.from_dataset"
    c.close()


def test_image_urls_are_downloaded_off_the_loop(image_server):
    async def main():
        stop = False

        async def ticker():
            # Opens the gate from the loop: possible only if the download is not blocking it.
            while not stop:
                if not GATE.is_set():
                    GATE.set()
                await asyncio.sleep(0)

        GATE.clear()
        tick = asyncio.ensure_future(ticker())
        t = await StringThread.from_dataset(
            [("user", [{"type": "text", "text": "look"},
                       {"type": "image", "url": image_server + "/gated.png"}])], None)
        stop = True
        await tick
        return t

    t = run(main())
    assert GATE_SEEN[-1] is True
    frags = t.get_fragments()[0][1]
    assert frags[1]["type"] == "image" and frags[1]["url"].startswith("data:image/png;base64,")
    f = run(StringThread.from_fragments([("user", [{"type": "image",
                                                     "url": image_server + "/red.png"}])]))
    assert f.get_fragments()[0][1][0]["type"] == "image"


def test_image_url_failures(image_server):
    with pytest.raises(CorvaneError) as info:
        run(StringThread.from_dataset(
            [("user", [{"type": "image", "url": image_server + "/missing.png"}])], None))
    assert str(info.value).startswith("Invalid dataset format: Failed to load image: ")
    assert "404" in str(info.value)
    with pytest.raises(CorvaneError, match="^error embedding image: "):
        run(StringThread.from_fragments(
            [("user", [{"type": "image", "url": image_server + "/missing.png"}])]))


def test_dropped_before_download_finishes(image_server):
    async def main():
        task = asyncio.ensure_future(StringThread.from_dataset(
            [("user", [{"type": "image", "url": image_server + "/red.png"}])], None))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # the loop and the pool keep working
        return await StringThread.from_dataset(
            [("user", [{"type": "image", "url": image_server + "/red.png"}])], None)

    assert run(main()).get_fragments()[0][1][0]["type"] == "image"
