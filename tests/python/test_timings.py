import math

import pytest

import _corvane_testing as t

NONE_REPR = ("Timings(ttft_from_creation=1.500s, tbt=None, kv_cache_allocated=None, "
             "ttft_from_cache_allocation=None, spec_dec_acceptance_rate=None)")


def test_only_ttft_present():
    x = t.make_timings((1, 500_000_000))
    assert x.ttft_from_creation_sec == 1.5
    assert x.ttft_from_creation_ms == 1500.0
    for name in ("kv_cache_allocated_sec", "ttft_from_cache_allocation_sec", "tbt_sec",
                 "kv_cache_allocated_ms", "ttft_from_cache_allocation_ms", "tbt_ms",
                 "spec_dec_acceptance_rate"):
        assert getattr(x, name) is None, name
    assert repr(x) == NONE_REPR


def test_every_value_present():
    x = t.make_timings((0, 250_000_000), kv=(0, 5_000_000), cache=(2, 0),
                       tbt=(0, 12_345_678), rate=0.75)
    assert x.kv_cache_allocated_sec == 0.005
    assert x.kv_cache_allocated_ms == 0.005 * 1000.0
    assert x.ttft_from_cache_allocation_sec == 2.0
    assert x.tbt_sec == 0.012345678
    assert math.isclose(x.tbt_ms, 12.345678)
    assert x.spec_dec_acceptance_rate == 0.75
    assert repr(x) == ("Timings(ttft_from_creation=0.250s, tbt=12.346ms, kv_cache_allocated=0.005s, "
                       "ttft_from_cache_allocation=2.000s, spec_dec_acceptance_rate=0.7500)")


@pytest.mark.parametrize("kw,fragment", [
    ({"tbt": (0, 0)}, "tbt=0.000ms"),
    ({"kv": (0, 0)}, "kv_cache_allocated=0.000s"),
    ({"rate": 0.1}, "spec_dec_acceptance_rate=0.1000"),  # widened f32 0.100000001...
    ({"rate": 0.00005}, "spec_dec_acceptance_rate=0.0000"),  # f32 value lies just below
    ({"cache": (0, 2_500_000)}, "ttft_from_cache_allocation=0.003s"),  # 0.0025 is just above
])
def test_repr_fragments(kw, fragment):
    assert fragment in repr(t.make_timings((0, 0), **kw))


def test_zero_duration_is_present_and_rate_is_widened_exactly():
    x = t.make_timings((0, 0), kv=(0, 0), rate=0.1)
    assert x.kv_cache_allocated_sec == 0.0
    assert x.ttft_from_creation_sec == 0.0
    import struct
    assert x.spec_dec_acceptance_rate == struct.unpack("f", struct.pack("f", 0.1))[0]


def test_milliseconds_come_from_the_seconds_value():
    x = t.make_timings((3, 141_592_653))
    assert x.ttft_from_creation_sec == 3 + 141_592_653 / 1e9
    assert x.ttft_from_creation_ms == (3 + 141_592_653 / 1e9) * 1000


def test_read_only():
    x = t.make_timings((1, 0))
    with pytest.raises(AttributeError):
        x.ttft_from_creation_sec = 2.0
    with pytest.raises(AttributeError):
        del x.tbt_ms
    assert "Timing information" in type(x).__doc__
