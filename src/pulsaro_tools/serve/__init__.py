"""``pulsaro serve``: a live service holding one analyzer and one tracker per
wearer's stream, with a WebSocket and HTTP API, state kept in SQLite across
restarts, and a browser dashboard.

The web framework is an optional dependency (``pip install ".[serve]"``).
"""
