// Message texts of error codes: the message-file scanner and the formatter behind err_format.
//
// A message file is read as bytes; each line is empty, a comment ("#..."), or
//   CODE <blanks> LANG-COUNTRY <blank> TEXT
// The best line for a code wins: module default (code % 100000 == 0) scores 3, group default
// (same thousand, code % 1000 == 0) 6, the exact code 9; a line in the wanted language adds 2 and
// in the wanted country 2 more; a line in "en" that is not the wanted language loses 3, or 6 for
// "en-US", and a line in any other language loses 7, so that a language the file lacks gets the
// English texts, not those of whichever language comes first.  The first line that scores 13 ends
// the search; ties keep the earlier line.
#pragma once
#include "pfvra/base/pf_types.h"

struct stream;

#define ERR_TEXT_MAX 255       // raw message text, without the terminator
#define ERR_FORMATTED_MAX 511  // formatted text, without the terminator

// Scans one message file for the best text of code; writes it (at most 255 characters) to buf
// (256 bytes) and returns its length, or "" and 0 when no line matches.
int err_scan_messages(stream *s, int code, const char *lang, const char *country, char *buf);

// A message file held in memory with its records indexed by code: a lookup reads only the records
// that can apply and answers as err_scan_messages does on the same bytes.  err_msg_hold copies
// the text (null when memory runs out); the lookup keeps the file in use this way.
struct err_msg_file;
err_msg_file *err_msg_hold(const u8 *text, u32 size);
void err_msg_release(err_msg_file *f);
int err_msg_lookup_held(const err_msg_file *f, int code, const char *lang, const char *country, char *buf);

// Fills the conversions of text with args (null slots print "(null)"), or forms the fallback
// text when text is empty.  out holds ERR_FORMATTED_MAX + 1 bytes; returns the length.
int err_fill_text(const char *text, int code, int arg_count, char *const *args, char *out);

// The message language and country in use ("en" and "US" while none are set).
const char *err_lang(void);
const char *err_country(void);
int err_set_lang(const char *lang, const char *country);
