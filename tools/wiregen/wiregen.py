#!/usr/bin/env python3
"""Generates C++ codecs for Lightning messages and TLV streams from the message tables in the
BOLT documents.

The documents describe each message as

    1. type: 16 (`init`)
    2. data:
       * [`u16`:`gflen`]
       * [`gflen*byte`:`globalfeatures`]
       * [`init_tlvs`:`tlvs`]

and each TLV stream as

    1. `tlv_stream`: `init_tlvs`
    2. types:
        1. type: 1 (`networks`)
        2. data:
            * [`...*chain_hash`:`chains`]

For every message the generator writes a struct with its fields (length fields that only count
a later array are implied by the array's size), `decode(payload)` and `encode()`; for every TLV
stream a struct with one optional member per record plus the unknown odd records, which are
kept so that a message re-encodes to the bytes it came from. `decode_message` dispatches on the
two-byte type. The runtime it builds on is lightning/src/wire/codec.hpp and tlv.hpp.

Usage: wiregen.py --out-dir DIR --name BASENAME [--namespace NS] [--streams a,b] BOLT.md...
With --streams only the named TLV streams are generated (no messages); the tests use that for
the example streams of the TLV test vectors.
"""

import argparse
import os
import re
import sys

MESSAGE_RE = re.compile(r"^1\. type: (\d+) \(`(\w+)`\)\s*$")
STREAM_RE = re.compile(r"^\s*1\. `tlv_stream`: `(\w+)`\s*$")
TYPES_RE = re.compile(r"^\s*2\. types:\s*$")
RECORD_RE = re.compile(r"^\s+1\. type: (\d+) \(`(\w+)`\)\s*$")
DATA_RE = re.compile(r"^\s*2\. data:\s*$")
FIELD_RE = re.compile(r"^\s*\* \[`([^`]+)`:`(\w+)`\]\s*$")

# wire type -> (C++ type, write statement, read expression); {v} is the value expression.
SCALARS = {
    "byte": ("std::uint8_t", "w.u8({v});", "r.u8({v})"),
    "u16": ("std::uint16_t", "w.u16({v});", "r.u16({v})"),
    "u32": ("std::uint32_t", "w.u32({v});", "r.u32({v})"),
    "u64": ("std::uint64_t", "w.u64({v});", "r.u64({v})"),
    "s8": ("std::int8_t", "w.s8({v});", "r.s8({v})"),
    "s16": ("std::int16_t", "w.s16({v});", "r.s16({v})"),
    "s32": ("std::int32_t", "w.s32({v});", "r.s32({v})"),
    "s64": ("std::int64_t", "w.s64({v});", "r.s64({v})"),
    "bigsize": ("std::uint64_t", "w.bigsize({v});", "r.bigsize({v})"),
    "chain_hash": ("Bytes32", "w.bytes({v});", "r.array({v})"),
    "channel_id": ("Bytes32", "w.bytes({v});", "r.array({v})"),
    "sha256": ("Bytes32", "w.bytes({v});", "r.array({v})"),
    "signature": ("Signature64", "w.bytes({v});", "r.array({v})"),
    "point": ("crypto::PublicKey", "w.point({v});", "r.point({v})"),
    "short_channel_id": ("std::uint64_t", "w.u64({v});", "r.u64({v})"),
}
TRUNCATED = {"tu16": ("std::uint16_t", 2), "tu32": ("std::uint32_t", 4), "tu64": ("std::uint64_t", 8)}
LENGTH_TYPES = {"byte": 0xFF, "u16": 0xFFFF, "u32": 0xFFFFFFFF, "u64": None, "bigsize": None}
RENAMED = {"error": "ErrorMessage", "warning": "WarningMessage"}
CPP_KEYWORDS = {"default", "delete", "new", "class", "struct", "type", "private", "public", "this"}


class GenError(Exception):
    pass


class Field:
    def __init__(self, spec, name):
        self.spec, self.name = spec, name
        self.count = None  # None: single value; int: fixed; "...": rest; otherwise a field name
        self.elem = spec
        if "*" in spec:
            count, self.elem = spec.split("*", 1)
            self.count = int(count) if count.isdigit() else count
        self.is_length = False  # set when a later field is counted by this one
        self.member = name + "_" if name in CPP_KEYWORDS else name


class Record:
    def __init__(self, type_no, name, fields):
        self.type_no, self.name, self.fields = type_no, name, fields


class Stream:
    def __init__(self, name, records):
        self.name, self.records = name, records


class Message:
    def __init__(self, type_no, name, fields):
        self.type_no, self.name, self.fields = type_no, name, fields


def camel(name):
    return RENAMED.get(name) or "".join(part[:1].upper() + part[1:] for part in name.split("_"))


def read_fields(lines, i):
    fields = []
    while i < len(lines):
        m = FIELD_RE.match(lines[i])
        if not m:
            break
        fields.append(Field(m.group(1), m.group(2)))
        i += 1
    return fields, i


def parse_document(text, path):
    lines = text.splitlines()
    messages, streams = [], []
    i = 0
    while i < len(lines):
        m = MESSAGE_RE.match(lines[i])
        s = STREAM_RE.match(lines[i])
        if m and i + 1 < len(lines) and DATA_RE.match(lines[i + 1]):
            fields, i = read_fields(lines, i + 2)
            messages.append(Message(int(m.group(1)), m.group(2), fields))
            continue
        if s and i + 1 < len(lines) and TYPES_RE.match(lines[i + 1]):
            records, i = [], i + 2
            while i < len(lines):
                if not lines[i].strip():
                    i += 1
                    continue
                r = RECORD_RE.match(lines[i])
                if not r or i + 1 >= len(lines) or not DATA_RE.match(lines[i + 1]):
                    break
                fields, i = read_fields(lines, i + 2)
                records.append(Record(int(r.group(1)), r.group(2), fields))
            if not records:
                raise GenError(f"{path}: tlv_stream {s.group(1)} has no records")
            streams.append(Stream(s.group(1), records))
            continue
        i += 1
    return messages, streams


class Emitter:
    """Writes the read and write code for a list of fields into a struct named by `obj`."""

    def __init__(self, streams, context):
        self.streams, self.context = streams, context

    def check(self, fields, in_record):
        names = {f.name: f for f in fields}
        for idx, f in enumerate(fields):
            last = idx == len(fields) - 1
            if isinstance(f.count, str) and f.count != "...":
                counter = names.get(f.count)
                if counter is None or fields.index(counter) >= idx or counter.count is not None:
                    raise GenError(f"{self.context}: {f.name} is counted by unknown field {f.count}")
                if counter.spec not in LENGTH_TYPES:
                    raise GenError(f"{self.context}: length field {counter.name} is a {counter.spec}")
                counter.is_length = True
            if f.count == "..." and not last:
                raise GenError(f"{self.context}: {f.name} takes the rest but is not last")
            if f.elem in TRUNCATED and not (in_record and last and f.count is None):
                raise GenError(f"{self.context}: truncated {f.name} must be a record's last field")
            if f.elem in self.streams and not (last and not in_record and f.count is None):
                raise GenError(f"{self.context}: tlv stream {f.name} must be a message's last field")
            if f.elem not in SCALARS and f.elem not in TRUNCATED and f.elem not in self.streams:
                raise GenError(f"{self.context}: field {f.name} has unsupported type {f.elem}")

    def cpp_type(self, f):
        if f.elem in self.streams:
            return camel(f.elem)
        elem = TRUNCATED[f.elem][0] if f.elem in TRUNCATED else SCALARS[f.elem][0]
        if f.count is None:
            return elem
        if isinstance(f.count, int):
            return f"std::array<{elem}, {f.count}>"
        return f"std::vector<{elem}>"

    def members(self, fields, indent):
        out = []
        for f in fields:
            if f.is_length:
                continue
            if f.count is None and (f.elem in TRUNCATED or SCALARS.get(f.elem, ("",))[0].startswith("std::")):
                init = " = 0"
            elif f.elem in self.streams or f.elem == "point" or (f.count is not None and not isinstance(f.count, int)):
                init = ""
            else:
                init = "{}"
            out.append(f"{indent}{self.cpp_type(f)} {f.member}{init};")
        return out

    def writes(self, fields, obj, indent):
        out = []
        counted = {}
        for f in fields:
            if isinstance(f.count, str) and f.count != "...":
                counted.setdefault(f.count, []).append(f)
        for f in fields:
            v = f"{obj}.{f.member}"
            if f.is_length:
                users = counted[f.name]
                first = f"{obj}.{users[0].member}"
                for other in users[1:]:
                    out.append(f"{indent}if ({obj}.{other.member}.size() != {first}.size())")
                    out.append(f'{indent}    return fail("{self.context}: {other.name} and {users[0].name} '
                               f'differ in length");')
                limit = LENGTH_TYPES[f.spec]
                if limit is not None:
                    out.append(f"{indent}if ({first}.size() > {limit:#x}u)")
                    out.append(f'{indent}    return fail("{self.context}: {users[0].name} too long");')
                cpp = SCALARS[f.spec][0]
                out.append(f"{indent}" + SCALARS[f.spec][1].format(v=f"static_cast<{cpp}>({first}.size())"))
            elif f.elem in self.streams:
                out.append(f"{indent}if (auto ok = {v}.encode(w); !ok) return std::unexpected(ok.error());")
            elif f.elem in TRUNCATED:
                out.append(f"{indent}w.tu64({v});")
            elif f.elem == "byte" and f.count is not None:
                out.append(f"{indent}w.bytes({v});")
            elif f.count is None:
                out.append(f"{indent}" + SCALARS[f.elem][1].format(v=v))
            else:
                out.append(f"{indent}for (const auto& item : {v}) " + SCALARS[f.elem][1].format(v="item"))
        return out

    def reads(self, fields, obj, indent):
        out = []
        for f in fields:
            v = f"{obj}.{f.member}"
            fail = f'return fail(std::string("{self.context} {f.name}: ") + r.error());'
            if f.is_length:
                out.append(f"{indent}{SCALARS[f.spec][0]} {f.name} = 0;")
                out.append(f"{indent}if (!" + SCALARS[f.spec][2].format(v=f.name) + f") {fail}")
            elif f.elem in self.streams:
                out.append(f"{indent}auto {f.member}_stream = {camel(f.elem)}::decode(r.rest());")
                out.append(f"{indent}if (!{f.member}_stream) return fail(\"{self.context}: \" + "
                           f"{f.member}_stream.error().message);")
                out.append(f"{indent}{v} = std::move(*{f.member}_stream);")
                out.append(f"{indent}r.skip_rest();")
            elif f.elem in TRUNCATED:
                cpp, width = TRUNCATED[f.elem]
                out.append(f"{indent}std::uint64_t {f.member}_value = 0;")
                out.append(f"{indent}if (!r.tu64({f.member}_value, {width})) {fail}")
                out.append(f"{indent}{v} = static_cast<{cpp}>({f.member}_value);")
            elif f.count is None:
                out.append(f"{indent}if (!" + SCALARS[f.elem][2].format(v=v) + f") {fail}")
            elif f.elem == "byte" and isinstance(f.count, int):
                out.append(f"{indent}if (!r.array({v})) {fail}")
            elif f.elem == "byte":
                size = "r.remaining()" if f.count == "..." else f.count
                out.append(f"{indent}if (!r.bytes({v}, {size})) {fail}")
            elif isinstance(f.count, int):
                out.append(f"{indent}for (auto& item : {v})")
                out.append(f"{indent}    if (!" + SCALARS[f.elem][2].format(v="item") + f") {fail}")
            else:
                cpp = SCALARS[f.elem][0]
                if f.count == "...":
                    out.append(f"{indent}while (!r.at_end()) {{")
                else:
                    # Each element needs at least one byte, so a huge count fails at the first
                    # missing element instead of reserving memory up front.
                    out.append(f"{indent}for (std::uint64_t i = 0; i < {f.count}; ++i) {{")
                out.append(f"{indent}    {cpp} item{{}};")
                out.append(f"{indent}    if (!" + SCALARS[f.elem][2].format(v="item") + f") {fail}")
                out.append(f"{indent}    {v}.push_back(std::move(item));")
                out.append(f"{indent}}}")
        return out


def generate(messages, streams, namespace, name, want_messages):
    stream_names = {s.name: s for s in streams}
    header = [
        f"// Generated by tools/wiregen/wiregen.py from the BOLT message tables. Do not edit.",
        "#pragma once",
        "",
        '#include "wire/codec.hpp"',
        '#include "wire/tlv.hpp"',
        "",
        "#include <optional>",
        "#include <variant>",
        "",
        f"namespace {namespace} {{",
        "",
    ]
    source = [
        f"// Generated by tools/wiregen/wiregen.py from the BOLT message tables. Do not edit.",
        f'#include "wire/{name}.hpp"',
        "",
        "#include <string>",
        "",
        f"namespace {namespace} {{",
        "",
    ]

    for s in streams:
        cls = camel(s.name)
        types = sorted(r.type_no for r in s.records)
        if len(set(types)) != len(types):
            raise GenError(f"tlv_stream {s.name}: duplicate record type")
        header.append(f"//! TLV stream `{s.name}`.")
        header.append(f"struct {cls} {{")
        for r in s.records:
            em = Emitter(stream_names, f"{s.name} {r.name}")
            em.check(r.fields, in_record=True)
            header.append(f"    struct {camel(r.name)} {{")
            header += em.members(r.fields, "        ")
            header.append(f"        bool operator==(const {camel(r.name)}&) const = default;")
            header.append("    };")
        for r in s.records:
            header.append(f"    std::optional<{camel(r.name)}> {r.name};  // type {r.type_no}")
        header.append("    //! Records of unknown odd types, kept so the stream re-encodes unchanged.")
        header.append("    std::vector<TlvRecord> unknown;")
        header.append("")
        header.append(f"    static Result<{cls}> decode(ByteView stream);")
        header.append("    Result<void> encode(Writer& w) const;")
        header.append(f"    bool operator==(const {cls}&) const = default;")
        header.append("};")
        header.append("")

        known = " || ".join(f"type == {t}u" for t in types)
        source.append(f"Result<{cls}> {cls}::decode(ByteView stream) {{")
        source.append(f"    auto records = read_tlv_stream(stream, [](std::uint64_t type) {{ return {known}; }});")
        source.append(f'    if (!records) return fail("{s.name}: " + records.error().message);')
        source.append(f"    {cls} out;")
        source.append("    for (auto& record : *records) {")
        source.append("        Reader r(record.value);")
        source.append("        switch (record.type) {")
        for r in s.records:
            em = Emitter(stream_names, f"{s.name} {r.name}")
            source.append(f"            case {r.type_no}u: {{")
            source.append(f"                {cls}::{camel(r.name)} value;")
            source += em.reads(r.fields, "value", "                ")
            source.append("                if (!r.at_end())")
            source.append(f'                    return fail("{s.name} {r.name}: value longer than its fields");')
            source.append(f"                out.{r.name} = std::move(value);")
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
            em = Emitter(stream_names, f"{s.name} {r.name}")
            source.append(f"    if ({r.name}) {{")
            source.append("        Writer w;")
            source.append(f"        const auto& value = *{r.name};")
            source += em.writes(r.fields, "value", "        ")
            source.append(f"        records.push_back({{{r.type_no}u, w.take()}});")
            source.append("    }")
        source.append("    return write_tlv_stream(out, std::move(records));")
        source.append("}")
        source.append("")

    if want_messages:
        seen = {}
        for m in messages:
            if m.type_no > 0xFFFF or m.type_no in seen:
                raise GenError(f"message {m.name}: type {m.type_no} invalid or already used by "
                               f"{seen.get(m.type_no)}")
            seen[m.type_no] = m.name
        header.append("//! A message whose type this library does not know: odd ones are ignored, even ones")
        header.append("//! end the connection.")
        header.append("struct UnknownMessage {")
        header.append("    std::uint16_t type = 0;")
        header.append("    std::vector<std::uint8_t> payload;")
        header.append("    bool operator==(const UnknownMessage&) const = default;")
        header.append("};")
        header.append("")
        for m in messages:
            cls = camel(m.name)
            em = Emitter(stream_names, m.name)
            em.check(m.fields, in_record=False)
            header.append(f"//! `{m.name}`, message type {m.type_no}.")
            header.append(f"struct {cls} {{")
            header.append(f"    static constexpr std::uint16_t TYPE = {m.type_no};")
            header += em.members(m.fields, "    ")
            header.append("")
            header.append("    //! Decodes the payload that follows the two type bytes.")
            header.append(f"    static Result<{cls}> decode(ByteView payload);")
            header.append("    //! The whole message, type first.")
            header.append("    Result<std::vector<std::uint8_t>> encode() const;")
            header.append(f"    bool operator==(const {cls}&) const = default;")
            header.append("};")
            header.append("")

            source.append(f"Result<{cls}> {cls}::decode(ByteView payload) {{")
            source.append(f"    {cls} m;")
            if m.fields:
                source.append("    Reader r(payload);")
                source += em.reads(m.fields, "m", "    ")
            else:
                source.append("    (void)payload;")
            if not any(f.elem in stream_names for f in m.fields):
                source.append("    // Bytes after the known fields are an extension this message does not define.")
            source.append("    return m;")
            source.append("}")
            source.append("")
            source.append(f"Result<std::vector<std::uint8_t>> {cls}::encode() const {{")
            source.append("    Writer w;")
            source.append("    w.u16(TYPE);")
            source.append("    const auto& m = *this;")
            source += em.writes(m.fields, "m", "    ")
            source.append("    return w.take();")
            source.append("}")
            source.append("")

        alts = ", ".join(["UnknownMessage"] + [camel(m.name) for m in messages])
        header.append(f"using Message = std::variant<{alts}>;")
        header.append("")
        header.append("//! Decodes a whole message (type first). Unknown types come back as UnknownMessage.")
        header.append("Result<Message> decode_message(ByteView message);")
        header.append("//! Encodes any message, type first.")
        header.append("Result<std::vector<std::uint8_t>> encode_message(const Message& message);")
        header.append("//! The message's type number.")
        header.append("std::uint16_t message_type(const Message& message);")
        header.append("")

        source.append("Result<Message> decode_message(ByteView message) {")
        source.append("    Reader r(message);")
        source.append("    std::uint16_t type = 0;")
        source.append('    if (!r.u16(type)) return fail("message shorter than its type");')
        source.append("    ByteView payload = r.rest();")
        source.append("    switch (type) {")
        for m in messages:
            cls = camel(m.name)
            source.append(f"        case {cls}::TYPE: {{")
            source.append(f"            auto decoded = {cls}::decode(payload);")
            source.append("            if (!decoded) return std::unexpected(decoded.error());")
            source.append("            return Message(std::move(*decoded));")
            source.append("        }")
        source.append("        default:")
        source.append("            return Message(UnknownMessage{type, {payload.begin(), payload.end()}});")
        source.append("    }")
        source.append("}")
        source.append("")
        source.append("Result<std::vector<std::uint8_t>> encode_message(const Message& message) {")
        source.append("    return std::visit(")
        source.append("        [](const auto& m) -> Result<std::vector<std::uint8_t>> {")
        source.append("            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, UnknownMessage>) {")
        source.append("                Writer w;")
        source.append("                w.u16(m.type);")
        source.append("                w.bytes(m.payload);")
        source.append("                return w.take();")
        source.append("            } else {")
        source.append("                return m.encode();")
        source.append("            }")
        source.append("        },")
        source.append("        message);")
        source.append("}")
        source.append("")
        source.append("std::uint16_t message_type(const Message& message) {")
        source.append("    return std::visit(")
        source.append("        [](const auto& m) -> std::uint16_t {")
        source.append("            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, UnknownMessage>)")
        source.append("                return m.type;")
        source.append("            else")
        source.append("                return m.TYPE;")
        source.append("        },")
        source.append("        message);")
        source.append("}")
        source.append("")

    header.append(f"}}  // namespace {namespace}")
    source.append(f"}}  // namespace {namespace}")
    return "\n".join(header) + "\n", "\n".join(source) + "\n"


def order_streams(streams, wanted):
    """Streams a message refers to must be declared before it; records never nest streams."""
    if wanted is None:
        return streams
    by_name = {s.name: s for s in streams}
    missing = [w for w in wanted if w not in by_name]
    if missing:
        raise GenError("tlv streams not found: " + ", ".join(missing))
    return [by_name[w] for w in wanted]


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--namespace", default="ln::wire")
    ap.add_argument("--streams", help="comma-separated TLV streams to generate instead of the messages")
    ap.add_argument("documents", nargs="+")
    args = ap.parse_args()
    try:
        messages, streams = [], []
        for path in args.documents:
            with open(path, encoding="utf-8") as f:
                doc_messages, doc_streams = parse_document(f.read(), path)
            messages += doc_messages
            streams += doc_streams
        if args.streams:
            chosen = order_streams(streams, args.streams.split(","))
            header, source = generate([], chosen, args.namespace, args.name, want_messages=False)
        else:
            used = {f.elem for m in messages for f in m.fields}
            chosen = [s for s in streams if s.name in used]
            header, source = generate(messages, chosen, args.namespace, args.name, want_messages=True)
    except GenError as e:
        print(f"wiregen: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, args.name + ".hpp"), header)
    write_if_changed(os.path.join(args.out_dir, args.name + ".cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
