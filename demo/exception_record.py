#!/usr/bin/env python3
"""Reads an exception record of the agent back into frames and values.

    python3 demo/exception_record.py RECORD_FILE     # prints the record decoded

A record is the frame entries of the throwing thread's stack, top first, each
made of its head (class.method(file:line)) and four lists: the fields of
`this` (frame 0), the arguments, the local variables and the thread locals
(frame 0). Markers are percent codes; every "%" of a name or value is written
as "%25", so splitting on the markers and then decoding the percent codes of
each text gives the application's text back exactly.
"""
import re
import sys

FRAME, HEAD1, HEAD2 = "%7C", "%40", "%41"
ARGS, LOCALS, TLOCALS = "%42", "%43", "%44"
COLON, COMMA, BLOCK = "%3A", "%2C", "!%23"
_MARKERS = re.compile(r"(!%23|%7C|%40|%41|%42|%43|%44|%3A|%2C)")
_PERCENT = re.compile(r"%([0-9A-Fa-f]{2})")

TYPE_NAMES = {"0": "boolean", "1": "char", "2": "byte", "3": "short", "4": "int", "5": "long",
              "6": "double", "7": "String", "8": "StringBuilder", "9": "float", "10": "object"}


class Item:
    """A name with its type code and either a value text or, for an object
    block, its inner items (None for a null object block)."""

    def __init__(self, name, code, value=None, items=None, block=False):
        self.name = name
        self.code = code
        self.value = value
        self.items = items
        self.block = block

    def __repr__(self):
        if self.block:
            return "Item(%r, block=%r)" % (self.name, self.items)
        return "Item(%r, %r, %r)" % (self.name, self.code, self.value)


class Frame:
    def __init__(self, head, fields, args, locals_, threadlocals):
        self.head = head
        self.fields = fields
        self.args = args
        self.locals = locals_
        self.threadlocals = threadlocals


def unquote(text):
    """Decodes the percent codes of one text of the record."""
    return _PERCENT.sub(lambda m: chr(int(m.group(1), 16)), text)


def _tokens(text):
    return [t for t in _MARKERS.split(text) if t != ""]


class _Items:
    """Items of one list: variable items, field items and (nested) blocks."""

    def __init__(self, toks):
        self.toks = toks
        self.i = 0

    def peek(self, k=0):
        j = self.i + k
        return self.toks[j] if j < len(self.toks) else None

    def take(self):
        t = self.peek()
        self.i += 1
        return t

    def text(self):
        """A text token, or the empty text when a marker comes first."""
        t = self.peek()
        if t is None or _MARKERS.fullmatch(t):
            return ""
        self.i += 1
        return t

    def expect(self, marker):
        if self.take() != marker:
            raise ValueError("malformed record near token %d: %r" % (self.i - 1, self.toks))

    def items(self, inside_block):
        out = []
        while self.peek() is not None:
            if self.peek() == BLOCK:
                if inside_block and self.peek(1) in (None, COMMA):
                    return out  # the enclosing block closes here
                out.append(self.block())
            else:
                out.append(self.item())
            if self.peek() == COMMA:
                self.take()
        if inside_block:
            raise ValueError("object block not closed: %r" % (self.toks,))
        return out

    def item(self):
        name = unquote(self.text())
        self.expect(COLON)
        code = self.text()
        self.expect(COLON)
        return Item(name, code, unquote(self.text()))

    def block(self):
        self.expect(BLOCK)
        name = unquote(self.text())
        self.expect(COLON)
        code = self.text()
        self.expect(COLON)
        if self.peek() == "NULL" and self.peek(1) == BLOCK:
            self.take()
            inner = None
        else:
            inner = self.items(inside_block=True)
        self.expect(BLOCK)
        return Item(name, code, items=inner, block=True)


def _list(toks):
    return _Items(toks).items(inside_block=False)


def decode(record):
    """The frames of a record, top of the stack first."""
    frames = []
    for entry in record.split(FRAME):
        toks = _tokens(entry)
        try:
            h1, h2, a, l, t = (toks.index(m) for m in (HEAD1, HEAD2, ARGS, LOCALS, TLOCALS))
        except ValueError:
            raise ValueError("malformed frame entry: %r" % entry)
        if not (h1 + 1 == h2 < a < l < t):
            raise ValueError("malformed frame entry: %r" % entry)
        head = unquote("".join(toks[:h1]))
        frames.append(Frame(head, _list(toks[h2 + 1:a]), _list(toks[a + 1:l]),
                            _list(toks[l + 1:t]), _list(toks[t + 1:])))
    return frames


def _render_items(items, indent, out):
    for it in items:
        kind = TYPE_NAMES.get(it.code, it.code)
        if it.block and it.items is None:
            out.append("%s%s (%s) = null" % (indent, it.name, kind))
        elif it.block:
            out.append("%s%s (%s):" % (indent, it.name, kind))
            _render_items(it.items, indent + "    ", out)
        elif it.code in ("7", "8"):
            out.append("%s%s (%s) = %s" % (indent, it.name, kind, _quoted(it.value)))
        else:
            out.append("%s%s (%s) = %s" % (indent, it.name, kind, it.value))


def _quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def render(frames):
    """One frame a line, its values indented beneath it."""
    out = []
    for n, f in enumerate(frames):
        out.append("#%d %s" % (n, f.head))
        for title, items in (("fields of this", f.fields), ("arguments", f.args),
                             ("locals", f.locals), ("thread locals", f.threadlocals)):
            if items:
                out.append("    %s:" % title)
                _render_items(items, "        ", out)
    return "\n".join(out)


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: exception_record.py RECORD_FILE")
    with open(argv[1], encoding="utf-8", errors="surrogateescape") as fh:
        record = fh.read()
    print(render(decode(record)))


if __name__ == "__main__":
    main(sys.argv)
