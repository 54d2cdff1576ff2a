"""A client of the worker session written in Python alone, on python-websockets: the JSON
encoding, numbered frames, acknowledgements, one future per request matched by request id.
The yardstick of bench_session.py: what a recipe would get from a careful pure-Python client
of the same protocol against the same worker_sim.

It speaks just enough of the session for the benchmark (a new session, spawning one model,
plain requests); no resends, reconnections or streams beyond the spawn."""
import asyncio
import json

import websockets
from websockets.legacy.client import WebSocketClientProtocol

JSON_ENCODING = "application/json"


class _Protocol(WebSocketClientProtocol):
    """Offers the session's JSON encoding, whose name ("application/json") is not an HTTP token
    as websockets' own subprotocol check wants; the server must select exactly it."""

    @staticmethod
    def process_subprotocol(headers, available_subprotocols):
        if headers.get_all("Sec-WebSocket-Protocol") != [JSON_ENCODING]:
            raise websockets.InvalidHandshake("the JSON encoding was not selected")
        return JSON_ENCODING


class PurePythonClient:
    def __init__(self, ws):
        self.ws = ws
        self.seq = 0           # the last number this client gave a frame
        self.rx_contig = 0     # every server frame up to here has arrived
        self.pending = {}      # req_id -> future of its reply
        self.streams = {}      # req_id -> queue of its items
        self.events = asyncio.Queue()
        self.ack_owed = False
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def connect(cls, url, num_gpus=1, project="bench"):
        ws = await websockets.connect(
            f"{url}/api/v1/recipe?project={project}&num_gpus={num_gpus}",
            extra_headers={"Sec-WebSocket-Protocol": JSON_ENCODING}, create_protocol=_Protocol,
            max_queue=None, compression=None)
        await ws.recv()  # the protocol schema text
        self = cls(ws)
        await self._send("Event", {"JobRequest": {"num_gpus": num_gpus}})
        while True:
            event = await self.events.get()
            if "SessionId" in event:
                return self
            if "Error" in event:
                raise RuntimeError(f"session refused: {event['Error']}")

    async def _send(self, kind, body):
        self.seq += 1
        await self.ws.send(json.dumps({"Data": {kind: {"seq": self.seq, "body": body}}}))
        return self.seq

    async def _read(self):
        loads = json.loads
        async for message in self.ws:
            frame = loads(message)
            data = frame.get("Data")
            if data is None:
                continue  # the worker's acknowledgement: nothing is resent here
            (kind, msg), = data.items()
            if kind == "Raw":
                continue
            # In order on one connection without faults: the contiguous count is the number.
            self.rx_contig = msg["seq"]
            if not self.ack_owed:
                self.ack_owed = True
                asyncio.get_running_loop().call_soon(self._ack)
            body = msg["body"]
            if kind == "Response":
                fut = self.pending.pop(body["req_id"], None)
                if fut is not None and not fut.done():
                    fut.set_result(body["resp"])
            elif kind == "StreamResponse":
                self.streams[body["req_id"]].put_nowait(body["item"])
            elif kind == "Event":
                self.events.put_nowait(body)

    def _ack(self):
        # One acknowledgement per loop iteration, for everything read meanwhile.
        self.ack_owed = False
        asyncio.ensure_future(self.ws.send(
            json.dumps({"Ack": {"rx_contig": self.rx_contig, "missing": []}})))

    async def request(self, body):
        self.seq += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.seq] = fut
        await self.ws.send(
            json.dumps({"Data": {"Request": {"seq": self.seq, "body": body}}}))
        resp = await fut
        if "Ok" not in resp:
            raise RuntimeError(f"worker error: {resp}")
        return resp["Ok"]

    async def spawn(self, spawn_body):
        self.seq += 1
        queue = self.streams[self.seq] = asyncio.Queue()
        await self.ws.send(
            json.dumps({"Data": {"StreamRequest": {"seq": self.seq, "body": spawn_body}}}))
        while True:
            item = await queue.get()
            if item == "Finish" or (isinstance(item, dict) and "Finish" in item):
                return

    async def tokenize(self, model_tag, text):
        resp = await self.request({"FrontRequest": {"ModelReq": {
            "Tokenize": {"model_tag": model_tag, "data": text}}}})
        return _tokens(resp)

    async def close(self):
        self.reader.cancel()
        await self.ws.close()


def _tokens(resp):
    """The token list inside a tokenize reply, however deep its variant wrappers nest."""
    while isinstance(resp, dict) and len(resp) == 1:
        (resp,) = resp.values()
    return resp


SPAWN_INFERENCE = {"Spawn": {
    "model_tag": "m", "model_config": None, "model_path": "model_registry://demo", "tp": None,
    "pp": 1, "dp": 0, "tokenizer": "", "tokenizer_pretrained": True, "kv_cache_len": 131072,
    "max_seqlen_train": 0, "max_seqlen_inf": 0, "num_adapters": 0,
    "max_tokens_in_inf_batch": 4096, "max_tokens_in_train_batch": 0, "is_bidirectional": False,
    "is_trainable": False, "spawn_lora": None, "override_with_scalar_head": False,
    "api_key": None, "ranks": None, "vocab_size": 0, "extra_params": None, "spec_dec": None,
    "endpoint": None, "eagle3_draft": False}}
