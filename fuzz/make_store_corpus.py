#!/usr/bin/env python3
"""Seeds of the INI and registry harnesses (corpus_ini_profile/,
corpus_registry/): the files other programs and damage leave, by name.
INI input: three length bytes (section, key, value; 0x80 in the first: no
file, 0x60 in it the name: 1 a symbolic link, 2 a second hard link; the top
bits of the second and third: the step a first writer is killed at, plus
one), the three texts, the file's bytes. Registry input: two bytes of cut
length, the store's text."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


def ini(section, key, value, file=None, link=0, kill=None):
    s, k, v = section.encode(), key.encode(), value.encode()
    first = len(s) | (0x80 if file is None else 0) | (link << 5)
    step = 0 if kill is None else kill + 1
    return bytes([first, len(k) | ((step & 7) << 5), len(v) | ((step >> 3) << 6)]) + s + k + v + (file or b"")


INI = {
    "new_file": ini("S", "A", "1"),
    "crlf": ini("S", "B", "2", b"[S]\r\nA=1\r\n"),
    "lf": ini("S", "A", "3", b"[S]\nA=1\nB=2\n"),
    "old_mac_cr": ini("Settings", "Path", "new", b"[Settings]\rPath=old\r"),
    "cut_crlf_at_end": ini("Settings", "Path", "new", b"[Settings]\r\nLevel=3\r"),
    "mixed_line_ends": ini("Other", "Mode", "fast", b"; c\n[Settings]\rPath=x\r\nLevel=3\r"),
    "no_line_end_at_end": ini("S", "C", "3", b"[S]\r\nA=1\r\nB=2"),
    "utf8_bom": ini("S", "A", "\u00e4", b"\xef\xbb\xbf[S]\r\nA=1\r\n"),
    "utf16_bom": ini("S", "A", "2", u16("[S]\r\nA=1\r\n[\u00dc]\r\nx=1\r\n")),
    "utf16_cut_cr": ini("S", "B", "2", u16("[S]\r\nA=1\r")),
    "ansi_1252": ini("Other", "Stra\u00dfe", "\u20ac 5",
                     b"[Settings]\r\nPath=C:\\Users\\M\xfcller\\Daten\r\nLevel=3\r\n[Other]\r\nMode=fast\r\n"),
    "ansi_character_it_lacks": ini("Other", "Mode", "\u03a9", b"[Other]\r\nMode=\xe4\r\n"),
    "not_utf8_token": bytes([1, 2, 0]) + b"\xe9aa" + b"[S]\r\nA=1\r\n",
    "blank_key_line": ini("S", "Level", "3", b"[S]\r\n=x\r\nLevel=1\r\n"),
    "key_beginning_with_bracket": ini("S", "[k", "5", b"[S]\r\n[k=1\r\n"),
    "lone_cr_inside_a_name": ini("S", "me", "6", b"[S]\r\nna\rme=2\r\n"),
    "key_making_a_section": ini("S", "[a]b", "1", b"[S]\r\nA=1\r\n"),
    "quoted_value": ini("S", "A", " \"q\" ", b"[S]\r\nA='x'\r\n"),
    "utf16_be": ini("S", "A", "1", b"\xfe\xff\x00[\x00S\x00]"),
    "nul_bytes": ini("S", "A", "1", b"[\x00S\x00]\x00"),
    "case_beyond_ascii": ini("GER\u00c4TE", "\u00fcber", "2", "[Ger\u00e4te]\r\n\u00dcber=1\r\n".encode()),
    "symbolic_link": ini("S", "B", "2", b"[S]\r\nA=1\r\n", link=1),
    "symbolic_link_to_no_file": ini("S", "A", "1", link=1),
    "second_hard_link": ini("S", "A", "2", b"[S]\r\nA=1\r\n", link=2),
    "hard_link_shorter_value": ini("S", "A", "2", b"[S]\r\nA=1234567890\r\nB=2\r\n", link=2),
    "second_same_section": ini("S", "B", "9", b"[S]\r\nA=1\r\n[T]\r\nx=1\r\n[s]\r\nB=2\r\n"),
}

STORE = "zreg-store 1\nK HKLM\\Software\nK HKLM\\Software\\Other\nV Path 1 433a5c4f00\nV Level 4 07000000\n"
REG = {
    "whole": STORE,
    "crlf": STORE.replace("\n", "\r\n"),
    "damaged_line": STORE + "V broken\n",
    "names_beyond_ascii": "zreg-store 1\nK HKLM\\Software\\Ger%c3%a4te\nV Gr%c3%b6%c3%9fe 1 3100\n"
                          "K HKLM\\SOFTWARE\\GER%c3%84TE\nV GR%c3%96%c3%9fE 1 3200\n",
    "no_header": "K HKLM\\Software\\Other\nV Path 1 433a5c4f00\n",
    "empty": "",
}
REG_CUTS = {
    # Inside the REG_SZ after an even number of digits, and the REG_DWORD cut to two bytes.
    "cut_reg_sz": (STORE, STORE.index("V Level") - 5),
    "cut_reg_dword": (STORE, len(STORE) - 5),
    "cut_key_line": (STORE, STORE.index("\\Other") + 3),
    "cut_at_line_end": (STORE, STORE.index("V Level")),
}


# A writer killed at each of its first steps, on a plain file, a new one,
# either link and a file written in place that gets shorter.
for step in range(12):
    INI["killed_at_step_%d" % step] = ini("S", "B", "2", b"[S]\r\nA=1\r\n", kill=step)
    INI["new_file_killed_at_step_%d" % step] = ini("S", "A", "1", kill=step)
    INI["symbolic_link_killed_at_step_%d" % step] = ini("S", "B", "2", b"[S]\r\nA=1\r\n", link=1, kill=step)
    INI["hard_link_killed_at_step_%d" % step] = ini("S", "A", "2", b"[S]\r\nA=1234567890\r\nB=2\r\n",
                                                    link=2, kill=step)


def put(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    for name, data in INI.items():
        put(os.path.join(HERE, "corpus_ini_profile"), name, data)
    for name, text in REG.items():
        put(os.path.join(HERE, "corpus_registry"), name, struct.pack("<H", 0xFFFF) + text.encode())
    for name, (text, cut) in REG_CUTS.items():
        put(os.path.join(HERE, "corpus_registry"), name, struct.pack("<H", cut) + text.encode())


if __name__ == "__main__":
    main()
