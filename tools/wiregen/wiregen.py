#!/usr/bin/env python3
"""Generates C++ codecs for Lightning messages, subtypes, TLV streams and onion failure codes
from the tables of the BOLT documents.

The documents describe a message as

    1. type: 16 (`init`)
    2. data:
       * [`u16`:`gflen`]
       * [`gflen*byte`:`globalfeatures`]
       * [`init_tlvs`:`tlvs`]

a TLV stream as

    1. `tlv_stream`: `init_tlvs`
    2. types:
        1. type: 1 (`networks`)
        2. data:
            * [`...*chain_hash`:`chains`]
        1. type: 3 (`flag_only`)          <- a record without data is empty

a subtype as `1. subtype: `name`` and a structure as `1. type: `name`` (both followed by
`2. data:`; a structure whose fields end in `* ...` and `* `filler`` describes one entry of a
repeating layout), and an onion failure code (files given with --failure-codes) as
`1. type: PERM|NODE|2 (`name`)` with the flags defined by lines like
`* 0x4000 (PERM): permanent failure`.

Every line of a table file is either prose (headings, paragraphs) or part of one of those
blocks; a list line the generator cannot place, a field type it does not know or a block it
cannot complete is an error, so a table is never half read.

Generated per kind (see docs/ARCHITECTURE.md, Peers):
- messages: a struct with the fields (length fields that only count later arrays are implied
  by the arrays' sizes), `TYPE`, `decode(payload)` and `encode()`; bytes after the last known
  field are kept in `extension` so that encode(decode(x)) == x. A stream named
  `<message>_tlvs` extends the message of that name when its table names no stream.
  `MessageType`, `Message` (a variant with `UnknownMessage`), `decode_message`,
  `encode_message`, `message_type` and `message_name` cover them all.
- TLV streams: a struct with one optional member per record plus the unknown odd records.
- subtypes and structures: a struct with `read(Reader&)`/`write(Writer&)` and
  `decode(bytes)`/`encode()`.
- failure codes: the flag constants, `FailureCode`, one struct per code in namespace
  `failure`, `FailureMessage`, `decode_failure_message` and `encode_failure_message`.

The runtime it builds on is lightning/src/wire/codec.hpp and tlv.hpp.

Usage: wiregen.py --out-dir DIR --name BASENAME [--namespace NS] [--failure-codes FILE]... TABLES.md...
"""

import argparse
import os
import re
import sys

LINE_KINDS = [
    ("message", re.compile(r"^1\. type: (\d+) \(`(\w+)`\)(?: \(`(\w+)`\))?\s*$")),
    ("flagged", re.compile(r"^1\. type: ((?:[A-Z]+\|)+)(\d+) \(`(\w+)`\)\s*$")),
    ("structure", re.compile(r"^1\. type: `(\w+)`\s*$")),
    ("subtype", re.compile(r"^1\. subtype: `(\w+)`\s*$")),
    ("stream", re.compile(r"^1\. `tlv_stream`: `(\w+)`\s*$")),
    ("data", re.compile(r"^\s*2\. data:\s*$")),
    ("types", re.compile(r"^2\. types:\s*$")),
    ("record", re.compile(r"^\s+1\. type: (\d+) \(`(\w+)`\)\s*$")),
    ("field", re.compile(r"^\s*\* \[`([^`]+)`:`(\w+)`\]\s*$")),
    ("repeat", re.compile(r"^\s*\* \.\.\.\s*$")),
    ("filler", re.compile(r"^\s*\* `(\w+)`\s*$")),
    ("flag", re.compile(r"^\* 0x([0-9a-fA-F]{4}) \(([A-Z]+)\): \S.*$")),
]
LIST_ITEM = re.compile(r"^\s*(\d+\.|\*)\s")
# Prose never holds these; a table line that lost its list marker does.
LOOKS_LIKE_TABLE = re.compile(r"\[`|^\s*(type|subtype|data|types):|`tlv_stream`:")
FIELD_SPEC = re.compile(r"^(?:(\d+|\.\.\.|\w+)\*)?(\w+)(?:\[\.\.(\d+)\])?$")

# wire type -> (C++ type, write statement, read expression, size); {v} is the value expression.
SCALARS = {
    "byte": ("std::uint8_t", "w.u8({v});", "r.u8({v})", 1),
    "u16": ("std::uint16_t", "w.u16({v});", "r.u16({v})", 2),
    "u32": ("std::uint32_t", "w.u32({v});", "r.u32({v})", 4),
    "u64": ("std::uint64_t", "w.u64({v});", "r.u64({v})", 8),
    "s8": ("std::int8_t", "w.s8({v});", "r.s8({v})", 1),
    "s16": ("std::int16_t", "w.s16({v});", "r.s16({v})", 2),
    "s32": ("std::int32_t", "w.s32({v});", "r.s32({v})", 4),
    "s64": ("std::int64_t", "w.s64({v});", "r.s64({v})", 8),
    "bigsize": ("std::uint64_t", "w.bigsize({v});", "r.bigsize({v})", None),
    "chain_hash": ("Bytes32", "w.bytes({v});", "r.array({v})", 32),
    "channel_id": ("Bytes32", "w.bytes({v});", "r.array({v})", 32),
    "sha256": ("Bytes32", "w.bytes({v});", "r.array({v})", 32),
    "signature": ("Signature64", "w.bytes({v});", "r.array({v})", 64),
    "bip340sig": ("Signature64", "w.bytes({v});", "r.array({v})", 64),
    "point": ("crypto::PublicKey", "w.point({v});", "r.point({v})", 33),
    "short_channel_id": ("std::uint64_t", "w.u64({v});", "r.u64({v})", 8),
    "sciddir_or_pubkey": ("SciddirOrPubkey", None, "r.sciddir_or_pubkey({v})", None),
}
MIN_SIZES = {"bigsize": 1, "sciddir_or_pubkey": 9}
# `utf8` is a byte of a UTF-8 text: the bytes are kept as they came and their readers check them.
ALIASES = {"u8": "byte", "utf8": "byte"}
TRUNCATED = {"tu16": ("std::uint16_t", 2), "tu32": ("std::uint32_t", 4), "tu64": ("std::uint64_t", 8)}
LENGTH_TYPES = {"byte": 0xFF, "u16": 0xFFFF, "u32": 0xFFFFFFFF, "u64": None, "bigsize": None}
# TLV streams of BOLT 12 (offers) that BOLT 4's onion messages carry. That document is not
# generated yet, so their records hold the stream's bytes as they came.
EXTERNAL_STREAMS = {"tlv_invoice_request", "tlv_invoice", "tlv_invoice_error"}
# Fields a message may end without. `channel_update` senders used `message_flags` bit 0 to say
# whether `htlc_maximum_msat` follows; BOLT 7 now requires it, but older peers still leave it out.
OPTIONAL_TAIL = {("channel_update", "htlc_maximum_msat")}
RENAMED = {"error": "ErrorMessage", "warning": "WarningMessage"}
CPP_KEYWORDS = {"default", "delete", "new", "class", "struct", "type", "private", "public", "this", "register"}
RESERVED_NAMES = {"UnknownMessage", "Message", "MessageType", "FailureCode", "FailureMessage", "Reader", "Writer",
                  "TlvRecord", "DirectedChannel", "SciddirOrPubkey", "Bytes32", "ByteView", "Signature64"}
EXTENSION = "extension"


class GenError(Exception):
    pass


def enum_name(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def camel(name):
    """The struct name; `error` and `warning` would clash with common identifiers."""
    return RENAMED.get(name) or enum_name(name)


def member_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


class Field:
    def __init__(self, spec, name, where):
        m = FIELD_SPEC.match(spec)
        if not m:
            raise GenError(f"{where}: cannot read field type `{spec}` of {name}")
        count, elem, cut = m.groups()
        self.spec, self.name, self.where = spec, name, where
        self.count = int(count) if count and count.isdigit() else count  # None, int, "..." or a field
        self.elem = ALIASES.get(elem, elem)
        self.cut = int(cut) if cut else None  # `sha256[..4]`: the first 4 bytes
        self.member = member_name(name)
        self.is_length = False  # set when a later field is counted by this one
        self.optional = False  # set for an OPTIONAL_TAIL field
        self.rest_tail = None  # for `...` before fixed-size fields: their total size


class Record:
    def __init__(self, type_no, name, fields):
        self.type_no, self.name, self.fields = type_no, name, fields
        self.member = member_name(name)


class Stream:
    def __init__(self, name, records, where):
        self.name, self.records, self.where = name, records, where


class Struct:
    """A subtype or a structure (`1. type: `name``)."""

    def __init__(self, kind, name, fields, filler, where):
        self.kind, self.name, self.fields, self.filler, self.where = kind, name, fields, filler, where


class Message:
    def __init__(self, type_no, name, fields, feature, where):
        self.type_no, self.name, self.fields, self.feature, self.where = type_no, name, fields, feature, where


class Failure:
    def __init__(self, flags, number, name, fields, where):
        self.flags, self.number, self.name, self.fields, self.where = flags, number, name, fields, where
        self.code = None  # set once the flags are known


class Tables:
    def __init__(self):
        self.messages, self.streams, self.structs, self.failures = [], [], [], []
        self.flags = {}


# ---- reading the tables ------------------------------------------------------------------------


def tokenize(text, path):
    tokens = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        for kind, regex in LINE_KINDS:
            m = regex.match(line)
            if m:
                tokens.append((kind, m.groups(), f"{path}:{n}"))
                break
        else:
            if LIST_ITEM.match(line) or LOOKS_LIKE_TABLE.search(line):
                raise GenError(f"{path}:{n}: cannot read table line: {line.strip()}")
            tokens.append(("prose", (), f"{path}:{n}"))
    return tokens


class Parser:
    def __init__(self, tokens, role):
        self.tokens, self.role, self.pos = tokens, role, 0

    def peek(self):
        return self.tokens[self.pos][0] if self.pos < len(self.tokens) else None

    def take(self):
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def fields(self, owner, where, allow_repeat):
        """The field list after `2. data:`; returns (fields, filler)."""
        fields, filler = [], None
        while self.peek() == "field":
            _, (spec, name), at = self.take()
            fields.append(Field(spec, name, at))
        if self.peek() == "repeat":
            _, _, at = self.take()
            if not allow_repeat:
                raise GenError(f"{at}: `* ...` in {owner}, which cannot repeat")
            if self.peek() != "filler":
                raise GenError(f"{at}: `* ...` in {owner} is not followed by its filler")
            filler = self.take()[1][0]
        elif self.peek() == "filler":
            raise GenError(f"{self.tokens[self.pos][2]}: `{self.tokens[self.pos][1][0]}` in {owner} without `* ...`")
        if not fields:
            raise GenError(f"{where}: {owner} has a data table without fields")
        return fields, filler

    def data(self, owner, where, required, allow_repeat=False):
        if self.peek() != "data":
            if required:
                raise GenError(f"{where}: {owner} has no data table")
            return [], None
        self.take()
        return self.fields(owner, where, allow_repeat)

    def stream(self, name, where):
        if self.peek() != "types":
            raise GenError(f"{where}: tlv_stream {name} has no types table")
        self.take()
        records = []
        while self.peek() == "record":
            _, (type_no, record_name), at = self.take()
            fields, _ = self.data(f"{name} record {record_name}", at, required=False)
            records.append(Record(int(type_no), record_name, fields))
        if not records:
            raise GenError(f"{where}: tlv_stream {name} has no records")
        return Stream(name, records, where)

    def parse(self, tables):
        while self.peek() is not None:
            kind, groups, where = self.take()
            if kind == "prose":
                continue
            if kind == "message" and self.role == "messages":
                type_no, name, feature = groups
                fields, _ = self.data(f"message {name}", where, required=True)
                tables.messages.append(Message(int(type_no), name, fields, feature, where))
            elif kind in ("message", "flagged") and self.role == "failures":
                flags, number, name = (groups[0], groups[1], groups[2]) if kind == "flagged" else ("", groups[0], groups[1])
                if kind == "message" and groups[2]:
                    raise GenError(f"{where}: failure code {name} names a feature")
                fields, _ = self.data(f"failure code {name}", where, required=False)
                flag_names = [f for f in flags.split("|") if f]
                tables.failures.append(Failure(flag_names, int(number), name, fields, where))
            elif kind == "flag" and self.role == "failures":
                value, name = groups
                if name in tables.flags:
                    raise GenError(f"{where}: failure flag {name} defined twice")
                tables.flags[name] = int(value, 16)
            elif kind in ("structure", "subtype"):
                name = groups[0]
                fields, filler = self.data(f"{kind} {name}", where, required=True, allow_repeat=True)
                tables.structs.append(Struct(kind, name, fields, filler, where))
            elif kind == "stream":
                tables.streams.append(self.stream(groups[0], where))
            elif kind == "flagged":
                raise GenError(f"{where}: failure code {groups[2]} in a message table (pass it with --failure-codes)")
            elif kind == "flag":
                raise GenError(f"{where}: failure flag {groups[1]} in a message table (pass it with --failure-codes)")
            elif kind == "message":
                raise GenError(f"{where}: message {groups[1]} in a failure code table")
            else:
                raise GenError(f"{where}: {kind} line outside a table it belongs to")


def parse_document(text, path, role="messages", tables=None):
    tables = tables if tables is not None else Tables()
    Parser(tokenize(text, path), role).parse(tables)
    return tables


# ---- checking ----------------------------------------------------------------------------------


class Types:
    """What each field type is, for the structs, streams and failure codes being generated."""

    def __init__(self, tables, namespace):
        self.structs = {s.name: s for s in tables.structs}
        self.streams = {s.name: s for s in tables.streams}
        self.namespace = namespace

    def kind(self, f):
        if f.cut is not None:
            return "cut"
        if f.elem in SCALARS:
            return "scalar"
        if f.elem in TRUNCATED:
            return "truncated"
        if f.elem in self.structs:
            return "struct"
        if f.elem in self.streams:
            return "stream"
        if f.elem in EXTERNAL_STREAMS:
            return "external"
        return None

    def qualified(self, name):
        return f"::{self.namespace}::{camel(name)}"

    def elem_cpp(self, f):
        kind = self.kind(f)
        if kind == "cut":
            return f"std::array<std::uint8_t, {f.cut}>"
        if kind == "scalar":
            return SCALARS[f.elem][0]
        if kind == "truncated":
            return TRUNCATED[f.elem][0]
        if kind in ("struct", "stream"):
            return self.qualified(f.elem)
        return "std::vector<std::uint8_t>"

    def cpp(self, f):
        elem = self.elem_cpp(f)
        if f.optional:
            return f"std::optional<{elem}>"
        if f.count is None:
            return elem
        if isinstance(f.count, int):
            return f"std::array<{elem}, {f.count}>"
        return f"std::vector<{elem}>"

    def elem_size(self, f, seen=()):
        """(minimum, fixed or None) size in bytes of one element."""
        kind = self.kind(f)
        if kind == "cut":
            return f.cut, f.cut
        if kind == "scalar":
            size = SCALARS[f.elem][3]
            return (size, size) if size is not None else (MIN_SIZES[f.elem], None)
        if kind == "struct":
            if f.elem in seen:
                raise GenError(f"{f.where}: subtype {f.elem} contains itself")
            return self.fields_size(self.structs[f.elem].fields, seen + (f.elem,))
        return 0, None

    def field_size(self, f, seen=()):
        low, fixed = self.elem_size(f, seen)
        if f.count is None:
            return low, fixed
        if isinstance(f.count, int):
            return low * f.count, fixed * f.count if fixed is not None else None
        return 0, None

    def fields_size(self, fields, seen=()):
        low, fixed = 0, 0
        for f in fields:
            f_low, f_fixed = self.field_size(f, seen)
            low += f_low
            fixed = fixed + f_fixed if fixed is not None and f_fixed is not None else None
        return low, fixed

    def check(self, fields, owner, context):
        """`owner` is "message", "record", "struct" or "failure"."""
        names = {}
        for f in fields:
            if f.name in names:
                raise GenError(f"{f.where}: {context} has two fields named {f.name}")
            names[f.name] = f
            if f.name == EXTENSION and owner in ("message", "failure"):
                raise GenError(f"{f.where}: {context} field {f.name} would hide the kept trailing bytes")
        for idx, f in enumerate(fields):
            last = idx == len(fields) - 1
            kind = self.kind(f)
            if kind is None:
                raise GenError(f"{f.where}: {context} field {f.name} has unsupported type {f.elem}")
            if kind == "cut" and (f.elem not in SCALARS or SCALARS[f.elem][0] not in ("Bytes32", "Signature64")
                                  or f.cut < 1 or f.cut > SCALARS[f.elem][3]):
                raise GenError(f"{f.where}: {context} field {f.name}: cannot take {f.cut} bytes of {f.elem}")
            if isinstance(f.count, str) and f.count != "...":
                counter = names.get(f.count)
                if counter is None or fields.index(counter) >= idx or counter.count is not None:
                    raise GenError(f"{f.where}: {context} field {f.name} is counted by unknown field {f.count}")
                if counter.elem not in LENGTH_TYPES:
                    raise GenError(f"{f.where}: {context} length field {counter.name} is a {counter.elem}")
                counter.is_length = True
            if f.count == "..." and not last:
                tail_low, tail_fixed = self.fields_size(fields[idx + 1:])
                if f.elem != "byte" or f.cut is not None or tail_fixed is None:
                    raise GenError(f"{f.where}: {context} field {f.name} takes the rest but is followed by "
                                   "fields of varying size")
                f.rest_tail = tail_fixed
            if f.count is not None and not isinstance(f.count, int) and self.elem_size(f)[0] == 0:
                raise GenError(f"{f.where}: {context} field {f.name} repeats an element that can be empty")
            if kind == "truncated" and not (owner == "record" and last and f.count is None):
                raise GenError(f"{f.where}: {context} truncated {f.name} must be a record's last field")
            if kind in ("stream", "external") and not (last and f.count is None and owner in ("message", "record")):
                raise GenError(f"{f.where}: {context} tlv stream {f.name} must be a message's or record's last field")
        return fields

    def mark_optional(self, message):
        for owner, name in OPTIONAL_TAIL:
            if owner != message.name:
                continue
            field = next((f for f in message.fields if f.name == name), None)
            if field is None or field is not message.fields[-1] or field.count is not None or self.kind(field) != "scalar":
                raise GenError(f"{message.where}: {owner}.{name} should be the message's last single field")
            field.optional = True


def consumes_rest(fields, types):
    if not fields:
        return False
    last = fields[-1]
    return last.count == "..." or types.kind(last) in ("stream", "external")


# ---- emitting ----------------------------------------------------------------------------------


class Emitter:
    """Writes the read and write code for a list of fields of the value `obj`."""

    def __init__(self, types, context):
        self.types, self.context = types, context

    def member_init(self, f):
        if f.count is None and not f.optional and self.types.kind(f) in ("scalar", "truncated") and \
                self.types.elem_cpp(f).startswith("std::"):
            return " = 0"
        return "{}"

    def members(self, fields, indent):
        return [f"{indent}{self.types.cpp(f)} {f.member}{self.member_init(f)};" for f in fields if not f.is_length]

    # One element into `target` (an lvalue of the element's C++ type).
    def read_elem(self, f, target, indent):
        fail = f'return fail(std::string("{self.context} {f.name}: ") + r.error());'
        kind = self.types.kind(f)
        if kind == "struct":
            return [f"{indent}{{",
                    f"{indent}    auto read = {self.types.qualified(f.elem)}::read(r);",
                    f'{indent}    if (!read) return fail("{self.context} {f.name}: " + read.error().message);',
                    f"{indent}    {target} = std::move(*read);",
                    f"{indent}}}"]
        if kind == "cut":
            return [f"{indent}if (!r.array({target})) {fail}"]
        return [f"{indent}if (!" + SCALARS[f.elem][2].format(v=target) + f") {fail}"]

    def write_elem(self, f, value, indent):
        kind = self.types.kind(f)
        if kind == "struct":
            return [f"{indent}if (auto ok = {value}.write(w); !ok) return std::unexpected(ok.error());"]
        if kind == "cut":
            return [f"{indent}w.bytes({value});"]
        if f.elem == "sciddir_or_pubkey":
            return [f"{indent}if (auto ok = w.sciddir_or_pubkey({value}); !ok) return std::unexpected(ok.error());"]
        return [f"{indent}" + SCALARS[f.elem][1].format(v=value)]

    def reads(self, fields, obj, indent):
        out = []
        for f in fields:
            v = f"{obj}.{f.member}"
            kind = self.types.kind(f)
            fail = f'return fail(std::string("{self.context} {f.name}: ") + r.error());'
            is_bytes = f.elem == "byte" and kind == "scalar"
            if f.is_length:
                out.append(f"{indent}{SCALARS[f.elem][0]} count_{f.name} = 0;")
                out.append(f"{indent}if (!" + SCALARS[f.elem][2].format(v=f"count_{f.name}") + f") {fail}")
            elif kind == "stream":
                out.append(f"{indent}auto {f.member}_stream = {self.types.qualified(f.elem)}::decode(r.rest());")
                out.append(f"{indent}if (!{f.member}_stream) return fail(\"{self.context}: \" + "
                           f"{f.member}_stream.error().message);")
                out.append(f"{indent}{v} = std::move(*{f.member}_stream);")
                out.append(f"{indent}r.skip_rest();")
            elif kind == "external":
                out.append(f"{indent}if (!r.bytes({v}, r.remaining())) {fail}")
            elif kind == "truncated":
                cpp, width = TRUNCATED[f.elem]
                out.append(f"{indent}std::uint64_t {f.member}_value = 0;")
                out.append(f"{indent}if (!r.tu64({f.member}_value, {width})) {fail}")
                out.append(f"{indent}{v} = static_cast<{cpp}>({f.member}_value);")
            elif f.optional:
                out.append(f"{indent}if (!r.at_end()) {{")
                out.append(f"{indent}    {self.types.elem_cpp(f)} value{{}};")
                out += self.read_elem(f, "value", indent + "    ")
                out.append(f"{indent}    {v} = value;")
                out.append(f"{indent}}}")
            elif f.count is None:
                out += self.read_elem(f, v, indent)
            elif is_bytes and isinstance(f.count, int):
                out.append(f"{indent}if (!r.array({v})) {fail}")
            elif is_bytes and f.rest_tail is not None:
                out.append(f"{indent}if (r.remaining() < {f.rest_tail}) "
                           f'return fail("{self.context} {f.name}: truncated");')
                out.append(f"{indent}if (!r.bytes({v}, r.remaining() - {f.rest_tail})) {fail}")
            elif is_bytes:
                size = "r.remaining()" if f.count == "..." else f"static_cast<std::size_t>(count_{f.count})"
                out.append(f"{indent}if (!r.bytes({v}, {size})) {fail}")
            elif isinstance(f.count, int):
                out.append(f"{indent}for (auto& item : {v}) {{")
                out += self.read_elem(f, "item", indent + "    ")
                out.append(f"{indent}}}")
            else:
                if f.count == "...":
                    out.append(f"{indent}while (!r.at_end()) {{")
                else:
                    # Each element takes at least one byte, so a huge count fails at the first
                    # missing element instead of reserving memory up front.
                    out.append(f"{indent}for (std::uint64_t i = 0; i < count_{f.count}; ++i) {{")
                out.append(f"{indent}    {self.types.elem_cpp(f)} item{{}};")
                out += self.read_elem(f, "item", indent + "    ")
                out.append(f"{indent}    {v}.push_back(std::move(item));")
                out.append(f"{indent}}}")
        return out

    def writes(self, fields, obj, indent):
        out = []
        counted = {}
        for f in fields:
            if isinstance(f.count, str) and f.count != "...":
                counted.setdefault(f.count, []).append(f)
        for f in fields:
            v = f"{obj}.{f.member}"
            kind = self.types.kind(f)
            if f.is_length:
                users = counted[f.name]
                first = f"{obj}.{users[0].member}"
                for other in users[1:]:
                    out.append(f"{indent}if ({obj}.{other.member}.size() != {first}.size())")
                    out.append(f'{indent}    return fail("{self.context}: {other.name} and {users[0].name} '
                               f'differ in length");')
                limit = LENGTH_TYPES[f.elem]
                if limit is not None:
                    out.append(f"{indent}if ({first}.size() > {limit:#x}u)")
                    out.append(f'{indent}    return fail("{self.context}: {users[0].name} too long");')
                cpp = SCALARS[f.elem][0]
                out.append(f"{indent}" + SCALARS[f.elem][1].format(v=f"static_cast<{cpp}>({first}.size())"))
            elif kind == "stream":
                out.append(f"{indent}if (auto ok = {v}.encode(w); !ok) return std::unexpected(ok.error());")
            elif kind == "external":
                out.append(f"{indent}w.bytes({v});")
            elif kind == "truncated":
                out.append(f"{indent}w.tu64({v});")
            elif f.optional:
                out.append(f"{indent}if ({v}) {{")
                out += self.write_elem(f, f"*{v}", indent + "    ")
                out.append(f"{indent}}} else if (!{obj}.{EXTENSION}.empty()) {{")
                out.append(f'{indent}    return fail("{self.context}: bytes after a missing {f.name}");')
                out.append(f"{indent}}}")
            elif f.elem == "byte" and kind == "scalar" and f.count is not None:
                out.append(f"{indent}w.bytes({v});")
            elif f.count is None:
                out += self.write_elem(f, v, indent)
            else:
                out.append(f"{indent}for (const auto& item : {v}) {{")
                out += self.write_elem(f, "item", indent + "    ")
                out.append(f"{indent}}}")
        return out


def order_types(tables, types):
    """Subtypes and streams, each after the ones its fields use."""
    by_name = {s.name: s for s in tables.structs}
    by_name.update({s.name: s for s in tables.streams})
    ordered, state = [], {}

    def uses(item):
        fields = item.fields if isinstance(item, Struct) else [f for r in item.records for f in r.fields]
        return [f.elem for f in fields if f.elem in by_name]

    def visit(item, path):
        if state.get(item.name) == "done":
            return
        if state.get(item.name) == "visiting":
            raise GenError(f"{item.where}: {' -> '.join(path + [item.name])} refer to each other")
        state[item.name] = "visiting"
        for name in uses(item):
            visit(by_name[name], path + [item.name])
        state[item.name] = "done"
        ordered.append(item)

    for item in tables.structs + tables.streams:
        visit(item, [])
    return ordered


def attach_extension_streams(tables, types):
    """A message whose table names no stream is extended by the stream `<message>_tlvs`."""
    for m in tables.messages:
        if any(types.kind(f) == "stream" for f in m.fields):
            continue
        stream = types.streams.get(m.name + "_tlvs")
        if stream is not None:
            if m.fields and consumes_rest(m.fields, types):
                raise GenError(f"{m.where}: {m.name} ends in {m.fields[-1].name}, leaving no room for {stream.name}")
            m.fields.append(Field(stream.name, "tlvs", stream.where))


def check_names(tables):
    seen = {name: "the generated runtime" for name in RESERVED_NAMES}
    items = [(m.name, m.where) for m in tables.messages] + [(s.name, s.where) for s in tables.structs]
    items += [(s.name, s.where) for s in tables.streams]
    for name, where in items:
        cls = camel(name)
        if cls in seen:
            raise GenError(f"{where}: {name} is generated as {cls}, already used by {seen[cls]}")
        seen[cls] = name
    failures = {"UnknownFailure": "the generated runtime"}
    for f in tables.failures:
        cls = camel(f.name)
        if cls in failures:
            raise GenError(f"{f.where}: failure code {f.name} is generated as {cls}, already used by {failures[cls]}")
        failures[cls] = f.name


def number_checks(tables):
    seen = {}
    for m in tables.messages:
        if m.type_no > 0xFFFF or m.type_no in seen:
            raise GenError(f"{m.where}: message {m.name}: type {m.type_no} invalid or already used by "
                           f"{seen.get(m.type_no)}")
        seen[m.type_no] = m.name
    codes = {}
    for f in tables.failures:
        value = f.number
        for flag in f.flags:
            if flag not in tables.flags:
                raise GenError(f"{f.where}: failure code {f.name} uses undefined flag {flag}")
            value |= tables.flags[flag]
        if value > 0xFFFF or value in codes:
            raise GenError(f"{f.where}: failure code {f.name}: code {value:#06x} invalid or already used by "
                           f"{codes.get(value)}")
        codes[value] = f.name
        f.code = value
    for s in tables.streams:
        types_seen = set()
        for r in s.records:
            if r.type_no in types_seen:
                raise GenError(f"{s.where}: tlv_stream {s.name}: duplicate record type {r.type_no}")
            types_seen.add(r.type_no)
            if camel(r.name) == camel(s.name):
                raise GenError(f"{s.where}: tlv_stream {s.name}: record {r.name} has the stream's own name")


def emit_struct(s, types, ns_header, source):
    cls = camel(s.name)
    em = Emitter(types, s.name)
    if s.filler:
        ns_header.append(f"//! One entry of `{s.name}`: entries repeat, then `{s.filler}` fills the rest.")
    else:
        ns_header.append(f"//! {s.kind.capitalize()} `{s.name}`.")
    ns_header.append(f"struct {cls} {{")
    ns_header += em.members(s.fields, "    ")
    ns_header.append("")
    ns_header.append("    //! Reads one from `r`, leaving it after the last field.")
    ns_header.append(f"    static Result<{cls}> read(Reader& r);")
    ns_header.append("    Result<void> write(Writer& w) const;")
    ns_header.append("    //! Decodes bytes that hold exactly one.")
    ns_header.append(f"    static Result<{cls}> decode(ByteView bytes);")
    ns_header.append("    Result<std::vector<std::uint8_t>> encode() const;")
    ns_header.append(f"    bool operator==(const {cls}&) const = default;")
    ns_header.append("};")
    ns_header.append("")

    source.append(f"Result<{cls}> {cls}::read(Reader& r) {{")
    source.append(f"    {cls} out;")
    source += em.reads(s.fields, "out", "    ")
    source.append("    return out;")
    source.append("}")
    source.append("")
    source.append(f"Result<void> {cls}::write(Writer& w) const {{")
    source.append("    const auto& value = *this;")
    source += em.writes(s.fields, "value", "    ")
    source.append("    return {};")
    source.append("}")
    source.append("")
    source.append(f"Result<{cls}> {cls}::decode(ByteView bytes) {{")
    source.append("    Reader r(bytes);")
    source.append("    auto out = read(r);")
    source.append(f'    if (out && !r.at_end()) return fail("{s.name}: bytes after its last field");')
    source.append("    return out;")
    source.append("}")
    source.append("")
    source.append(f"Result<std::vector<std::uint8_t>> {cls}::encode() const {{")
    source.append("    Writer w;")
    source.append("    if (auto ok = write(w); !ok) return std::unexpected(ok.error());")
    source.append("    return w.take();")
    source.append("}")
    source.append("")


def emit_stream(s, types, header, source):
    cls = camel(s.name)
    type_numbers = sorted(r.type_no for r in s.records)
    header.append(f"//! TLV stream `{s.name}`.")
    header.append(f"struct {cls} {{")
    for r in s.records:
        em = Emitter(types, f"{s.name} {r.name}")
        types.check(r.fields, "record", f"{s.name} {r.name}")
        header.append(f"    struct {camel(r.name)} {{")
        header += em.members(r.fields, "        ")
        header.append(f"        bool operator==(const {camel(r.name)}&) const = default;")
        header.append("    };")
    for r in s.records:
        header.append(f"    std::optional<{camel(r.name)}> {r.member}{{}};  // type {r.type_no}")
    header.append("    //! Records of unknown odd types, kept so the stream re-encodes unchanged.")
    header.append("    std::vector<TlvRecord> unknown{};")
    header.append("")
    header.append(f"    static Result<{cls}> decode(ByteView stream);")
    header.append("    Result<void> encode(Writer& w) const;")
    header.append(f"    bool operator==(const {cls}&) const = default;")
    header.append("};")
    header.append("")

    known = " || ".join(f"type == {t}u" for t in type_numbers)
    source.append(f"Result<{cls}> {cls}::decode(ByteView stream) {{")
    source.append(f"    auto records = read_tlv_stream(stream, [](std::uint64_t type) {{ return {known}; }});")
    source.append(f'    if (!records) return fail("{s.name}: " + records.error().message);')
    source.append(f"    {cls} out;")
    source.append("    for (auto& record : *records) {")
    source.append("        Reader r(record.value);")
    source.append("        switch (record.type) {")
    for r in s.records:
        em = Emitter(types, f"{s.name} {r.name}")
        source.append(f"            case {r.type_no}u: {{")
        source.append(f"                {cls}::{camel(r.name)} value;")
        source += em.reads(r.fields, "value", "                ")
        source.append("                if (!r.at_end())")
        source.append(f'                    return fail("{s.name} {r.name}: value longer than its fields");')
        source.append(f"                out.{r.member} = std::move(value);")
        source.append("                break;")
        source.append("            }")
    source.append("            default:")
    source.append("                out.unknown.push_back(std::move(record));")
    source.append("        }")
    source.append("    }")
    source.append("    return out;")
    source.append("}")
    source.append("")
    source.append(f"Result<void> {cls}::encode(Writer& out) const {{")
    source.append("    std::vector<TlvRecord> records = unknown;")
    for r in s.records:
        em = Emitter(types, f"{s.name} {r.name}")
        source.append(f"    if ({r.member}) {{")
        source.append("        Writer w;")
        if r.fields:
            source.append(f"        const auto& value = *{r.member};")
            source += em.writes(r.fields, "value", "        ")
        source.append(f"        records.push_back({{{r.type_no}u, w.take()}});")
        source.append("    }")
    source.append("    return write_tlv_stream(out, std::move(records));")
    source.append("}")
    source.append("")


def emit_payload_struct(cls, label, number_name, number, fields, types, context, header, source):
    """A message or failure code: its fields, the kept trailing bytes, decode and encode."""
    em = Emitter(types, context)
    keeps_rest = not consumes_rest(fields, types)
    header.append(f"//! {label}")
    header.append(f"struct {cls} {{")
    header.append(f"    static constexpr std::uint16_t {number_name} = {number};")
    header += em.members(fields, "    ")
    if keeps_rest:
        header.append(f"    //! Bytes after the last known field, kept so the message re-encodes (and a")
        header.append(f"    //! signature over it verifies) unchanged.")
        header.append(f"    std::vector<std::uint8_t> {EXTENSION}{{}};")
    header.append("")
    header.append(f"    //! Decodes what follows the two type bytes.")
    header.append(f"    static Result<{cls}> decode(ByteView payload);")
    header.append(f"    //! The whole message, type first.")
    header.append(f"    Result<std::vector<std::uint8_t>> encode() const;")
    header.append(f"    bool operator==(const {cls}&) const = default;")
    header.append(f"}};")
    header.append("")

    source.append(f"Result<{cls}> {cls}::decode(ByteView payload) {{")
    source.append(f"    {cls} m;")
    source.append("    Reader r(payload);")
    source += em.reads(fields, "m", "    ")
    if keeps_rest:
        source.append("    auto rest = r.rest();")
        source.append(f"    m.{EXTENSION}.assign(rest.begin(), rest.end());")
    source.append("    return m;")
    source.append("}")
    source.append("")
    source.append(f"Result<std::vector<std::uint8_t>> {cls}::encode() const {{")
    source.append("    Writer w;")
    source.append(f"    w.u16({number_name});")
    source.append("    const auto& m = *this;")
    source += em.writes(fields, "m", "    ")
    if keeps_rest:
        source.append(f"    w.bytes(m.{EXTENSION});")
    else:
        source.append("    (void)m;")
    source.append("    return w.take();")
    source.append("}")
    source.append("")


def emit_dispatch(header, source, variant, unknown, items, number_name, number_member, payload_member,
                  decode_name, encode_name, number_fn, name_fn, what):
    alts = ", ".join([unknown] + [cls for cls, _, _ in items])
    header.append(f"using {variant} = std::variant<{alts}>;")
    header.append("")
    header.append(f"//! Decodes a whole {what} (type first). Unknown types come back as {unknown.split('::')[-1]}.")
    header.append(f"Result<{variant}> {decode_name}(ByteView bytes);")
    header.append(f"//! Encodes any {what}, type first.")
    header.append(f"Result<std::vector<std::uint8_t>> {encode_name}(const {variant}& value);")
    header.append("//! The type number.")
    header.append(f"std::uint16_t {number_fn}(const {variant}& value);")
    header.append("//! The table's name for a type number (\"channel_update\"), or nullptr if it is unknown.")
    header.append(f"const char* {name_fn}(std::uint16_t type);")
    header.append("")

    source.append(f"Result<{variant}> {decode_name}(ByteView bytes) {{")
    source.append("    Reader r(bytes);")
    source.append("    std::uint16_t type = 0;")
    source.append(f'    if (!r.u16(type)) return fail("{what} shorter than its type");')
    source.append("    ByteView payload = r.rest();")
    source.append("    switch (type) {")
    for cls, _, _ in items:
        source.append(f"        case {cls}::{number_name}: {{")
        source.append(f"            auto decoded = {cls}::decode(payload);")
        source.append("            if (!decoded) return std::unexpected(decoded.error());")
        source.append(f"            return {variant}(std::move(*decoded));")
        source.append("        }")
    source.append("        default:")
    source.append(f"            return {variant}({unknown}{{type, {{payload.begin(), payload.end()}}}});")
    source.append("    }")
    source.append("}")
    source.append("")
    source.append(f"Result<std::vector<std::uint8_t>> {encode_name}(const {variant}& value) {{")
    source.append("    return std::visit(")
    source.append("        [](const auto& m) -> Result<std::vector<std::uint8_t>> {")
    source.append(f"            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, {unknown}>) {{")
    source.append("                Writer w;")
    source.append(f"                w.u16(m.{number_member});")
    source.append(f"                w.bytes(m.{payload_member});")
    source.append("                return w.take();")
    source.append("            } else {")
    source.append("                return m.encode();")
    source.append("            }")
    source.append("        },")
    source.append("        value);")
    source.append("}")
    source.append("")
    source.append(f"std::uint16_t {number_fn}(const {variant}& value) {{")
    source.append("    return std::visit(")
    source.append("        [](const auto& m) -> std::uint16_t {")
    source.append(f"            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, {unknown}>)")
    source.append(f"                return m.{number_member};")
    source.append("            else")
    source.append(f"                return m.{number_name};")
    source.append("        },")
    source.append("        value);")
    source.append("}")
    source.append("")
    source.append(f"const char* {name_fn}(std::uint16_t type) {{")
    source.append("    switch (type) {")
    for cls, _, name in items:
        source.append(f'        case {cls}::{number_name}: return "{name}";')
    source.append("        default: return nullptr;")
    source.append("    }")
    source.append("}")
    source.append("")


def generate(tables, namespace, name):
    types = Types(tables, namespace)
    check_names(tables)
    number_checks(tables)
    attach_extension_streams(tables, types)
    for s in tables.structs:
        types.check(s.fields, "struct", f"{s.kind} {s.name}")
    for m in tables.messages:
        types.check(m.fields, "message", f"message {m.name}")
        types.mark_optional(m)
    for f in tables.failures:
        types.check(f.fields, "failure", f"failure code {f.name}")

    banner = "// Generated by tools/wiregen/wiregen.py from the BOLT tables. Do not edit."
    header = [banner, "#pragma once", "", '#include "wire/codec.hpp"', '#include "wire/tlv.hpp"', "",
              "#include <array>", "#include <cstdint>", "#include <optional>", "#include <variant>",
              "#include <vector>", "", f"namespace {namespace} {{", ""]
    source = [banner, f'#include "wire/{name}.hpp"', "", "#include <string>", "#include <type_traits>", "",
              f"namespace {namespace} {{", ""]

    for item in order_types(tables, types):
        if isinstance(item, Struct):
            emit_struct(item, types, header, source)
        else:
            emit_stream(item, types, header, source)

    if tables.messages:
        header.append("//! Every message type of the tables.")
        header.append("enum class MessageType : std::uint16_t {")
        for m in tables.messages:
            header.append(f"    {enum_name(m.name)} = {m.type_no},")
        header.append("};")
        header.append("")
        header.append("//! A message whose type this library does not know: odd ones are ignored, even ones")
        header.append("//! end the connection.")
        header.append("struct UnknownMessage {")
        header.append("    std::uint16_t type = 0;")
        header.append("    std::vector<std::uint8_t> payload{};")
        header.append("    bool operator==(const UnknownMessage&) const = default;")
        header.append("};")
        header.append("")
        for m in tables.messages:
            feature = f" (`{m.feature}`)" if m.feature else ""
            emit_payload_struct(camel(m.name), f"`{m.name}`, message type {m.type_no}{feature}.", "TYPE", m.type_no,
                                m.fields, types, m.name, header, source)
        emit_dispatch(header, source, "Message", "UnknownMessage",
                      [(camel(m.name), m.type_no, m.name) for m in tables.messages], "TYPE", "type", "payload",
                      "decode_message", "encode_message", "message_type", "message_name", "message")

    if tables.failures:
        header.append("// Flags in the top byte of an onion failure code.")
        for flag, value in tables.flags.items():
            header.append(f"inline constexpr std::uint16_t FAILURE_{flag} = {value:#06x};")
        header.append("")
        header.append("//! Every onion failure code of the tables, flags included.")
        header.append("enum class FailureCode : std::uint16_t {")
        for f in tables.failures:
            header.append(f"    {enum_name(f.name)} = {f.code:#06x},")
        header.append("};")
        header.append("")
        header.append("//! Failure messages: what an erring node puts in `failuremsg`, a two-byte code and its")
        header.append("//! data (then an optional TLV stream, kept in `extension`).")
        header.append("namespace failure {")
        header.append("")
        header.append("//! A failure code this library does not know.")
        header.append("struct UnknownFailure {")
        header.append("    std::uint16_t code = 0;")
        header.append("    std::vector<std::uint8_t> data{};")
        header.append("    bool operator==(const UnknownFailure&) const = default;")
        header.append("};")
        header.append("")
        source.append("namespace failure {")
        source.append("")
        for f in tables.failures:
            flags = "|".join(f.flags + [str(f.number)])
            emit_payload_struct(camel(f.name), f"`{f.name}`, failure code {flags} ({f.code:#06x}).", "CODE", f.code,
                                f.fields, types, f.name, header, source)
        header.append("}  // namespace failure")
        header.append("")
        source.append("}  // namespace failure")
        source.append("")
        emit_dispatch(header, source, "FailureMessage", "failure::UnknownFailure",
                      [(f"failure::{camel(f.name)}", f.code, f.name) for f in tables.failures], "CODE", "code",
                      "data", "decode_failure_message", "encode_failure_message", "failure_code", "failure_name",
                      "failure message")

    header.append(f"}}  // namespace {namespace}")
    source.append(f"}}  // namespace {namespace}")
    return "\n".join(header) + "\n", "\n".join(source) + "\n"


def read_tables(documents, failure_documents):
    tables = Tables()
    for path, role in [(p, "messages") for p in documents] + [(p, "failures") for p in failure_documents]:
        with open(path, encoding="utf-8") as f:
            parse_document(f.read(), path, role, tables)
    return tables


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--namespace", default="ln::wire")
    ap.add_argument("--failure-codes", action="append", default=[], help="a table file of onion failure codes")
    ap.add_argument("documents", nargs="+")
    args = ap.parse_args(argv)
    try:
        tables = read_tables(args.documents, args.failure_codes)
        header, source = generate(tables, args.namespace, args.name)
    except GenError as e:
        print(f"wiregen: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, args.name + ".hpp"), header)
    write_if_changed(os.path.join(args.out_dir, args.name + ".cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
