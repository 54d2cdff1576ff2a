"""Small helpers; reachable as `corvane_client.utils` (it cannot be imported by a dotted name)."""

__all__ = ["uuid_v7"]

def uuid_v7() -> str: ...
