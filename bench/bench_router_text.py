"""route_text on prompts in many scripts against a careful pure-Python router.

Prompts of 100 B, 2 KB and 50 KB of prose with few keywords, in four mixes: (a) ASCII,
(b) ASCII with a single non-ASCII character ("é", and a variant with one emoji), (c) Latin
with diacritics, Greek, Cyrillic, CJK and emoji: sentences of a chat in several languages,
and a harder word salad where every fourth word is foreign and many are all capitals,
(d) mostly CJK.

The baseline scores the way a careful Python programmer would: `str.lower()` once, `or`
chains of `in` tests that stop at the first hit, `re.search` that stops at the first match
(and runs only when one of the literals a match begins with occurs), the byte length
without encoding when the text is ASCII; then the same weighted sum, tier, metrics update
and compact JSON as route_text. Both sides are checked to agree before any
timing. Each figure is the median of 7 rounds that alternate the two sides, in CPU time of
the calling thread (the machine is shared, so wall time would count other processes' work).
"""
import json
import os
import re
import socket
import statistics
import struct
import sys
import threading
import time

# The model catalogue is fetched once per process: point it at a closed local port so the
# bench never touches the network (the built-in prices are the same ones the baseline uses).
with socket.socket() as _s:
    _s.bind(("127.0.0.1", 0))
    _closed_port = _s.getsockname()[1]
os.environ["TOVIK_OPENROUTER_BASE_URL"] = f"http://127.0.0.1:{_closed_port}"

import tovik_core  # noqa: E402
from bench_router import decide  # noqa: E402  (tier, metrics and JSON answer)

# ---- the pure-Python router ---------------------------------------------------------------

MULTISTEP = re.compile(r"first\b|then\b|step \d")


def py_route_text(prompt):
    t = prompt.lower()
    length = len(t) if t.isascii() else len(t.encode())
    reasoning = min(("prove" in t) + ("theorem" in t) + ("step by step" in t)
                    + ("formal" in t), 3) / 3
    code = min(("function" in t) + ("import" in t) + ("async" in t) + ("```" in t)
               + ("class" in t), 3) / 3
    # Every match begins with one of the three literals: `in` rules most texts out faster.
    literal = "then" in t or "first" in t or "step " in t
    multistep = 1.0 if literal and MULTISTEP.search(t) else 0.0
    if length < 100:
        tokens = 0.2
    elif length <= 1000:
        tokens = (length - 100) / 900
    else:
        tokens = 1.0
    scores = {
        "code": code,
        "creative": 1.0 if "story" in t or "poem" in t or "brainstorm" in t else 0.0,
        "format": 1.0 if "json" in t or "yaml" in t or "schema" in t else 0.0,
        "imperative": 1.0 if "build" in t or "create" in t or "implement" in t else 0.0,
        "multistep": multistep,
        "negation": 1.0 if "don't" in t or "avoid" in t or "without" in t else 0.0,
        "question": 1.0 if "?" in t else 0.0,
        "reasoning": reasoning,
        "technical": 1.0 if "kubernetes" in t or "algorithm" in t or "distributed" in t else 0.0,
        "token_count": tokens,
    }
    score = (0.18 * code + 0.06 * scores["creative"] + 0.04 * scores["format"]
             + 0.04 * scores["imperative"] + 0.15 * multistep + 0.04 * scores["negation"]
             + 0.05 * scores["question"] + 0.22 * reasoning + 0.12 * scores["technical"]
             + 0.10 * tokens)
    return decide(score, scores)


def native(prompt):
    return tovik_core.route_text(prompt, 0)


# ---- prompts ----------------------------------------------------------------------------

ENGLISH = ("the customer wrote again this morning about the delivery of the spare parts and "
           "asked whether the invoice could be split across two months since the budget for "
           "this quarter is almost used up please look at the order history and tell me what "
           "you would suggest we answer keeping in mind that they have been with us for many "
           "years and usually pay on time").split()
LATIN = ("café naïve Größe Straße Ærøskøbing Łódź İstanbul ÉCOLE façade Ångström señor "
         "Dvořák Þórsmörk").split()
GREEK = "Καλημέρα ΟΔΟΣ λόγος ΑΘΗΝΑ φίλοι".split()
CYRILLIC = "Привет МОСКВА данные Київ Спасибо".split()
CJK = "東京 数据 日本語 会議 注文".split()
EMOJI = ["😀", "🚀", "👍🏽", "🇫🇷"]
# A chat in several languages, written the ordinary way: sentence case, diacritics, a few
# names, emoji.
SENTENCES = (
    "The customer wrote again this morning about the delivery of the spare parts.",
    "Bonjour, j'espère que vous allez bien. Pourriez-vous vérifier la facture de décembre ?",
    "Le délai de livraison était très long, et le client a été déçu.",
    "Die Größe der Lieferung war falsch, und wir müssen das Problem schnell lösen.",
    "Καλημέρα σας. Η παραγγελία έφτασε χθες στην Αθήνα, αλλά λείπουν δύο κιβώτια.",
    "Здравствуйте! Мы получили ваше письмо из Москвы, оплата будет отправлена в пятницу.",
    "Proszę o szybką odpowiedź, ponieważ zamówienie z Łodzi jest opóźnione.",
    "客户询问发票能否分两个月开具，本季度预算几乎用完。",
    "El señor Núñez pidió una reunión el miércoles por la mañana. Thanks a lot 🙏",
    "お客様から部品の配送について連絡がありました。 See you soon 👋🏽",
    "Дякую за швидку відповідь з Києва. İyi günler, görüşmek üzere!",
)
CJK_PROSE = ("お客様から今朝また部品の配送について連絡があり、請求書を二か月に分けられないかと"
             "尋ねられました。今四半期の予算はほぼ使い切っています。注文履歴を確認して、長年の"
             "取引先で支払いも通常は期日どおりであることを踏まえ、どう返答すべきか提案して"
             "ください。客户询问发票能否分两个月开具，本季度预算几乎用完。请查看订单记录并给出"
             "建议。")


def fit(text, size):
    """`text` cut to at most `size` UTF-8 bytes at a character boundary, then padded with
    spaces to exactly `size` bytes, ending in a question mark."""
    data = text.encode()[:size - 1].decode(errors="ignore")
    data += " " * (size - 1 - len(data.encode())) + "?"
    assert len(data.encode()) == size
    return data


def prose(size, pick):
    out, n, i = [], 0, 0
    while n < size + 64:
        w = pick(i)
        out.append(w)
        n += len(w.encode()) + 1
        i += 1
    return fit(" ".join(out), size)


def english(i):
    return ENGLISH[(i * 7 + i // 3) % len(ENGLISH)]


def mixed(i):
    if i % 4 != 3:
        return english(i)
    groups = (LATIN, GREEK, CYRILLIC, CJK, EMOJI)
    g = groups[(i // 4) % len(groups)]
    return g[(i // 20) % len(g)]


def sentences(size):
    parts, n, i = [], 0, 0
    while n < size + 64:
        piece = SENTENCES[i % len(SENTENCES)]
        parts.append(piece)
        n += len(piece.encode()) + 1
        i += 1
    return fit(" ".join(parts), size)


def one_char(size, char):
    text = prose(size, english)
    middle = len(text) // 2
    while text[middle] == " ":
        middle += 1
    # Replace plain letters so the byte size stays the same.
    width = len(char.encode())
    return fit(text[:middle] + char + text[middle + width:], size)


def mostly_cjk(size):
    # Chinese and Japanese sentences with an occasional ASCII word, as in real chat.
    parts, n, i = [], 0, 0
    while n < size + 64:
        piece = CJK_PROSE if i % 3 else "API 2.0 " + CJK_PROSE
        parts.append(piece)
        n += len(piece.encode())
        i += 1
    return fit("".join(parts), size)


def prompts(size):
    return [
        ("ascii", prose(size, english)),
        ("ascii+é", one_char(size, "é")),
        ("ascii+emoji", one_char(size, "🚀")),
        ("mixed", sentences(size)),
        ("mixed words", prose(size, mixed)),
        ("cjk", mostly_cjk(size)),
    ]


# ---- comparison and timing ----------------------------------------------------------------

def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def same_decision(a, b):
    a, b = json.loads(a), json.loads(b)
    return (a["tier"] == b["tier"] and a["model"] == b["model"] and a["explain"] == b["explain"]
            and a["cost_estimate"] == b["cost_estimate"]
            and a["scores"].keys() == b["scores"].keys()
            and all(abs(a["scores"][k] - f32(b["scores"][k])) < 1e-7 for k in b["scores"]))


def calibrate(fn, prompt, seconds):
    n = 1
    while True:
        start = time.thread_time()
        for _ in range(n):
            fn(prompt)
        took = time.thread_time() - start
        if took > seconds / 4:
            return max(1, int(n * seconds / took))
        n *= 2


def timed(fn, prompt, n):
    start = time.thread_time()
    for _ in range(n):
        fn(prompt)
    return (time.thread_time() - start) / n


def medians(prompt, rounds=7, seconds=0.02):
    """Median seconds per call of each side over rounds that alternate the two sides."""
    n_native = calibrate(native, prompt, seconds)
    n_python = calibrate(py_route_text, prompt, seconds)
    t_native, t_python = [], []
    for r in range(rounds):
        if r % 2:
            t_python.append(timed(py_route_text, prompt, n_python))
            t_native.append(timed(native, prompt, n_native))
        else:
            t_native.append(timed(native, prompt, n_native))
            t_python.append(timed(py_route_text, prompt, n_python))
    return statistics.median(t_native), statistics.median(t_python)


def fresh_medians(prompt, copies=64, rounds=7):
    """Like `medians`, but each call gets a str the interpreter has never converted to UTF-8
    (a host passes each prompt once): copies are made before each timed round."""
    data = prompt.encode()
    t_native, t_python = [], []
    for r in range(rounds):
        for fn, times in ((native, t_native), (py_route_text, t_python))[::1 if r % 2 else -1]:
            texts = [data.decode() for _ in range(copies)]
            start = time.thread_time()
            for text in texts:
                fn(text)
            times.append((time.thread_time() - start) / copies)
    return statistics.median(t_native), statistics.median(t_python)


def main():
    tovik_core.route_text("", 0)  # builds the catalogue (fails fast on the closed port)
    worst = float("inf")
    worst_mix = 0.0
    for size, label in [(100, "100 B"), (2048, "2 KB"), (50 * 1024, "50 KB")]:
        cases = prompts(size)
        for name, prompt in cases:
            a, b = native(prompt), py_route_text(prompt)
            if not same_decision(a, b):
                sys.exit(f"outputs differ ({name}, {label}): {a} / {b}")
        ascii_time = None
        for name, prompt in cases:
            t_native, t_python = medians(prompt)
            ratio = t_python / t_native
            worst = min(worst, ratio)
            line = (f"route_text {label} {name}: native {t_native * 1e6:.2f} us, "
                    f"python {t_python * 1e6:.2f} us, ratio {ratio:.1f}x")
            if ascii_time is None:
                ascii_time = t_native
            else:
                worst_mix = max(worst_mix, t_native / ascii_time)
                line += f", {t_native / ascii_time:.2f}x the ASCII time"
            print(line, flush=True)
    print(f"route_text lowest ratio {worst:.1f}x; slowest non-ASCII mix "
          f"{worst_mix:.2f}x the ASCII time at the same size", flush=True)
    # The figures above reuse one str, whose UTF-8 form the interpreter keeps after the first
    # call. A host passes each prompt once: then the interpreter's conversion to UTF-8 (done
    # once per str) is part of the cost.
    for name, prompt in prompts(50 * 1024)[3:]:
        t_native, t_python = fresh_medians(prompt)
        print(f"route_text 50 KB {name}, a new str each call: native {t_native * 1e6:.2f} us, "
              f"python {t_python * 1e6:.2f} us, ratio {t_python / t_native:.1f}x", flush=True)
    tovik_core.reset_router_metrics()


if __name__ == "__main__":
    main()
