"""A small but complete agent host built on tovik_core.

Run it with `make demo`, or `python -m agent` with `examples/` on the path. Modules:
`channel` (the command-line chat channel), `model` (the scripted stand-in and an
OpenAI-compatible client), `agent` (the turn loop and the tools), `site` (the local web
server and the demo workspace), `main` (start-up, services, shutdown).
"""
