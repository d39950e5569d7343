#!/usr/bin/env python3
"""Checks of the wire generator: the checked-in BOLT tables are read whole, and a table it cannot
read fails with a message naming the place instead of being skipped."""

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wiregen  # noqa: E402

BOLTS = os.path.join(HERE, "bolts")
MESSAGE_TABLES = ["01-messaging-tables.md", "02-peer-protocol-tables.md", "04-onion-routing-tables.md",
                  "07-routing-gossip-tables.md", "12-offer-encoding-tables.md"]
FAILURE_TABLES = ["04-onion-failure-tables.md"]


def generate(text, failures=""):
    tables = wiregen.parse_document(textwrap.dedent(text), "t.md")
    if failures:
        wiregen.parse_document(textwrap.dedent(failures), "f.md", "failures", tables)
    return wiregen.generate(tables, "ln::wire", "messages")


class CheckedInTables(unittest.TestCase):
    def test_every_table_is_generated(self):
        tables = wiregen.read_tables([os.path.join(BOLTS, f) for f in MESSAGE_TABLES],
                                     [os.path.join(BOLTS, f) for f in FAILURE_TABLES])
        header, _ = wiregen.generate(tables, "ln::wire", "messages")
        for name in ["ChannelAnnouncement", "ChannelUpdate", "ReplyChannelRange", "OnionMessage", "TxSignatures",
                     "SpliceInit", "OnionPacket", "BlindedPath", "EncryptedDataTlv", "OnionmsgTlv", "Payload"]:
            self.assertIn(f"struct {name} {{", header)
        # Failure codes are their own table, never peer messages (18 and 19 are also ping and pong).
        self.assertIn("struct FinalIncorrectCltvExpiry {", header)
        self.assertNotIn("FinalIncorrectCltvExpiry,", header.split("using Message =")[1].split(";")[0])
        self.assertIn("InvalidOnionBlinding = 0xc018,", header)
        self.assertEqual(len(tables.failures), 22)
        by_name = {m.name: m for m in tables.messages}
        # Streams the message tables do not name still extend their messages.
        for message in ["update_add_htlc", "update_fulfill_htlc", "update_fail_htlc", "channel_reestablish"]:
            self.assertEqual(by_name[message].fields[-1].elem, message + "_tlvs")
        self.assertEqual(by_name["onion_message"].type_no, 513)
        streams = {s.name: s for s in tables.streams}
        self.assertEqual([(r.type_no, r.fields) for r in streams["splice_init_tlvs"].records], [(2, [])])


class BrokenTables(unittest.TestCase):
    CASES = [
        ("stream without records", """
            1. `tlv_stream`: `empty_tlvs`
            2. types:
         """, "t.md:2: tlv_stream empty_tlvs has no records"),
        ("unknown field type", """
            1. type: 300 (`thing`)
            2. data:
               * [`u17`:`value`]
         """, "t.md:4: message thing field value has unsupported type u17"),
        ("list line it cannot read", """
            1. type: 300 (`thing`)
            2. data:
               * [`u16`:`value`]
               * [`u16`: `spaced`]
         """, "t.md:5: cannot read table line: * [`u16`: `spaced`]"),
        ("unnamed data table", """
            1. data:
               * [`u16`:`value`]
         """, "t.md:2: cannot read table line: 1. data:"),
        ("table line without its list marker", """
            1. type: 300 (`thing`)
            2. data:
               * [`u16`:`value`]
               [`u16`:`lost`]
         """, "t.md:5: cannot read table line: [`u16`:`lost`]"),
        ("field outside a table", """
            1. type: 300 (`thing`)
            2. data:
               * [`u16`:`value`]

            Some prose.
               * [`u16`:`stray`]
         """, "t.md:7: field line outside a table it belongs to"),
        ("failure code among messages", """
            1. type: PERM|8 (`permanent_channel_failure`)
         """, "failure code permanent_channel_failure in a message table"),
        ("message without data", """
            1. type: 300 (`thing`)
         """, "t.md:2: message thing has no data table"),
        ("record with an empty data table", """
            1. `tlv_stream`: `x_tlvs`
            2. types:
                1. type: 1 (`one`)
                2. data:
         """, "x_tlvs record one has a data table without fields"),
        ("type used twice", """
            1. type: 300 (`thing`)
            2. data:
               * [`u16`:`value`]
            1. type: 300 (`other`)
            2. data:
               * [`u16`:`value`]
         """, "message other: type 300 invalid or already used by thing"),
        ("rest before a field of varying size", """
            1. type: 300 (`thing`)
            2. data:
               * [`...*byte`:`blob`]
               * [`bigsize`:`tail`]
         """, "field blob takes the rest but is followed by fields of varying size"),
        ("repeat without filler", """
            1. subtype: `entry`
            2. data:
               * [`u16`:`value`]
               * ...
         """, "`* ...` in subtype entry is not followed by its filler"),
        ("counted by an unknown field", """
            1. type: 300 (`thing`)
            2. data:
               * [`len*byte`:`blob`]
         """, "message thing field blob is counted by unknown field len"),
        ("truncated integer before the end", """
            1. `tlv_stream`: `x_tlvs`
            2. types:
                1. type: 1 (`one`)
                2. data:
                    * [`tu32`:`a`]
                    * [`u16`:`b`]
         """, "truncated a must be a record's last field"),
        ("subtypes that contain each other", """
            1. subtype: `a`
            2. data:
               * [`u16`:`n`]
               * [`n*b`:`bs`]

            1. subtype: `b`
            2. data:
               * [`a`:`inner`]
         """, "contains itself"),
    ]

    def test_broken_tables_fail_with_the_reason(self):
        for label, text, expected in self.CASES:
            with self.subTest(label):
                with self.assertRaises(wiregen.GenError) as caught:
                    generate(text)
                self.assertIn(expected, str(caught.exception))

    def test_undefined_failure_flag(self):
        with self.assertRaises(wiregen.GenError) as caught:
            generate("", "* 0x4000 (PERM): permanent\n\n1. type: PERM|NODE|2 (`x`)\n")
        self.assertIn("failure code x uses undefined flag NODE", str(caught.exception))

    def test_command_line_reports_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as out:
            table = os.path.join(out, "broken.md")
            with open(table, "w", encoding="utf-8") as f:
                f.write("1. `tlv_stream`: `splice_init_tlvs`\n2. types:\n   1. type: 2 (`require_confirmed_inputs`)\n"
                        "   1. type: 4 (`later`)\n   2. data:\n     * [`witness`:`w`]\n")
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                rc = wiregen.main(["--out-dir", os.path.join(out, "gen"), "--name", "messages", table])
            self.assertEqual(rc, 1)
            self.assertIn("wiregen:", stderr.getvalue())
            self.assertIn("unsupported type witness", stderr.getvalue())
            self.assertFalse(os.path.exists(os.path.join(out, "gen")))


class Generated(unittest.TestCase):
    def test_message_keeps_trailing_bytes_unless_a_stream_takes_them(self):
        header, source = generate("""
            1. type: 300 (`plain`)
            2. data:
               * [`u16`:`value`]

            1. type: 302 (`extended`)
            2. data:
               * [`u16`:`value`]

            1. `tlv_stream`: `extended_tlvs`
            2. types:
                1. type: 2 (`flag`)
         """)
        plain = header.split("struct Plain {")[1].split("\n};")[0]
        extended = header.split("struct Extended {")[1].split("\n};")[0]
        self.assertIn("std::vector<std::uint8_t> extension{};", plain)
        self.assertIn("::ln::wire::ExtendedTlvs tlvs{};", extended)
        self.assertNotIn("extension", extended)
        self.assertIn("struct Flag {", header)


if __name__ == "__main__":
    unittest.main()
