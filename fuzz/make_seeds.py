#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them.  Each seed
follows the input format described at the top of its target's source.
Files already in a corpus directory that this script does not write
(regression inputs of fixed faults, named regress-*) are left alone.
"""
import hashlib
import os
import struct
import sys

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(TOP, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- server datagrams ---------------------------------------------------------

MAGIC = 0x43215678


def datagram(typ, seq=0, payload=b"", ident=7):
    return struct.pack("<IIHHi", MAGIC, ident, typ, 2, seq) + bytes(16) + payload


def signed(typ, seq=None, payload=b"", ident=701, key=b"fuzzkey"):
    """A datagram signed as the channels sign theirs (the fuzz channels'
    key; line 1 has the id 701)."""
    if seq is None:
        seq = ident
    digest = hashlib.md5(key + str(seq).encode() + ("%x" % (ident & 0xffffffff)).encode()).digest()
    return struct.pack("<IIHHi", MAGIC, ident, typ, 2, seq) + digest + payload


def datagrams(selector, *dgrams):
    out = bytes([selector])
    for d in dgrams:
        out += struct.pack("<H", len(d)) + d
    return out


def net_msg():
    read_binary = bytes.fromhex("b031ff1001029000")
    put("net_msg", "sim-line", datagrams(0, datagram(0, 1, bytes.fromhex("9f1a"))))
    put("net_msg", "sim-serial", datagrams(1, datagram(0, 1, read_binary)))
    put("net_msg", "sim-duplicate", datagrams(3, datagram(0, 5, b"\x90\x00"), datagram(0, 5, b"\x90\x00")))
    put("net_msg", "pps-answer", datagrams(1, datagram(0, 9, bytes.fromhex("ff10947b"))))
    put("net_msg", "keepalive", datagrams(2, datagram(1, 7)))
    for t in (10, 11, 40, 41, 42, 60, 61, 90, 77):
        put("net_msg", "type-%d" % t, datagrams(2, datagram(t, 7)))
    put("net_msg", "set-imei", datagrams(0, struct.pack("<IIHH", MAGIC, 7, 43, 2) + b"356938035643809\n"))
    put("net_msg", "limits", datagrams(0, datagram(44, 0x10) + b""))
    put("net_msg", "network-check", datagrams(2, datagram(100, 7, b"ECHO" * 8)))
    put("net_msg", "short-sim", datagrams(0, datagram(0, 3)[:20]))
    put("net_msg", "timers", datagrams(8, datagram(0, 11, b"\x61\x10"), datagram(0, 12, b"\x90\x00")))
    # The guard: signed and unsigned datagrams with the digests verified
    # (bit 4), repeats inside the gate's window, the gate off (bit 5), and
    # more echoes than the reply budget allows.
    put("net_msg", "verified", datagrams(16 | 2, signed(40), datagram(41, 701), signed(0, 5, b"\x90\x00"),
                                         signed(1), datagram(1, 701), signed(43)))
    put("net_msg", "gate-repeats", datagrams(2, signed(40), signed(40), signed(40), signed(60), datagram(60, 701)))
    put("net_msg", "gate-off", datagrams(32 | 2, signed(40), signed(40), signed(10), signed(10), signed(11)))
    put("net_msg", "echo-budget", datagrams(0, *([datagram(100, 701, b"ECHO")] * 15)))


# --- telephony lines -------------------------------------------------------------

def ata_info():
    lines = {
        "simdata": b'+SIMDATA: "a0a40000023f00"\n',
        "simreset": b"+SIMRESET\n",
        "busy-idle": b"MBUSY\nMIDLE\n",
        "login": b"MLOGIN\nMLOGOUT\n",
        "down-up": b"MDOWN\nMUP\n",
        "cue": b"MCUE\nMCUD\n",
        "call-time": b"GEXP123\nGEXP0x1f\nGEXP-1\n",
        "regstart": b"REGSTART\n",
        "no-newline": b"MBUSY\nMIDLE",
        "blanks": b"  mbusy  \n\t+simdata: \"00\"\r\n",
        "long-line": b"M" * 600 + b"\nMIDLE\n",
        "simdata-256": b'+SIMDATA: "' + b"a5" * 256 + b'"\n',
    }
    for name, text in lines.items():
        put("ata_info", name + "-line", b"\x00" + text)
        put("ata_info", name + "-serial", b"\x01" + text)


def sim_hex():
    texts = {
        "select": b'a0a40000023f00"',
        "odd": b'a0a4000"',
        "not-hex": b'zz1g-1 0x"',
        "no-quote": b"a0a4",
        "long": b"0f" * 300 + b'"',
    }
    for name, text in texts.items():
        put("sim_hex", name, bytes([0x42]) + text)  # limit 16, prefixed, line mode
        put("sim_hex", name + "-serial", bytes([0xff]) + text)  # limit 63, prefixed, serial
    put("sim_hex", "whole-line", bytes([0x40]) + b'+SIMDATA: "a0b0000010"')


# --- serial byte stream ------------------------------------------------------------

MODULE_READ, MODULE_PORT, ANSWER_QUEUED, ANSWER_DIRECT, TIME10, TIME400, RST = range(7)


def steps(*ops):
    out = b""
    for op, data in ops:
        out += bytes([op, len(data) & 0xff]) + data
    return out


def uart():
    put("uart", "request-answer", steps((MODULE_READ, bytes.fromhex("a0a4000002")), (TIME10, b""),
                                        (ANSWER_QUEUED, bytes.fromhex("a4")), (MODULE_READ, bytes.fromhex("3f00")),
                                        (TIME10, b""), (ANSWER_QUEUED, bytes.fromhex("9f1a"))))
    put("uart", "pps", steps((MODULE_PORT, bytes.fromhex("ff10947b")), (TIME10, b""),
                             (ANSWER_QUEUED, bytes.fromhex("ff10947b"))))
    put("uart", "read-binary", steps((MODULE_READ, bytes.fromhex("a0b0000008")), (TIME10, b""),
                                     (ANSWER_QUEUED, bytes.fromhex("b031ff1001029000"))))
    # SIM data that holds FF 10, answering a request that is no PPS request.
    put("uart", "data-ff10", steps((MODULE_READ, bytes.fromhex("a0b0000006")), (TIME10, b""),
                                   (ANSWER_QUEUED, bytes.fromhex("b0ff10010290")), (ANSWER_QUEUED, bytes.fromhex("00"))))
    put("uart", "direct", steps((ANSWER_DIRECT, bytes.fromhex("ff10947b")), (ANSWER_DIRECT, b"\x3b\x9f")))
    put("uart", "rst", steps((MODULE_READ, b"RST"), (RST, b""), (MODULE_READ, b"RST\x00x")))
    put("uart", "no-answer", steps((MODULE_READ, b"\xa0\xc0\x00\x00\x1a"), (TIME10, b""), (TIME400, b""),
                                   (TIME400, b""), (TIME400, b""), (TIME400, b"")))
    put("uart", "full", steps((MODULE_READ | 8, b"\x11" * 255), (MODULE_READ, b"\x22" * 255), (TIME10, b"")))


# --- options ---------------------------------------------------------------------------

def options():
    argvs = {
        "timeout": [b"-t", b"5"],
        "long": [b"--timeout=10", b"--timeout", b"7"],
        "kinds": [b"-fv", b"-n", b"name", b"-c", b"0x10", b"-vv", b"--ports=1,2,,3", b"--hosts", b"a,b"],
        "positional": [b"one", b"--", b"-two", b"-"],
        "unknown": [b"-x", b"--nope", b"-t"],
        "missing": [b"--count"],
        "bad-int": [b"--count=12abc", b"--ports=1,x"],
    }
    for name, args in argvs.items():
        put("options", "cmdline-" + name, b"\x00" + b"\x00".join(args))
        put("options", "cmdline-service-" + name, b"\x02" + b"\x00".join(args))
    files = {
        "plain": b"name=value\n# comment\n\ncount = 7\nports=1, 2 ,3\nflag\nverbose\n",
        "bad": b"nokey\n=value\nunknown=1\ncount\ncount=zz\n",
        "service": b"timeout=20\ntimeout=30\n",
        "long-line": b"name=" + b"v" * 1500 + b"\nflag\n",
    }
    for name, text in files.items():
        put("options", "file-" + name, b"\x01" + text)
        put("options", "file-service-" + name, b"\x03" + text)


# --- configuration-server replies ----------------------------------------------------------

def replies(selector, *texts):
    out = bytes([selector])
    for t in texts:
        out += bytes([len(t)]) + t
    return out


def syscfg():
    put("syscfg", "value", replies(0, b">127.0.0.1:56011"))
    put("syscfg", "empty-value", replies(0, b">"))
    put("syscfg", "refused", replies(0, b"!ERR"))
    put("syscfg", "status", replies(1, b">LOGIN"))
    put("syscfg", "set", replies(2, b"!OK"))
    put("syscfg", "list", replies(3, b">A=1", b'>B="quoted value"', b"#skip", b">C="))
    put("syscfg", "list-stop", replies(11, b">A=1", b">B=2"))
    put("syscfg", "list-broken", replies(3, b">A=1", b">noequals", b">C=3"))
    put("syscfg", "apply", replies(4, b"!OK applied"))
    put("syscfg", "late", replies(0, b"", b">late"))


# --- configuration reads from the loop -------------------------------------------------

(Q_START, Q_CHAINED, Q_CANCEL, Q_READ, Q_OLDEST, Q_NEWEST, Q_GARBAGE, Q_IGNORE, Q_SCHEDULE,
 Q_T300, Q_T1000, Q_RESTART, Q_VANISH, Q_STRANGER, Q_STALE_READ) = range(15)
VOK_SVR, TELPORT, LINE1, LINE2 = range(4)


def q(op, record=0, *args):
    return bytes([op | record << 4, *args])


def syscfg_query():
    put("syscfg_query", "answered", q(Q_START, 0, VOK_SVR) + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE))
    # The late reply to the first read must not answer the second.
    put("syscfg_query", "late-reply", q(Q_START, 0, TELPORT) + q(Q_READ) + q(Q_T1000) + q(Q_T300)
        + q(Q_START, 1, VOK_SVR) + q(Q_SCHEDULE) + q(Q_OLDEST) + q(Q_SCHEDULE) + q(Q_READ)
        + q(Q_OLDEST) + q(Q_SCHEDULE))
    put("syscfg_query", "queued", q(Q_START, 0, LINE1) + q(Q_START, 1, LINE2) + q(Q_CHAINED, 2, TELPORT, VOK_SVR)
        + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE) + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE)
        + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE) + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE))
    put("syscfg_query", "cancelled", q(Q_START, 0, LINE1) + q(Q_START, 1, LINE2) + q(Q_CANCEL, 0)
        + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE))
    put("syscfg_query", "garbage", q(Q_START, 0, VOK_SVR) + q(Q_READ) + q(Q_GARBAGE, 0, 4) + b">odd"
        + q(Q_SCHEDULE) + q(Q_START, 1, TELPORT) + q(Q_READ) + q(Q_GARBAGE, 0, 0) + q(Q_SCHEDULE))
    put("syscfg_query", "restarted", q(Q_START, 0, TELPORT) + q(Q_READ) + q(Q_RESTART)
        + q(Q_START, 1, VOK_SVR) + q(Q_OLDEST) + q(Q_SCHEDULE) + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE))
    put("syscfg_query", "vanished", q(Q_VANISH) + q(Q_START, 0, VOK_SVR) + q(Q_SCHEDULE) + q(Q_T300))
    put("syscfg_query", "never-answered", q(Q_START, 0, VOK_SVR) + q(Q_READ) + q(Q_IGNORE) + q(Q_T1000)
        + q(Q_START, 1, TELPORT) + q(Q_T1000) + q(Q_T1000))
    put("syscfg_query", "stranger", q(Q_STRANGER) + q(Q_START, 0, TELPORT) + q(Q_STRANGER) + q(Q_SCHEDULE)
        + q(Q_READ) + q(Q_OLDEST) + q(Q_SCHEDULE))


# --- status socket requests ------------------------------------------------------------------

S_CONNECT, S_SEND, S_END, S_HANG_UP, S_SCHEDULE, S_T500, S_TDROP, S_READ = range(8)


def s(op, client=0, data=None):
    out = bytes([op | client << 3])
    if data is not None:
        out += bytes([len(data)]) + data
    return out


def ask(request, client=0):
    return s(S_SEND, client, request) + s(S_SCHEDULE) + s(S_READ, client)


def status():
    put("status", "table", s(S_CONNECT) + ask(b"status\n") + s(S_SCHEDULE) + s(S_READ))
    put("status", "json", s(S_CONNECT) + ask(b"json\r\n"))
    put("status", "unknown", s(S_CONNECT) + ask(b"  what\n"))
    put("status", "empty", s(S_CONNECT) + s(S_END) + s(S_SCHEDULE) + s(S_READ))
    put("status", "pieces", s(S_CONNECT) + s(S_SCHEDULE) + s(S_SEND, 0, b"js") + s(S_SCHEDULE)
        + s(S_SEND, 0, b"on") + s(S_END) + s(S_SCHEDULE) + s(S_READ))
    put("status", "too-long", s(S_CONNECT) + ask(b"x" * 64))
    put("status", "too-long-more", s(S_CONNECT) + ask(b"x" * 70))
    put("status", "slow", s(S_CONNECT) + s(S_SCHEDULE) + s(S_SEND, 0, b"stat") + s(S_TDROP) + s(S_READ))
    put("status", "crowd", s(S_CONNECT) * 6 + s(S_SCHEDULE) + ask(b"status\n", 5) + ask(b"json\n", 1)
        + s(S_HANG_UP, 2) + s(S_SCHEDULE))


# --- address text and hosts file ---------------------------------------------------------------

def sockaddr():
    for i, t in enumerate([b"127.0.0.1", b"1.2.3.4:56011", b" 10.0.0.1:0", b"256.1.1.1", b"1.2.3",
                           b"0x7f.0.0.1", b"01.02.03.04:0x10", b"9.9.9.9:65536", b"1.1.1.1 trailing",
                           b"\x01\x00" + bytes(14), b"\x02\x00\x00\x35\x7f\x00\x00\x01"]):
        put("sockaddr", "text-%02d" % i, t)


def hosts():
    table = b"127.0.0.1 localhost\n10.0.0.5 simserver alias\n# comment line\n  \t\n::1 ip6-localhost\n"
    put("hosts", "found", b"simserver\x00" + table)
    put("hosts", "first-word", b"localhost\x00" + table)
    put("hosts", "alias", b"alias\x00" + table)
    put("hosts", "missing", b"nohost\x00" + table)
    put("hosts", "long-word", b"x\x00" + b"1" * 200 + b" x\n" + b"2.2.2.2 " + b"x" * 120 + b"\n")
    put("hosts", "comments", b"sim.test\x00#10.1.1.1 sim.test\n10.2.2.2 sim.test # the server\n")
    put("hosts", "long-comment", b"tail\x00# " + b"c" * 3000 + b" 9.9.9.9 tail\n10.3.3.3 tail\n")


# --- ELF files --------------------------------------------------------------------------------

def elf64(etype=2, odd=False, cls=2):
    """A small executable of the 64-bit class (the fuzz build's own) with a
    symbol table; with odd=True its tables sit at odd offsets."""
    names = [b"alpha", b"data_obj", b"beta", b"zero"]
    strtab = b"\x00"
    offs = []
    for n in names:
        offs.append(len(strtab))
        strtab += n + b"\x00"
    syms = bytes(24)
    defs = [(0, 0x12, 1, 0x1000, 0x10), (1, 0x11, 1, 0x2000, 8), (2, 0x12, 1, 0x1010, 0x20),
            (3, 0x12, 1, 0x3000, 0)]
    for i, info, shndx, value, size in defs:
        syms += struct.pack("<IBBHQQ", offs[i], info, 0, shndx, value, size)
    ph_off = 64
    sym_off = ph_off + 56 + (1 if odd else 0)
    str_off = sym_off + len(syms)
    sh_off = (str_off + len(strtab)) | 1 if odd else (str_off + len(strtab) + 7) & ~7
    ident = b"\x7fELF" + bytes([cls, 1, 1]) + bytes(9)
    eh = ident + struct.pack("<HHIQQQIHHHHHH", etype, 62, 1, 0x1000, ph_off, sh_off, 0, 64, 56, 1, 64, 3, 2)
    body = bytearray(sh_off + 3 * 64)
    body[0:64] = eh
    body[sym_off:sym_off + len(syms)] = syms
    body[str_off:str_off + len(strtab)] = strtab
    sh_null = bytes(64)
    sh_sym = struct.pack("<IIQQQQIIQQ", 0, 2, 0, 0, sym_off, len(syms), 2, 1, 8, 24)
    sh_str = struct.pack("<IIQQQQIIQQ", 0, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
    body[sh_off:sh_off + 192] = sh_null + sh_sym + sh_str
    return bytes(body)


def elf():
    put("elf", "exec", elf64())
    put("elf", "dyn", elf64(etype=3))
    put("elf", "regress-odd-offsets", elf64(odd=True))
    put("elf", "class32", elf64(cls=1))
    put("elf", "relocatable", elf64(etype=1))
    put("elf", "truncated", elf64()[:100])


def btrace_walk():
    def words(*w):
        return b"".join(struct.pack("<Q", x & 0xFFFFFFFFFFFFFFFF) for x in w)
    # Word 0 picks the start; link words: low bits 0 -> index << 2 in the
    # array, 1 -> near the stack's end, else raw.
    put("btrace_walk", "chain", words(0, 4 << 2, 0x1111, 0, 0, 8 << 2, 0x2222, 0, 0, 2, 0x3333))
    put("btrace_walk", "past-stack-end", words(0, (64 + 1) << 2 | 1, 0x1111))
    put("btrace_walk", "loop", words(2, 0, 0x1, 0 << 2, 0x2))
    put("btrace_walk", "raw", words(0, 0xFFFFFFFFFFFFFF02, 0x1, 0x7F0000000002))


# --- SMTP replies --------------------------------------------------------------------------------

def smtp():
    happy = b"220 ready\r\n250 hello\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n250 queued\r\n221 bye\r\n"
    put("smtp", "accepted", b"\x00" + happy)
    put("smtp", "multi-line", b"\x00220-first\r\n220-second\r\n220 ready\r\n250-hello\r\n250 there\r\n"
        b"250 ok\r\n250 ok\r\n354 go\r\n250 ok\r\n")
    put("smtp", "refused", b"\x00554 no\r\n")
    put("smtp", "refused-later", b"\x00220 ok\r\n250 hi\r\n550 no such user\r\n")
    put("smtp", "gone", b"\x00220 ok\r\n")
    put("smtp", "regress-overlong-line", b"\x00" + b"220" + b"x" * (8191 - 3) + b"\r\n250 hi\r\n")
    put("smtp", "tcp-gets", b"\x0f250 ok\r\nrest")
    put("smtp", "tcp-gets-full", b"\x01abcd")


def main():
    for f in (net_msg, ata_info, sim_hex, uart, options, syscfg, syscfg_query, sockaddr, hosts, elf, btrace_walk, smtp, status):
        f()
    return 0


if __name__ == "__main__":
    sys.exit(main())
