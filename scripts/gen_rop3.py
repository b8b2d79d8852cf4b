#!/usr/bin/env python3
"""Generates pfvra/gob/rop3_table.inc: the trees of the 256 ternary raster operations.

Each operation is written as a postfix program over the operands S, P and D and the two-operand
operators below; the library runs the program with composites.  Most trees follow from the
operation's reverse-Polish name; the rest are listed in LISTED.  Every program is checked here
against the operation's truth table (P = 0xF0, S = 0xCC, D = 0xAA) before it is written.

Usage: scripts/gen_rop3.py > pfvra/gob/rop3_table.inc
"""
import re
import sys

NAMES = """
0 DPSoon DPSona PSon SDPona DPon PDSxnon PDSaon SDPnaa PDSxon DPna PSDnaon SPna PDSnaon PDSonon Pn 
PDSona DSon SDPxnon SDPaon DPSxnon DPSaon PSDPSanaxx SSPxDSxaxn SPxPDxa SDPSanaxn PDSPaox SDPSxaxn PSDPaox DSPDxaxn PDSox PDSoan 
DPSnaa SDPxon DSna SPDnaon SPxDSxa PDSPanaxn SDPSaox SDPSxnox DPSxa PSDPSaoxxn DPSana SSPxPDxaxn SPDSoax PSDnox PSDPxox PSDnoan 
PSna SDPnaon SDPSoox Sn SPDSaox SPDSxnox SDPox SDPoan PSDPoax SPDnox SPDSxox SPDnoan PSx SPDSonox SPDSnaox PSan 
PSDnaa DPSxon SDxPDxa SPDSanaxn SDna DPSnaon DSPDaox PSDPxaxn SDPxa PDSPDaoxxn DPSDoax PDSnox SDPana SSPxDSxoxn PDSPxox PDSnoan 
PDna DSPnaon DPSDaox SPDSxaxn DPSonon Dn DPSox DPSoan PDSPoax DPSnox DPx DPSDonox DPSDxox DPSnoan DPSDnaox DPan 
PDSxa DSPDSaoxxn DSPDoax SDPnox SDPSoax DSPnox DSx SDPSonox DSPDSonoxxn PDSxxn DPSax PSDPSoaxxn SDPax PDSPDoaxxn SDPSnoax PDSxnan 
PDSana SSDxPDxaxn SDPSxox SDPnoan DSPDxox DSPnoan SDPSnaox DSan PDSax DSPDSoaxxn DPSDnoax SDPxnan SPDSnoax DPSxnan SPxDSxo DPSaan 
DPSaa SPxDSxon DPSxna SPDSnoaxn SDPxna PDSPnoaxn DSPDSoaxx PDSaxn DSa SDPSnaoxn DSPnoa DSPDxoxn SDPnoa SDPSxoxn SSDxPDxax PDSanan 
PDSxna SDPSnoaxn DPSDPoaxx SPDaxn PSDPSoaxx DPSaxn DPSxx PSDPSonoxx SDPSonoxn DSxn DPSnax SDPSoaxn SPDnax DSPDoaxn DSPDSaoxx PDSxan 
DPa PDSPnaoxn DPSnoa DPSDxoxn PDSPonoxn PDxn DSPnax PDSPoaxn DPSoa DPSoxn D DPSono SPDSxax DPSDaoxn DSPnao DPno 
PDSnoa PDSPxoxn SSPxDSxox SDPanan PSDnax DPSDoaxn DPSDPaoxx SDPxan PSDPxax DSPDaoxn DPSnao DSno SPDSanax SDxPDxan DPSxo DPSano 
PSa SPDSnaoxn SPDSonoxn PSxn SPDnoa SPDSxoxn SDPnax PSDPoaxn SDPoa SPDoxn DPSDxax SPDSaoxn S SDPono SDPnao SPno 
PSDnoa PSDPxoxn PDSnax SPDSoaxn SSPxPDxax DPSanan PSDPSaoxx DPSxan PDSPxax SDPSaoxn DPSDanax SPxDSxan SPDnao SDno SDPxo SDPano 
PDSoa PDSoxn DSPDxax PSDPaoxn SDPSxax PDSPaoxn SDPSanax SPxPDxan SSPxDSxax DSPDSanaxxn DPSao DPSxno SDPao SDPxno DSo SDPnoo 
P PDSono PDSnao PSno PSDnao PDno PDSxo PDSano PDSao PDSxno DPo DPSnoo PSo PSDnoo DPSoo 1 
""".split()

# Program letters of the operators: (letter, composite code, bitwise meaning on pen a, dest b).
OPS = {
    "over": ("O", 0, lambda a, b: a),
    "notmergepen": ("N", 12, lambda a, b: ~(a | b)),
    "maskpennot": ("a", 15, lambda a, b: a & ~b),
    "not": ("n", 16, lambda a, b: ~b),
    "xorpen": ("x", 17, lambda a, b: a ^ b),
    "notmaskpen": ("M", 18, lambda a, b: ~(a & b)),
    "maskpen": ("m", 19, lambda a, b: a & b),
    "notxorpen": ("X", 20, lambda a, b: ~(a ^ b)),
    "mergepennot": ("e", 24, lambda a, b: a | ~b),
    "mergepen": ("o", 25, lambda a, b: a | b),
}
BY_LETTER = {v[0]: v for v in OPS.values()}

# Operations whose tree is not read off the name: the unary ones, the destination copy, DPSxna
# and every name that uses D twice.
LISTED = {
    0x0F: "not(D, P)",
    0x1D: "mergepen(maskpennot(notmaskpen(P, S), D), maskpennot(S, P))",
    0x33: "not(D, S)",
    0x42: "maskpen(xorpen(S, D), notxorpen(P, S))",
    0x46: "maskpen(xorpen(S, D), mergepennot(S, P))",
    0x49: "maskpen(xorpen(notxorpen(P, S), D), mergepennot(S, P))",
    0x4A: "maskpen(xorpen(P, D), mergepennot(S, P))",
    0x52: "maskpen(xorpen(P, D), mergepennot(P, S))",
    0x55: "not(S, D)",
    0x5B: "mergepen(xorpen(P, D), notmergepen(S, P))",
    0x5C: "mergepen(maskpennot(mergepen(P, S), D), maskpennot(S, P))",
    0x5E: "mergepen(xorpen(P, D), maskpennot(S, P))",
    0x61: "maskpen(xorpen(notxorpen(P, S), D), mergepennot(P, S))",
    0x62: "maskpen(xorpen(S, D), mergepennot(P, S))",
    0x68: "maskpen(xorpen(notxorpen(P, S), D), mergepen(S, P))",
    0x6D: "mergepen(xorpen(notxorpen(P, S), D), maskpennot(S, P))",
    0x71: "mergepen(maskpennot(notxorpen(P, S), D), maskpennot(P, S))",
    0x74: "mergepen(maskpennot(mergepen(P, S), D), maskpennot(P, S))",
    0x79: "mergepen(xorpen(notxorpen(P, S), D), maskpennot(P, S))",
    0x7A: "mergepen(xorpen(P, D), maskpennot(P, S))",
    0x82: "maskpennot(D, xorpen(P, S))",
    0x86: "maskpen(xorpen(xorpen(P, S), D), mergepennot(S, P))",
    0x8B: "mergepen(maskpen(S, D), notmergepen(P, S))",
    0x8E: "mergepen(maskpen(notxorpen(P, S), D), maskpennot(S, P))",
    0x92: "maskpen(xorpen(xorpen(P, S), D), mergepennot(P, S))",
    0x9D: "mergepen(notxorpen(S, D), maskpennot(S, P))",
    0x9E: "mergepen(xorpen(xorpen(P, S), D), maskpennot(S, P))",
    0xA3: "mergepen(maskpen(P, D), notmergepen(P, S))",
    0xAA: "D",
    0xAD: "mergepen(notxorpen(P, D), maskpennot(S, P))",
    0xB5: "mergepen(notxorpen(P, D), maskpennot(P, S))",
    0xB6: "mergepen(xorpen(xorpen(P, S), D), maskpennot(P, S))",
    0xB9: "mergepen(notxorpen(S, D), maskpennot(P, S))",
    0xBD: "notmaskpen(xorpen(S, D), notxorpen(P, S))",
    0xCA: "mergepen(maskpen(mergepennot(S, P), D), maskpen(S, P))",
    0xDA: "mergepen(xorpen(P, D), maskpen(S, P))",
    0xE2: "mergepen(maskpen(S, P), maskpennot(D, S))",
    0xE9: "mergepen(xorpen(notxorpen(P, S), D), maskpen(S, P))",
}


def from_name(name):
    """Postfix program from a reverse-Polish name: a/o/x become maskpen/mergepen/xorpen, an n
    right after one of them its negated form, an n before a or o the 'pen and not' form."""
    out = []
    i = 0
    while i < len(name):
        c = name[i]
        nxt = name[i + 1] if i + 1 < len(name) else ""
        if c in "SPD":
            out.append(c)
        elif c in "aox":
            negate = nxt == "n"
            op = {"a": "notmaskpen" if negate else "maskpen",
                  "o": "notmergepen" if negate else "mergepen",
                  "x": "notxorpen" if negate else "xorpen"}[c]
            out.append(OPS[op][0])
            i += negate
        elif c == "n" and nxt in ("a", "o"):
            out.append(OPS["maskpennot" if nxt == "a" else "mergepennot"][0])
            i += 1
        else:
            raise ValueError("cannot read %s at %d" % (name, i))
        i += 1
    if "D" not in out:
        out += ["D", OPS["over"][0]]
    return "".join(out)


def from_tree(text):
    """Postfix program from a nested form such as maskpen(xorpen(S, D), P)."""
    tokens = re.findall(r"[A-Za-z]+|[(),]", text)
    pos = 0

    def expr():
        nonlocal pos
        t = tokens[pos]
        pos += 1
        if t in ("S", "P", "D"):
            return t
        assert tokens[pos] == "("
        pos += 1
        a = expr()
        assert tokens[pos] == ","
        pos += 1
        b = expr()
        assert tokens[pos] == ")"
        pos += 1
        return a + b + OPS[t][0]

    prog = expr()
    assert pos == len(tokens)
    return prog


def evaluate(prog):
    stack = []
    for c in prog:
        if c in "SPD":
            stack.append({"P": 0xF0, "S": 0xCC, "D": 0xAA}[c])
        else:
            b, a = stack.pop(), stack.pop()
            stack.append(BY_LETTER[c][2](a, b) & 0xFF)
    assert len(stack) == 1
    return stack[0]


def main():
    assert len(NAMES) == 256
    rows = []
    for k, name in enumerate(NAMES):
        if k in (0, 255):
            prog = ""
        elif k in LISTED:
            prog = from_tree(LISTED[k])
        else:
            prog = from_name(name)
        if prog:
            if evaluate(prog) != k:
                sys.exit("operation 0x%02X (%s): program %s gives 0x%02X" % (k, name, prog, evaluate(prog)))
            if prog.count("D") != 1:
                sys.exit("operation 0x%02X (%s) uses D %d times" % (k, name, prog.count("D")))
        rows.append('    {"%s", "%s"},  // 0x%02X' % (name, prog, k))
    print("// Generated by scripts/gen_rop3.py; do not edit.  {name, postfix program} per index.")
    print("// Letters: S, P, D push an operand; " + ", ".join(
        "%s %s (%d)" % (v[0], n, v[1]) for n, v in OPS.items()) + ".")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
