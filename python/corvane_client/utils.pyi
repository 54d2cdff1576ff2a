# Small helpers: `corvane_client.utils`, an attribute of the module and importable by its name.

__all__ = ["uuid_v7"]

def uuid_v7() -> str:
    """Return a new version 7 UUID (time-ordered) as hyphenated lower-case text.

    UUIDs made by one process increase strictly in the order they are made.
    """
