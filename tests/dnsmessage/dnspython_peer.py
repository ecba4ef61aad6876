"""dnspython as the peer of the message model tests.

  dnspython_peer.py make         prints the hex wire form of a response built by dnspython
                                 (all eight types plus SRV, names compressed)
  dnspython_peer.py read <hex>   parses a message with dnspython and prints one line per
                                 item: header, then "section|name|ttl|class|type|rdata"
"""
import sys

import dns.flags
import dns.message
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


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make()
    else:
        read(sys.argv[2])
