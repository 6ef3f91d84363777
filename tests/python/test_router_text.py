"""route_text scores on text in many scripts, against an exact Python reference of the rules.

The reference lowercases with str.lower() (the full mapping: U+0130 becomes "i" and a
combining dot, a capital sigma at the end of a word the final form), counts keywords by plain
containment, and decides the multistep pattern with Unicode word characters (letters, marks,
decimal digits, letter numbers, connector punctuation, the two joiners and the Alphabetic
circled and squared letters) and Unicode decimal digits.
"""
import json
import os
import random
import struct
import unicodedata

import pytest

os.environ["TOVIK_OPENROUTER_BASE_URL"] = "http://127.0.0.1:9"

from tovik_core import route_text  # noqa: E402

COUNTED = {
    "reasoning": ("prove", "theorem", "step by step", "formal"),
    "code": ("function", "import", "async", "```", "class"),
}
ANY = {
    "creative": ("story", "poem", "brainstorm"),
    "imperative": ("build", "create", "implement"),
    "format": ("json", "yaml", "schema"),
    "technical": ("kubernetes", "algorithm", "distributed"),
    "negation": ("don't", "avoid", "without"),
}
ALPHABETIC_SYMBOLS = ((0x24B6, 0x24E9), (0x1F130, 0x1F149), (0x1F150, 0x1F169),
                      (0x1F170, 0x1F189))


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def is_word_char(c):
    category = unicodedata.category(c)
    if category[0] in "LM" or category in ("Nd", "Nl", "Pc") or c in "\u200c\u200d":
        return True
    return any(lo <= ord(c) <= hi for lo, hi in ALPHABETIC_SYMBOLS)


def occurrences(text, word):
    at = text.find(word)
    while at >= 0:
        yield at + len(word)
        at = text.find(word, at + 1)


def multistep(text):
    for word in ("first", "then"):
        for end in occurrences(text, word):
            if end == len(text) or not is_word_char(text[end]):
                return True
    return any(end < len(text) and text[end].isdecimal() for end in occurrences(text, "step "))


def reference_scores(prompt):
    text = prompt.lower()
    length = len(text.encode())
    scores = {name: min(sum(w in text for w in words), 3) / 3 for name, words in COUNTED.items()}
    scores.update({name: float(any(w in text for w in words)) for name, words in ANY.items()})
    scores["question"] = float("?" in text)
    scores["multistep"] = float(multistep(text))
    if length < 100:
        scores["token_count"] = 0.2
    else:
        scores["token_count"] = (length - 100) / 900 if length <= 1000 else 1.0
    return {name: f32(value) for name, value in scores.items()}


def native_scores(prompt):
    return json.loads(route_text(prompt, 0))["scores"]


PROMPTS = [
    "\u0130STANBUL'DA BUILD",                      # U+0130: i + combining dot, 2 bytes -> 3
    "\u0130mport",                                 # the dot separates i from mport
    "\u0131mport and \u0131mplement",              # dotless i is not i
    "IMPORT THE \u212aUBERNETES CLASS",            # Kelvin sign lowercases to k
    "\u039f\u0394\u039f\u03a3 \u03a3\u039f\u03a6\u0399\u0391 \u03a3. \u0391\u03a3'.",  # sigma forms
    "STRASSE Stra\u00dfe \u1e9e\u1e9e\u1e9e",     # capital sharp s: 3 bytes -> 2
    "\ufeff\uff30\uff32\uff2f\uff36\uff25 \uff53tep 3",  # fullwidth letters are not ASCII
    "\u8bf7\u5199\u4e00\u9996\u8bd7 poem\uff0c\u7136\u540e step 3\u3002",
    "\u8bc1\u660e\u8fd9\u4e2a\u5b9a\u7406 step \u0663",   # Arabic-Indic digit
    "step \uff13 and step \u00b2",                 # fullwidth digit is decimal, superscript not
    "\U0001f680 then \U0001f680",
    "then\U0001f680",                              # an emoji is no word character
    "first\u0301 thing",                           # a combining mark is
    "first\u00b7",                                 # middle dot is not
    "then\u200d",                                  # zero width joiner is
    "then\u24d0 and first\u2160",                  # circled letter, Roman numeral
    "then\u00b2",                                  # superscript two is not
    "\u00e9json\u00e9 x\u00e9brainstorm\u00e9",   # keywords need no boundaries
    "then\u03bb then\u0416",                       # Greek and Cyrillic letters are
    "FIRST\u00c9 TH\u00c9N THEN\u00c9 step",
    "don\u2019t avoid\u0301 without",
    "\u00c0\u00c9\u00ce\u00d5\u00dc \u0104\u0106\u0118\u0141\u0143 \u0410\u0411\u0412 prove",
    "a\u0307b\u0308c\u0309 \u1f08\u1f88\u1fbc theorem \u10a0\u13a0\uab70 formal",
    "\u0245\u023a\u023e\u2c6f\u2c7e ``` \ua7c0\ua640\U00010400\U0001e900 async",
    "x" * 97 + "\u0130",                           # 99 bytes, 100 once lowercased
    "\u212a" * 34,                                 # 102 bytes, 34 once lowercased
]


@pytest.mark.parametrize("prompt", PROMPTS)
def test_scores_match_the_reference(prompt):
    assert native_scores(prompt) == reference_scores(prompt)


PIECES = [
    "prove", "theorem", "step by step", "formal", "function", "import", "async", "```",
    "class", "story", "poem", "brainstorm", "build", "create", "implement", "json", "yaml",
    "schema", "kubernetes", "algorithm", "distributed", "don't", "avoid", "without", "first",
    "then", "step ", "3", "\u0663", "\uff13", " ", "\n", "_", "?", "\uff1f", "ly",
    "PROVE", "Then", "FIRST", "JSON", "\u0130", "\u0131", "\u212a", "\u03a3", "\u03c3",
    "\u039f\u0394\u039f\u03a3", "\u00df", "\u1e9e", "\u00c9", "\u00e9", "\u0301", "\u200d",
    "\u24d0", "\u2160", "\u00b2", "\u00b7", "\u2019", "\u2014", "\uff0c", "\u3002",
    "\u4e2d\u6587", "\u65e5\u672c\u8a9e", "\U0001f680", "\U0001f44d\U0001f3fd",
    "\u041c\u041e\u0421\u041a\u0412\u0410", "\u0434\u0430\u043d\u043d\u044b\u0435",
    "\u0141\u00f3d\u017a", "\u0110", "\u023a", "\ua640", "\U00010400",
    "the quick brown fox ",
]


def random_prompt(rng, size):
    out, n = [], 0
    while n < size:
        piece = rng.choice(PIECES)
        out.append(piece)
        n += len(piece.encode())
    return "".join(out)


@pytest.mark.parametrize("size", [40, 300, 2048, 50 * 1024])
def test_random_multilingual_prompts_match_the_reference(size):
    rng = random.Random(size)
    for _ in range(3000 // (1 + size // 300)):
        prompt = random_prompt(rng, size)
        assert native_scores(prompt) == reference_scores(prompt), prompt[:200]


def test_keyword_at_every_block_offset():
    # Literals and capitals at every offset of the 32-byte blocks, after non-ASCII text.
    for pad in range(0, 70):
        for tail in ("\u212aubernetes", "then", "step \u0663", "\u00c9\u0130json", "```"):
            prompt = "\u00e9" * (pad // 2) + "x" * (pad % 2) + tail
            assert native_scores(prompt) == reference_scores(prompt), (pad, tail)
