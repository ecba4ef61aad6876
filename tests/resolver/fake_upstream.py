"""A fake upstream DNS server built on dnspython, for the resolver's lookup tests.

Binds 127.0.0.1 on an ephemeral port and writes the port to the file named by the first
argument. Every query is parsed by dnspython; one that is not a plain recursive IN query with
a single question gets FORMERR. Others are answered from the table below (a known name without
records of the type asked gets an empty answer, an unknown name NXDOMAIN). The server stops
when its standard input closes.
"""

import os
import select
import socket
import sys

import dns.flags
import dns.message
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.rrset

ZONE = {
    ("www.example.test", "A"): [("www.example.test", "A", ["192.0.2.10", "192.0.2.11"])],
    ("www.example.test", "AAAA"): [("www.example.test", "AAAA", ["2001:db8::10"])],
    ("alias.example.test", "A"): [
        ("alias.example.test", "CNAME", ["www.example.test."]),
        ("www.example.test", "A", ["192.0.2.10"]),
    ],
    ("alias.example.test", "CNAME"): [("alias.example.test", "CNAME", ["www.example.test."])],
    ("10.2.0.192.in-addr.arpa", "PTR"): [
        ("10.2.0.192.in-addr.arpa", "PTR", ["www.example.test."])
    ],
    (
        "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
        "PTR",
    ): [
        (
            "0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
            "PTR",
            ["v6.example.test."],
        )
    ],
    ("example.test", "MX"): [
        ("example.test", "MX", ["20 mx2.example.test.", "10 mx1.example.test."])
    ],
    ("example.test", "NS"): [
        ("example.test", "NS", ["ns1.example.test.", "ns2.example.test."])
    ],
    ("one.example.test", "TXT"): [("one.example.test", "TXT", ['"v=spf1 -all"'])],
    ("two.example.test", "TXT"): [("two.example.test", "TXT", ['"first"', '"second"'])],
}

ADDITIONAL = {
    "MX": [("mx1.example.test", "A", ["192.0.2.25"]), ("mx2.example.test", "A", ["192.0.2.26"])],
    "NS": [("ns1.example.test", "A", ["192.0.2.53"])],
}


def make_rrsets(entries):
    return [
        dns.rrset.from_text_list(name + ".", 300, "IN", rtype, values)
        for name, rtype, values in entries
    ]


def answer(wire):
    query = dns.message.from_wire(wire)
    response = dns.message.make_response(query)
    if (
        query.flags & dns.flags.QR
        or not query.flags & dns.flags.RD
        or len(query.question) != 1
        or query.question[0].rdclass != dns.rdataclass.IN
    ):
        response.set_rcode(dns.rcode.FORMERR)
        return response.to_wire()
    question = query.question[0]
    name = question.name.to_text(omit_final_dot=True).lower()
    rtype = dns.rdatatype.to_text(question.rdtype)
    entries = ZONE.get((name, rtype))
    if entries is None:
        if not any(known == name for known, _ in ZONE):
            response.set_rcode(dns.rcode.NXDOMAIN)
        return response.to_wire()
    response.answer.extend(make_rrsets(entries))
    response.additional.extend(make_rrsets(ADDITIONAL.get(rtype, [])))
    return response.to_wire()


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(sys.argv[1] + ".tmp", "w") as port_file:
        port_file.write(str(sock.getsockname()[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        readable, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.buffer.read1(1):
            return
        if sock in readable:
            wire, sender = sock.recvfrom(65535)
            try:
                sock.sendto(answer(wire), sender)
            except Exception as error:  # a query dnspython cannot read gets no answer
                print("fake_upstream:", error, file=sys.stderr)


main()
