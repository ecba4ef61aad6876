"""dnspython as the peer of the message model tests.

  dnspython_peer.py make         prints the hex wire form of a response built by dnspython
                                 (all eight types plus SRV, names compressed)
  dnspython_peer.py read <hex>   parses a message with dnspython and prints one line per
                                 item: header, then "section|name|ttl|class|type|rdata"
  dnspython_peer.py random <seed> <count>
                                 prints <count> random responses (hex, one a line) built by
                                 dnspython from the eight types, with compressed names
  dnspython_peer.py same <file> <file>
                                 compares the messages of two such files line by line and
                                 prints "same <n>" or the first difference
"""
import random
import sys

import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset


def make():
    query = dns.message.make_query("www.example.com.", "A")
    query.id = 0x1234
    response = dns.message.make_response(query)
    response.flags |= dns.flags.AA | dns.flags.RA

    def add(section, name, ttl, rdtype, *texts):
        section.append(dns.rrset.from_text(name, ttl, "IN", rdtype, *texts))

    add(response.answer, "www.example.com.", 300, "CNAME", "host.example.com.")
    add(response.answer, "host.example.com.", 60, "A", "192.0.2.1")
    add(response.answer, "host.example.com.", 60, "AAAA", "2001:db8::1:0:0:1")
    add(response.answer, "example.com.", 3600, "MX", "10 mail.example.com.")
    add(response.answer, "example.com.", 3600, "TXT", '"hello world" "second"')
    add(response.answer, "1.2.0.192.in-addr.arpa.", 100, "PTR", "host.example.com.")
    add(response.authority, "example.com.", 86400, "NS", "ns1.example.com.")
    add(response.authority, "example.com.", 900, "SOA",
        "ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 1209600 300")
    add(response.additional, "_sip._udp.example.com.", 60, "SRV", "0 5 5060 sip.example.com.")
    add(response.additional, "ns1.example.com.", 86400, "A", "192.0.2.53")
    sys.stdout.write(response.to_wire().hex())


def read(hex_text):
    message = dns.message.from_wire(bytes.fromhex(hex_text))
    lines = ["header|%d|%s|%s|%s" % (
        message.id, dns.flags.to_text(message.flags), dns.opcode.to_text(message.opcode()),
        dns.rcode.to_text(message.rcode()))]
    for rrset in message.question:
        lines.append("question|%s|%s|%s" % (rrset.name, dns.rdataclass.to_text(rrset.rdclass),
                                           dns.rdatatype.to_text(rrset.rdtype)))
    for label, section in (("answer", message.answer), ("authority", message.authority),
                           ("additional", message.additional)):
        for rrset in section:
            for rdata in rrset:
                lines.append("%s|%s|%d|%s|%s|%s" % (
                    label, rrset.name, rrset.ttl, dns.rdataclass.to_text(rrset.rdclass),
                    dns.rdatatype.to_text(rrset.rdtype), rdata.to_text()))
    sys.stdout.write("\n".join(lines) + "\n")


def random_name(rng, suffixes):
    labels = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")
                      for _ in range(rng.randint(1, 12))) for _ in range(rng.randint(0, 3))]
    return dns.name.from_text(".".join(labels + [rng.choice(suffixes)]) + ".")


def random_rdata(rng, rdtype, suffixes):
    name = lambda: random_name(rng, suffixes).to_text()
    if rdtype == "A":
        return ".".join(str(rng.randint(0, 255)) for _ in range(4))
    if rdtype == "AAAA":
        return ":".join("%x" % (0 if rng.random() < 0.5 else rng.randint(0, 0xFFFF))
                        for _ in range(8))
    if rdtype in ("NS", "CNAME", "PTR"):
        return name()
    if rdtype == "MX":
        return "%d %s" % (rng.randint(0, 65535), name())
    if rdtype == "SOA":
        return "%s %s %s" % (name(), name(), " ".join(str(rng.randint(0, 2**32 - 1))
                                                       for _ in range(5)))
    # TXT: one character-string of 1 to 255 bytes of any value but zero.
    text = bytes(rng.randint(1, 255) for _ in range(rng.randint(1, 255)))
    return '"' + "".join("\\%03d" % b for b in text) + '"'


def random_messages(seed, count):
    rng = random.Random(seed)
    suffixes = ["example.com", "Example.ORG", "a.b.c.d", "in-addr.arpa", "x"]
    lines = []
    for _ in range(count):
        message = dns.message.Message(rng.randint(0, 65535))
        message.flags = rng.randint(0, 0xFFFF) & 0x8780  # QR AA TC RD RA
        message.set_opcode(rng.choice([0, 1, 2]))
        message.set_rcode(rng.choice([0, 0, 0, 3, 2]))
        message.question.append(dns.rrset.RRset(random_name(rng, suffixes), dns.rdataclass.IN,
                                                dns.rdatatype.from_text(rng.choice(TYPES))))
        for section in (message.answer, message.authority, message.additional):
            for _ in range(rng.randint(0, 5)):
                rdtype = rng.choice(TYPES)
                section.append(dns.rrset.from_text(
                    random_name(rng, suffixes), rng.randint(0, 2**31 - 1), "IN", rdtype,
                    random_rdata(rng, rdtype, suffixes)))
        lines.append(message.to_wire().hex())
    sys.stdout.write("\n".join(lines) + "\n")


def same(first_file, second_file):
    with open(first_file) as first, open(second_file) as second:
        pairs = list(zip(first.read().split(), second.read().split()))
    for number, (one, two) in enumerate(pairs):
        a = dns.message.from_wire(bytes.fromhex(one))
        b = dns.message.from_wire(bytes.fromhex(two))
        if a != b or a.to_text() != b.to_text():
            sys.stdout.write("message %d differs:\n%s\n--- ours:\n%s\n" % (
                number, a.to_text(), b.to_text()))
            return
    sys.stdout.write("same %d\n" % len(pairs))


TYPES = ["A", "NS", "CNAME", "SOA", "PTR", "MX", "TXT", "AAAA"]

if __name__ == "__main__":
    if sys.argv[1] == "make":
        make()
    elif sys.argv[1] == "read":
        read(sys.argv[2])
    elif sys.argv[1] == "random":
        random_messages(int(sys.argv[2]), int(sys.argv[3]))
    else:
        same(sys.argv[2], sys.argv[3])
