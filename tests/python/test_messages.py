import time

import pytest

from tovik_core import InboundMessage, OutboundMessage


def inbound(**kw):
    args = dict(channel="telegram", sender_id="u1", chat_id="42", content="hello")
    args.update(kw)
    return InboundMessage(**args)


def test_fields_read_back_and_session_key_follows_changes():
    msg = inbound(timestamp=0, media=("a.png", "b.png"))
    assert (msg.channel, msg.sender_id, msg.chat_id, msg.content) == ("telegram", "u1", "42", "hello")
    assert msg.timestamp == 0.0 and type(msg.timestamp) is float
    assert msg.media == ["a.png", "b.png"]
    assert msg.session_key == "telegram:42"
    msg.chat_id = "43"
    assert msg.session_key == "telegram:43"


def test_default_timestamp_is_now():
    assert abs(inbound().timestamp - time.time()) < 1.0


def test_getters_return_copies():
    msg = inbound(media=["x"], metadata={"k": 1})
    msg.media.append("y")
    msg.metadata["other"] = 2
    assert msg.media == ["x"]
    assert msg.metadata == {"k": 1}


def test_metadata_values_keep_identity_and_keys_must_be_str():
    value = {"nested": [1, 2]}
    msg = inbound(metadata={"v": value})
    assert msg.metadata["v"] is value
    with pytest.raises(TypeError):
        inbound(metadata={1: "x"})
    with pytest.raises(TypeError) as info:
        msg.metadata = 5
    assert str(info.value).startswith("argument 'value': ")
    with pytest.raises(TypeError):
        msg.metadata = {"ok": 1, 2: "bad"}
    assert msg.metadata["v"] is value  # a failed assignment leaves the old map


def test_setters_convert_like_arguments():
    msg = inbound()
    msg.timestamp = 5
    assert msg.timestamp == 5.0
    with pytest.raises(TypeError, match="^argument 'timestamp': "):
        msg.timestamp = None
    with pytest.raises(TypeError, match="^argument 'content': "):
        msg.content = 3
    with pytest.raises(TypeError, match="^argument 'media': "):
        msg.media = None
    msg.media = ("z",)
    assert msg.media == ["z"]


def test_outbound_reply_to_and_media():
    out = OutboundMessage("c", "chat", "body")
    assert out.reply_to is None and out.media == [] and out.metadata == {}
    out.reply_to = "m1"
    assert out.reply_to == "m1"
    out.reply_to = None
    assert out.reply_to is None
    with pytest.raises(TypeError):
        out.media = None
    assert OutboundMessage("c", "chat", "b", reply_to="r").reply_to == "r"


def test_representation_escapes_and_leaves_out_other_fields():
    msg = inbound(content='say "hi"\n', media=["m"], metadata={"a": 1})
    assert repr(msg) == (
        'InboundMessage(channel="telegram", sender_id="u1", chat_id="42", content="say \\"hi\\"\\n")'
    )


def test_metadata_key_error_names_the_key_type_without_argument_prefix():
    class Meta(dict):
        pass

    assert inbound(metadata=Meta(k=1)).metadata == {"k": 1}  # dict subclasses are accepted
    for build in (lambda m: inbound(metadata=m), lambda m: OutboundMessage("c", "x", "y", metadata=m)):
        with pytest.raises(TypeError) as info:
            build({"ok": 1, b"raw": 2})
        assert str(info.value) == "'bytes' object cannot be converted to 'str'"


class _Canary:
    freed = 0

    def __del__(self):
        type(self).freed += 1


@pytest.mark.parametrize("make", [
    lambda: InboundMessage("c", "s", "x", "hi"),
    lambda: OutboundMessage("c", "x", "hi"),
])
def test_message_whose_metadata_refers_back_to_it_is_freed(make):
    import gc
    before = _Canary.freed
    msg = make()
    msg.metadata = {"self": msg, "canary": _Canary()}
    del msg
    gc.collect()
    assert _Canary.freed == before + 1


def test_collecting_a_copy_leaves_the_shared_metadata_alone():
    """A consumed copy shares its metadata objects with the published message."""
    import asyncio
    import gc
    from tovik_core import MessageBus

    async def main():
        bus = MessageBus()
        shared = {"k": [1, 2]}
        msg = InboundMessage("c", "s", "x", "hi", metadata={"obj": shared["k"]})
        await bus.publish_inbound(msg)
        copy = await bus.consume_inbound()
        copy.metadata = dict(copy.metadata, me=copy)
        del copy
        gc.collect()
        return msg.metadata["obj"]
    assert asyncio.run(main()) == [1, 2]
