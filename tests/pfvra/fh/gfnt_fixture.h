// Native typeface files written by the tests.  A file is a list of lines, some with a label;
// "{label}" inside a line is replaced by the byte offset of the labelled line, the way the files
// refer to drawing programs, outlines, graphics states and image blocks.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

struct gfnt_file {
    std::vector<std::pair<std::string, std::string>> lines;   // label, text

    gfnt_file &add(const std::string &text, const std::string &label = "")
    {
        lines.emplace_back(label, text);
        return *this;
    }
    // Replaces the text of a labelled line (the label stays).
    gfnt_file &set(const std::string &label, const std::string &text)
    {
        for (auto &l : lines)
            if (l.first == label)
                l.second = text;
        return *this;
    }
    std::string resolve(const std::string &t, const std::map<std::string, size_t> &at) const
    {
        std::string out;
        for (size_t i = 0; i < t.size(); i++) {
            size_t close = t[i] == '{' ? t.find('}', i) : std::string::npos;
            if (close == std::string::npos) {
                out += t[i];
                continue;
            }
            auto it = at.find(t.substr(i + 1, close - i - 1));
            out += it == at.end() ? std::string("0") : std::to_string(it->second);
            i = close;
        }
        return out;
    }
    // The labels' offsets: they settle after a few rounds (offsets only grow with longer numbers).
    std::map<std::string, size_t> offsets() const
    {
        std::map<std::string, size_t> at;
        for (int round = 0; round < 8; round++) {
            std::map<std::string, size_t> next;
            size_t pos = 0;
            for (const auto &l : lines) {
                if (!l.first.empty() && !next.count(l.first))
                    next[l.first] = pos;
                pos += resolve(l.second, at).size() + 1;
            }
            if (next == at)
                break;
            at = next;
        }
        return at;
    }
    std::string text() const
    {
        std::map<std::string, size_t> at = offsets();
        std::string out;
        for (const auto &l : lines)
            out += resolve(l.second, at) + "\n";
        return out;
    }
    size_t offset(const std::string &label) const { return offsets().at(label); }
};

// The test typeface: six glyphs, one per kind of drawing node, on two outlines.
//   A (65, 97): a triangle (1000,0) (2500,6000) (4000,0), filled black
//   B (66):     a box from (500,0) to (5500,3000) with a cubic arch up to y 5000, filled black
//   C (67):     A under "transform" by (1000, 500) at half size
//   D (68):     "composite over" of A and B
//   E (69):     "choice" by device state 2 between A and B
//   F (70):     A stroked 400 units wide with round joins
// Kerning: A then B (or C) by -512 horizontally, 300 vertically.  Default graphics states: 0 black,
// 1 none, 2 the red block.
inline gfnt_file gfnt_test_font()
{
    gfnt_file f;
    f.add("GFNT 1", "head")
        .add("# a test typeface")
        .add("font-info")
        .add("family \"Test Face\"")
        .add("Panose1 2 11 6 4 2 2 2 2 2 4")
        .add("ascender 0 7000", "ascender")
        .add("descender 0 -1800")
        .add("nglyphs 6", "nglyphs")
        .add("default-gcs {gc_black} 0 {gc_red}", "defaults")
        .add("glyph-table")
        .add("[");
    const char *programs[] = {"prog_a", "prog_b", "prog_c", "prog_d", "prog_e", "prog_f"};
    const char *codes[] = {"code 65 97", "66", "67", "68", "69", "70"};
    const int advance[] = {5000, 6000, 5000, 6000, 6000, 5000};
    for (int i = 0; i < 6; i++) {
        std::string g = "glyph_" + std::to_string(i);
        f.add("glyph").add("[").add(codes[i], g + "_codes");
        // The first record is split by a backslash-newline.
        if (i == 0)
            f.add("gob {prog_a} horiz 0 0 5000 0 \\", g).add("vert 2500 7000 0 -8192");
        else
            f.add("gob {" + std::string(programs[i]) + "} horiz 0 0 " + std::to_string(advance[i]) +
                      " 0 vert 3000 7000 0 -8192",
                  g);
        f.add("]");
    }
    f.add("]")
        .add("kern", "kern")
        .add("[")
        .add("set 1 65")
        .add("set 2 66 67")
        .add("horiz 1 2 -512 0", "kern_h")
        .add("vert 1 2 0 300")
        .add("]");
    f.add("gc", "gc_black").add("[").add("c is 0 0 0", "gc_black_c").add("]");
    f.add("gc", "gc_red").add("[").add("c is 50 80 60").add("sw is 300").add("[").add("nested words").add("]").add("]");
    f.add("gc", "gc_inherit").add("[").add("gc {gc_red}").add("c gcnum 3").add("choice-num is 1").add("]");
    f.add("gc", "gc_bad").add("[").add("sw is wide").add("]");
    f.add("gc", "gc_stroke").add("[").add("ds is s").add("sw is 400").add("join is round").add("]");
    f.add("path {edges_a} {gc_black}", "prog_a");
    f.add("edges", "edges_a").add("[").add("m 1000 0").add("l 1500 6000 1500 -6000", "edges_a_l").add("]");
    f.add("path {edges_b} {gc_black}", "prog_b");
    f.add("edges", "edges_b").add("[").add("m 500 0 c", "edges_b_m").add("l 5000 0 0 3000", "edges_b_l");
    f.add("c 0 2000 -5000 2000 -5000 0").add("]");
    f.add("transform {prog_a} 1000 500 0.5 0.5", "prog_c");
    f.add("composite over {prog_a} {prog_b}", "prog_d");
    f.add("choice 2 {prog_a} {prog_b}", "prog_e");
    f.add("path {edges_a} {gc_stroke}", "prog_f");
    return f;
}
