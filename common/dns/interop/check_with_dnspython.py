#!/usr/bin/python3
"""Cross-checks our DNS code against dnspython, an independent implementation.

dnspython builds messages (compressed, with EDNS and client subnet) that our decoder must read
the same way, and decodes every message we build: re-encoded messages, fake DNS answers, cache
hits, truncated fallback replies and client-subnet queries. Drives dns_interop_tool over a pipe.
"""
import ipaddress
import struct
import subprocess
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


class Tool:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.p.stdin.write(" ".join(words) + "\n")
        self.p.stdin.flush()
        status, _, rest = self.p.stdout.readline().rstrip("\n").partition(" ")
        return status, rest

    def ok(self, *words):
        status, rest = self.ask(*words)
        check(status == "ok", f"{words[0]}: {rest}")
        return rest


def canonical(m):
    """The form dns_interop_tool prints for our decoding, built from dnspython's decoding."""
    def section(rrsets):
        items = []
        for rrset in rrsets:
            for rd in rrset:
                items.append("%s/%d/%d/%d/%s" % (rrset.name.to_wire().hex(), rrset.rdtype,
                                                 rrset.rdclass, rrset.ttl, rd.to_wire().hex()))
        return ",".join(sorted(items))
    questions = ",".join("%s/%d/%d" % (q.name.to_wire().hex(), q.rdtype, q.rdclass) for q in m.question)
    additional = list(m.additional)
    if m.opt is not None:
        additional.append(m.opt)
    return "id=%d flags=%d q=%s an=%s ns=%s ar=%s" % (m.id, m.flags, questions, section(m.answer),
                                                      section(m.authority), section(additional))


def response_with_compression():
    q = dns.message.make_query("www.Example.com", "A", use_edns=0, payload=1232)
    r = dns.message.make_response(q)
    r.flags |= dns.flags.RA
    name = dns.name.from_text("www.Example.com")
    cdn = dns.name.from_text("cdn.example.com")
    r.answer.append(dns.rrset.from_text(name, 300, "IN", "CNAME", "cdn.example.com."))
    r.answer.append(dns.rrset.from_text(cdn, 60, "IN", "A", "192.0.2.10", "192.0.2.11"))
    r.answer.append(dns.rrset.from_text(cdn, 60, "IN", "AAAA", "2001:db8::10"))
    r.authority.append(dns.rrset.from_text("example.com.", 3600, "IN", "SOA",
                                           "ns1.example.com. hostmaster.example.com. 7 3600 600 86400 300"))
    r.authority.append(dns.rrset.from_text("example.com.", 3600, "IN", "NS", "ns1.example.com."))
    r.additional.append(dns.rrset.from_text("ns1.example.com.", 3600, "IN", "A", "192.0.2.53"))
    r.additional.append(dns.rrset.from_text("example.com.", 300, "IN", "MX", "10 mail.example.com."))
    r.additional.append(dns.rrset.from_text("example.com.", 300, "IN", "TXT", '"v=spf1 -all" "second"'))
    return r


def main():
    tool = Tool(sys.argv[1])

    # 1. Messages dnspython writes, read by our decoder.
    samples = {
        "plain query": dns.message.make_query("example.org", "AAAA"),
        "query with EDNS and DO": dns.message.make_query("example.org", "A", want_dnssec=True, payload=4096),
        "query with client subnet": dns.message.make_query(
            "example.org", "A", use_edns=0, options=[dns.edns.ECSOption("198.51.100.0", 22)]),
        "compressed response": response_with_compression(),
    }
    for what, m in samples.items():
        wire = m.to_wire()
        ours = tool.ok("decode", wire.hex())
        check(ours == canonical(dns.message.from_wire(wire)), f"decode {what}:\n ours   {ours}\n theirs {canonical(dns.message.from_wire(wire))}")
        # Encoded again by us (without compression), it means the same to dnspython.
        again = bytes.fromhex(tool.ok("repack", wire.hex()))
        check(canonical(dns.message.from_wire(again)) == canonical(dns.message.from_wire(wire)), f"repack {what}")
        check(len(again) >= len(wire), f"repack {what} is uncompressed")

    ecs = tool.ok("ecs", samples["query with client subnet"].to_wire().hex())
    check(ecs == "1 22 0 c63364", f"client subnet read as {ecs}")

    # 2. The query test on dnspython's queries.
    check(tool.ok("query", dns.message.make_query("Mixed.Example.net", "A").to_wire().hex()) == "TypeA Mixed.Example.net", "query A")
    check(tool.ask("query", dns.message.make_query("example.net", "MX").to_wire().hex()) == ("err", "wrong query type"), "query MX")
    check(tool.ask("query", dns.message.make_query("example.net", "A", rdclass="CH").to_wire().hex()) == ("err", "wrong query class"), "query CH")

    # 3. Fake DNS answers, decoded by dnspython.
    q = dns.message.make_query("WwW.Example.COM", "A", use_edns=0)
    q.flags |= dns.flags.CD
    r = dns.message.from_wire(bytes.fromhex(tool.ok("fake", q.to_wire().hex())))
    check(r.id == q.id, "fake: same id")
    check(r.flags == dns.flags.QR | dns.flags.RD | dns.flags.CD, "fake: flags %s" % dns.flags.to_text(r.flags))
    check(r.rcode() == dns.rcode.NOERROR, "fake: rcode")
    check(r.edns == -1, "fake: no EDNS echoed")
    check(len(r.question) == 1 and r.question[0].name.to_text() == "WwW.Example.COM.", "fake: question")
    check(len(r.answer) == 1, "fake: one answer")
    rrset = r.answer[0]
    check(rrset.name.to_text() == "WwW.Example.COM." and rrset.ttl == 1 and rrset.rdtype == dns.rdatatype.A, "fake: answer header")
    check([rd.address for rd in rrset] == ["172.30.0.0"], "fake: address %s" % [rd.to_text() for rd in rrset])
    q6 = dns.message.make_query("v6.example", "AAAA")
    r6 = dns.message.from_wire(bytes.fromhex(tool.ok("fake", q6.to_wire().hex())))
    got6 = [ipaddress.ip_address(rd.address) for rd in r6.answer[0]]
    check(got6 == [ipaddress.ip_address("::ffff:172.30.0.1")], f"fake AAAA: {got6}")
    check(tool.ask("fake", dns.message.make_query("example.net", "TXT").to_wire().hex()) == ("err", "cannot handle DNS request"), "fake TXT refused")

    # 4. Cache hits, decoded by dnspython.
    answer = response_with_compression()
    query = dns.message.make_query("www.Example.com", "A")
    hit = dns.message.from_wire(bytes.fromhex(tool.ok("cache", answer.to_wire().hex(), query.to_wire().hex())))
    check(hit.id == query.id, "cache: the query's id")
    stored = dns.message.from_wire(answer.to_wire())
    check(canonical(hit).split(" ", 1)[1] == canonical(stored).split(" ", 1)[1], "cache: the stored answer")

    # 5. The fallback reply: dnspython sees a truncated answer to the same query, which is what
    # makes a resolver ask again over TCP.
    fq = dns.message.make_query("tcp.example", "A")
    reply = bytes.fromhex(tool.ok("fallback", fq.to_wire().hex()))
    try:
        dns.message.from_wire(reply, raise_on_truncation=True)
        check(False, "fallback: not seen as truncated")
    except dns.message.Truncated as e:
        m = e.message()
        check(m.id == fq.id and m.flags & dns.flags.QR and m.flags & dns.flags.TC and m.flags & dns.flags.RD, "fallback: header")
        check(m.rcode() == dns.rcode.NOERROR, "fallback: rcode")
    check(struct.unpack("!HH", reply[4:8]) == (1, 0), "fallback: counts")
    # With EDNS, as dig and most resolvers ask: the reply is a well-formed message whose OPT
    # record is read as the OPT record, not taken for an answer.
    eq = dns.message.make_query("tcp.example", "A", use_edns=0, payload=1232)
    ereply = dns.message.from_wire(bytes.fromhex(tool.ok("fallback", eq.to_wire().hex())))
    check(ereply.flags & dns.flags.TC and not ereply.answer and ereply.edns == 0 and ereply.payload == 1232,
          "fallback with EDNS: %s" % ereply.to_text())

    # 6. A client-subnet query we build, decoded by dnspython.
    w = bytes.fromhex(tool.ok("ecsquery", "example.com", "cb00717f", "24"))
    m = dns.message.from_wire(w)
    check(m.payload == 1350 and m.ednsflags & dns.flags.DO, "ecsquery: OPT")
    opts = [o for o in m.options if isinstance(o, dns.edns.ECSOption)]
    check(len(opts) == 1 and opts[0].address == "203.0.113.0" and opts[0].srclen == 24 and opts[0].scopelen == 0,
          "ecsquery: client subnet %s" % [o.to_text() for o in opts])
    w6 = bytes.fromhex(tool.ok("ecsquery", "example.com", "20010db8aabbccdd0000000000000001", "56"))
    opts6 = [o for o in dns.message.from_wire(w6).options if isinstance(o, dns.edns.ECSOption)]
    check(len(opts6) == 1 and opts6[0].address == "2001:db8:aabb:cc00::" and opts6[0].srclen == 56,
          "ecsquery v6: %s" % [o.to_text() for o in opts6])

    tool.p.stdin.close()
    tool.p.wait()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("all checks agree with dnspython")
    return 0


if __name__ == "__main__":
    sys.exit(main())
