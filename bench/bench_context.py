"""System prompt assembly: native ContextBuilder.build_system_prompt against plain Python.

The workspace has the 5 bootstrap files, 20 skills (front matter with descriptions, metadata
JSON with requirements, some always-on, some with programs that are missing) and memory
notes (long-term and today's). The Python baseline follows the same steps with os, re and
json, reading each skill file once per prompt: read the bootstrap files, the memory context, list the skills, parse each front matter
and its settings, check requirements against PATH and the environment, and build the
active-skills part and the XML summary. Outputs are compared before timing.
"""

import json
import os
import re
import statistics
import sys
import tempfile
import time

import tovik_core

REPEATS = 2000
BOOTSTRAP = ["AGENTS.md", "SOUL.md", "USER.md", "TOOLS.md", "IDENTITY.md"]
WEEKDAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]

IDENTITY = """# tovik \U0001F408

You are tovik, a helpful AI assistant. You have access to tools that allow you to:
- Read, write, and edit files
- Execute shell commands
- Search the web and fetch web pages
- Send messages to users on chat channels
- Spawn subagents for complex background tasks

## Current Time
{now}

## Workspace
Your workspace is at: {ws}
- Memory files: {ws}/memory/MEMORY.md
- Daily notes: {ws}/memory/YYYY-MM-DD.md
- Custom skills: {ws}/skills/{{skill-name}}/SKILL.md

IMPORTANT: When responding to direct questions or conversations, reply directly with your text response.
Only use the 'message' tool when you need to send a message to a specific chat channel (like WhatsApp).
For normal conversation, just respond with text - do not call the message tool.

Always be helpful, accurate, and concise. When using tools, explain what you're doing.
When remembering something, write to {ws}/memory/MEMORY.md"""

SKILLS_HEAD = (
    "# Skills\n\n"
    "The following skills extend your capabilities. To use a skill, read its SKILL.md file "
    "using the read_file tool.\n"
    'Skills with available="false" need dependencies installed first - you can try installing '
    "them with apt/brew.\n\n"
)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="strict") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return None


class PySkills:
    """Each skill file is read once per prompt (as the native side does): `begin()` drops
    what the previous prompt read."""

    def __init__(self, workspace):
        self.dir = os.path.join(workspace, "skills")
        self.cache = {}

    def begin(self):
        self.cache = {}

    def load_skill(self, name):
        if name not in self.cache:
            p = os.path.join(self.dir, name, "SKILL.md")
            self.cache[name] = read_text(p) if os.path.exists(p) else None
        return self.cache[name]

    def list_skills(self, filter_unavailable):
        out = []
        try:
            entries = os.listdir(self.dir)
        except OSError:
            return out
        for name in entries:
            d = os.path.join(self.dir, name)
            p = os.path.join(d, "SKILL.md")
            if os.path.isdir(d) and os.path.exists(p):
                if filter_unavailable and not self.check(self.meta(name)):
                    continue
                out.append({"name": name, "path": p, "source": "workspace"})
        return out

    def front_matter(self, name):
        content = self.load_skill(name)
        if content is None or not content.startswith("---"):
            return None
        m = re.match(r"(?s)^---\n(.*?)\n---", content)
        if not m:
            return None
        out = {}
        for line in m.group(1).split("\n"):
            line = line.removesuffix("\r")
            if ":" in line:
                k, v = line.split(":", 1)
                out[k.strip()] = v.strip().strip('"').strip("'")
        return out

    def meta(self, name):
        fm = self.front_matter(name)
        if not fm or "metadata" not in fm:
            return {}
        try:
            t = json.loads(fm["metadata"]).get("tovik")
        except (ValueError, AttributeError):
            return {}
        if not isinstance(t, dict):
            return {}
        out = {}
        for k in sorted(t):
            v = t[k]
            if isinstance(v, bool):
                out[k] = "true" if v else "false"
            elif isinstance(v, str):
                out[k] = v
        return out

    @staticmethod
    def exists(cmd):
        for entry in os.environ.get("PATH", "").split(":"):
            if os.path.isfile(os.path.join(entry, cmd)):
                return True
        return False

    def check(self, meta):
        bins = [b.strip() for b in meta.get("requires.bins", "").split(",") if b.strip()]
        envs = [e.strip() for e in meta.get("requires.env", "").split(",") if e.strip()]
        return all(self.exists(b) for b in bins) and all(e in os.environ for e in envs)

    def missing(self, meta):
        out = [f"CLI: {b.strip()}" for b in meta.get("requires.bins", "").split(",")
               if b.strip() and not self.exists(b.strip())]
        out += [f"ENV: {e.strip()}" for e in meta.get("requires.env", "").split(",")
                if e.strip() and e.strip() not in os.environ]
        return ", ".join(out)

    @staticmethod
    def esc(s):
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")

    def summary(self):
        skills = self.list_skills(False)
        if not skills:
            return ""
        lines = ["<skills>"]
        for s in skills:
            fm = self.front_matter(s["name"]) or {}
            meta = self.meta(s["name"])
            ok = self.check(meta)
            lines += [f'  <skill available="{"true" if ok else "false"}">',
                      f"    <name>{self.esc(s['name'])}</name>",
                      f"    <description>{self.esc(fm.get('description', s['name']))}</description>",
                      f"    <location>{s['path']}</location>"]
            if not ok and (missing := self.missing(meta)):
                lines.append(f"    <requires>{self.esc(missing)}</requires>")
            lines.append("  </skill>")
        lines.append("</skills>")
        return "\n".join(lines)

    def always(self):
        out = []
        for s in self.list_skills(True):
            fm = self.front_matter(s["name"])
            if fm is None:
                continue
            if self.meta(s["name"]).get("always") == "true" or fm.get("always") == "true":
                out.append(s["name"])
        return out

    def for_context(self, names):
        parts = []
        for n in names:
            c = self.load_skill(n)
            if c is None:
                continue
            m = re.match(r"(?s)^---\n.*?\n---\n", c) if len(c) > 2 and c.startswith("---") else None
            parts.append(f"### Skill: {n}\n\n{c[m.end():].strip() if m else c}")
        return "\n\n---\n\n".join(parts)


def py_build_system_prompt(workspace, skills):
    skills.begin()
    t = time.localtime()
    now = time.strftime("%Y-%m-%d %H:%M", t) + f" ({WEEKDAYS[t.tm_wday]})"
    parts = [IDENTITY.format(now=now, ws=os.path.realpath(workspace))]
    boot = []
    for name in BOOTSTRAP:
        c = read_text(os.path.join(workspace, name))
        if c is not None:
            boot.append(f"## {name}\n\n{c}")
    if boot:
        parts.append("\n\n".join(boot))
    mem = []
    long_term = read_text(os.path.join(workspace, "memory", "MEMORY.md"))
    if long_term:
        mem.append(f"## Long-term Memory\n{long_term}")
    today = read_text(os.path.join(workspace, "memory", time.strftime("%Y-%m-%d") + ".md"))
    if today:
        mem.append(f"## Today's Notes\n{today}")
    if mem:
        parts.append("# Memory\n\n" + "\n\n".join(mem))
    names = skills.always()
    if names and (active := skills.for_context(names)):
        parts.append("# Active Skills\n\n" + active)
    if summary := skills.summary():
        parts.append(SKILLS_HEAD + summary)
    return "\n\n---\n\n".join(parts)


def make_workspace(root):
    ws = os.path.join(root, "ws")
    os.makedirs(os.path.join(ws, "memory"))
    para = "The agent keeps its notes short and factual. Ünïcödé and 日本語 appear too.\n"
    for i, name in enumerate(BOOTSTRAP):
        with open(os.path.join(ws, name), "w") as f:
            f.write(f"# {name}\n\n" + para * (10 + 5 * i))
    with open(os.path.join(ws, "memory", "MEMORY.md"), "w") as f:
        f.write("".join(f"- fact {i}: the user prefers option {i % 7}\n" for i in range(60)))
    with open(os.path.join(ws, "memory", time.strftime("%Y-%m-%d") + ".md"), "w") as f:
        f.write("# today\n\n" + "".join(f"- note {i}\n" for i in range(30)))
    for i in range(20):
        tovik = {}
        if i % 4 == 0:
            tovik["requires.bins"] = "sh,env" if i % 8 == 0 else "sh,no-such-program-" + str(i)
        if i % 5 == 0:
            tovik["requires.env"] = "HOME"
        if i in (3, 9):
            tovik["always"] = True
        d = os.path.join(ws, "skills", f"skill-{i:02d}")
        os.makedirs(d)
        with open(os.path.join(d, "SKILL.md"), "w") as f:
            f.write(f"---\nname: skill-{i:02d}\ndescription: Does task {i} <fast> & well\n"
                    f"metadata: {json.dumps({'tovik': tovik})}\n---\n\n# Skill {i}\n\n"
                    + "Step by step instructions.\n" * 40)
    return ws


def median_us(fn):
    samples = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples) * 1e6


def main():
    with tempfile.TemporaryDirectory() as root:
        ws = make_workspace(root)
        builder = tovik_core.ContextBuilder(ws)
        skills = PySkills(ws)
        for _ in range(3):  # the minute may turn over between the two calls
            native, py = builder.build_system_prompt(), py_build_system_prompt(ws, skills)
            if native == py:
                break
        if native != py:
            print("outputs differ", file=sys.stderr)
            return 1
        for _ in range(50):
            builder.build_system_prompt()
            py_build_system_prompt(ws, skills)
        t_native = median_us(builder.build_system_prompt)
        t_py = median_us(lambda: py_build_system_prompt(ws, skills))
        print(f"build_system_prompt ({len(native)} chars, 5 bootstrap files, 20 skills, memory): "
              f"native {t_native:.0f} us median, python {t_py:.0f} us, "
              f"ratio {t_py / t_native:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
