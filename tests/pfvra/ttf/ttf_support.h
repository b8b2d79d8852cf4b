// Shared fixture of the TrueType driver tests: fonts opened straight through the driver from
// files (real fonts of the system, or fonts built by the fixture script), and FreeType's reading
// of the same files as the independent answer.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <string>
#include <vector>

#include "pfvra/ttf/ttf_private.h"
#include "tests/support/pf_fs_test.h"

// A font file's bytes, or "" when it cannot be read.
std::string ttf_file_bytes(const std::string &path);

// A font opened by the driver from bytes held in memory; closes itself.
class ttf_opened {
public:
    ttf_opened() = default;
    ~ttf_opened() { close(); }
    ttf_opened(const ttf_opened &) = delete;
    ttf_opened &operator=(const ttf_opened &) = delete;
    // Opens under `name` (the driver's error argument); answers the driver's 0, 1 or 2.
    int open(std::string bytes, const std::string &name = "test.ttf");
    void close();
    ttf_font *font() const { return font_; }
    fh_font *head() const { return font_ ? &font_->head : nullptr; }

private:
    std::string bytes_;
    stream *file_ = nullptr;
    ttf_font *font_ = nullptr;
};

// FreeType over one file for the whole test program.
FT_Library ttf_freetype(void);

// Compares the points the driver loads for a glyph, unhinted, with FreeType's unhinted reading;
// "" when they are the same, else the first difference.  With ppem 0 in font units, exactly;
// else at that many pixels per em, within FreeType's rounding to 1/64 pixel at each step.
std::string ttf_compare_points(ttf_font *f, FT_Face face, int glyph, int ppem = 0);

// The fixture fonts built by ttf_fixtures.py (once for all test processes of a build), and the
// character maps it expects: "map FILE CODE GLYPH" lines.  "" when no python with fontTools is
// there.  ttf_oracle_dump gives what ttf_oracle.py dumps of real fonts, kept the same way.
const std::string &ttf_fixture_dir(void);
const std::string &ttf_fixture_expectations(void);
std::string ttf_oracle_dump(const std::vector<std::string> &fonts);

// Table editing of a font file's bytes: a table's offset and length (0, 0 when absent), and
// numbers written most significant byte first.
struct ttf_table_at {
    size_t offset, length;
};
ttf_table_at ttf_find_table(const std::string &font, const char *tag);
void ttf_put16(std::string &s, size_t at, unsigned v);
void ttf_put32(std::string &s, size_t at, unsigned v);
unsigned ttf_get16(const std::string &s, size_t at);
unsigned ttf_get32(const std::string &s, size_t at);
// Where glyph g's data starts and its length, from "head" and "loca".
ttf_table_at ttf_glyph_at(const std::string &font, int g);

// A python with fontTools, or "" when there is none.
std::string ttf_python(void);
// Runs a fontTools script of this folder with arguments; its standard output, or "" on failure.
std::string ttf_run_script(const std::string &script, const std::vector<std::string> &args);
