"""Outside-provider model addresses: recognition, the provider descriptions and `or_env`."""
import os

import pytest

import _corvane_hooks as h


@pytest.mark.parametrize("address,provider,model", [
    ("openai://model-a", "OpenAI", "model-a"),
    ("oai://model-a", "OpenAI", "model-a"),
    ("OpenAI://model-a", "OpenAI", "model-a"),
    ("legacy-oai://model-a", "LegacyOpenAI", "model-a"),
    ("legacy-openai://model-a", "LegacyOpenAI", "model-a"),
    ("google://models/model-b", "Google", "models/model-b"),
    ("google://model-b/", "Google", "model-b"),
    ("GOOGLE://model-b", "Google", "model-b"),
    ("anthropic://model-c", "Anthropic", "model-c"),
    ("anthropic://model-c:8080", "Anthropic", "model-c"),
    ("anthropic://model-c/v2?x=1#frag", "Anthropic", "model-c/v2"),
    ("anthropic://user:secret@model-c", "Anthropic", "model-c"),
    # Opaque hosts keep their case; only the scheme is lower-cased.
    ("anthropic://Model-C", "Anthropic", "Model-C"),
    ("oai://model-a/v1/", "OpenAI", "model-a/v1/"),
    ("  openai://model-a\t", "OpenAI", "model-a"),
])
def test_provider_addresses(address, provider, model):
    assert h.try_from_uri(address) == (provider, model)


@pytest.mark.parametrize("address", [
    "anthropic:model-c",      # no host
    "model-c",                # no scheme
    "other://model-a",
    "openai-x://model-a",
    "oai2://model-a",
    "https://api.example.com/model-a",
    "anthropic:///model-c",
    "",
    "://model-a",
])
def test_rejected_addresses(address):
    assert h.try_from_uri(address) is None
    assert h.try_info_from_uri(address) is None


@pytest.mark.parametrize("address,parsed", [
    ("https://EXAMPLE.com/a", ("https", "example.com/a")),
    ("http://0x7f.1/", ("http", "127.0.0.1")),
    ("foo://[::1]:80/p", ("foo", "[::1]/p")),
    ("other://model-a", ("other", "model-a")),
    ("openai://model-a/", ("openai", "model-a")),
    ("anthropic:model-c", None),
    ("not a url", None),
])
def test_parse_uri(address, parsed):
    assert h.parse_uri(address) == parsed


PROVIDERS = {
    "Anthropic": ("anthropic", ["anthropic"], "/v1/messages",
                  "ANTHROPIC_API_KEY", "ANTHROPIC_PROVIDER_URL"),
    "OpenAI": ("openai", ["openai", "oai"], "/v1/responses",
               "OPENAI_API_KEY", "OPENAI_PROVIDER_URL"),
    "LegacyOpenAI": ("legacy-openai", ["legacy-openai", "legacy-oai"], "/v1/chat/completions",
                     "OPENAI_API_KEY", "OPENAI_PROVIDER_URL"),
    "Google": ("google", ["google"], "/v1beta/", "GOOGLE_API_KEY", "GOOGLE_PROVIDER_URL"),
}


def test_provider_descriptions():
    got = h.providers()
    assert list(got) == list(PROVIDERS)
    for tag, (name, schemes, path, key_var, url_var) in PROVIDERS.items():
        info = got[tag]
        assert info["provider_name"] == name
        assert info["schemes"] == schemes
        assert info["url"].startswith("https://")
        assert info["url"].split("/", 3)[3] == path[1:]
        assert (info["env_api_key"], info["env_url"]) == (key_var, url_var)
    # The two OpenAI flavours share one host.
    assert got["OpenAI"]["url"].split("/")[2] == got["LegacyOpenAI"]["url"].split("/")[2]


@pytest.mark.parametrize("tag", list(PROVIDERS))
def test_every_scheme_reaches_its_description(tag):
    info = h.providers()[tag]
    for scheme in info["schemes"]:
        assert h.try_from_uri(scheme + "://m") == (tag, "m")
        assert h.try_info_from_uri(scheme + "://m") == (info, "m")


def test_or_env(monkeypatch):
    monkeypatch.setenv("GOOGLE_API_KEY", "from-env")
    assert h.or_env(None, "GOOGLE_API_KEY") == "from-env"
    assert h.or_env("explicit", "GOOGLE_API_KEY") == "explicit"
    assert h.or_env("", "GOOGLE_API_KEY") == ""
    monkeypatch.setenv("GOOGLE_API_KEY", "")
    assert h.or_env(None, "GOOGLE_API_KEY") == ""
    monkeypatch.delenv("GOOGLE_API_KEY")
    assert h.or_env(None, "GOOGLE_API_KEY") is None
    assert h.or_env("explicit", "GOOGLE_API_KEY") == "explicit"


def test_or_env_ignores_a_value_that_is_not_utf8(monkeypatch):
    monkeypatch.setitem(os.environb, b"CORVANE_TEST_KEY", b"key")
    assert h.or_env(None, "CORVANE_TEST_KEY") == "key"
    os.environb[b"CORVANE_TEST_KEY"] = b"\xffkey"
    assert h.or_env(None, "CORVANE_TEST_KEY") is None
