#!/usr/bin/python3
"""Writes the seed replies of the dns_answer fuzz target into corpus/.

Each file is one control byte (1: take the pending A query's id, 2: the AAAA query's id) and a
reply to "fz.test." built with dnspython: plain answers, a CNAME chain, a name error, a
truncated reply, a compression loop and a reply cut short.
"""
import os

import dns.flags
import dns.message
import dns.rcode
import dns.rrset

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)


def reply(qtype, answers=(), rcode=0, flags=0):
    q = dns.message.make_query("FZ.test.", qtype)
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    r.flags |= flags
    for rrset in answers:
        r.answer.append(rrset)
    return r.to_wire()


def write(name, control, wire):
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes([control]) + wire)


write("a_two", 1, reply("A", [dns.rrset.from_text("fz.test.", 30, "IN", "A", "192.0.2.1", "192.0.2.2")]))
write("aaaa_one", 2, reply("AAAA", [dns.rrset.from_text("fz.test.", 0, "IN", "AAAA", "2001:db8::1")]))
write("cname_chain", 1, reply("A", [dns.rrset.from_text("fz.test.", 300, "IN", "CNAME", "b.fz.test."),
                                     dns.rrset.from_text("b.fz.test.", 60, "IN", "A", "198.51.100.7")]))
write("nxdomain", 1, reply("A", rcode=dns.rcode.NXDOMAIN))
write("truncated", 2, reply("AAAA", flags=dns.flags.TC))
loop = bytearray(reply("A", [dns.rrset.from_text("fz.test.", 30, "IN", "A", "192.0.2.1")]))
owner = 12 + len(b"\x02fz\x04test\x00") + 4
loop[owner:owner + 2] = bytes([0xC0, owner])
write("compression_loop", 1, bytes(loop))
write("cut_short", 1, reply("A", [dns.rrset.from_text("fz.test.", 30, "IN", "A", "192.0.2.1")])[:-3])
write("stranger", 5, reply("A", [dns.rrset.from_text("fz.test.", 30, "IN", "A", "203.0.113.9")]))
