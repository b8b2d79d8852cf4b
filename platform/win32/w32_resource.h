// Resources and string tables of the Win32 stand-in.
//
// Each module (a program or library, named like "pfvra11.dll") has resources: binary items found
// by type and id (the FPGA bitstreams, type "ALTERA") and strings by id in up to six languages
// (English, German, French, Spanish, Italian, Japanese).  They come from the text files in
// data/resources/, which a generator turns into a table at build time; tests may add tables of
// their own.  Strings are chosen in the user's language, English when the text is missing there.
#pragma once
#include "platform/win32/w32_types.h"

typedef struct w32_resource_tag *HRSRC;
typedef WORD LANGID;

// An integer id in a name argument, as Windows passes them.
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)(WORD)(i))
#define IS_INTRESOURCE(p) (((ULONG_PTR)(p) >> 16) == 0)

#define W32_LANG_EN 0x0409
#define W32_LANG_DE 0x0407
#define W32_LANG_FR 0x040C
#define W32_LANG_ES 0x040A
#define W32_LANG_IT 0x0410
#define W32_LANG_JA 0x0411

// One generated item.  data null means "pattern": size deterministic bytes made from seed.  An
// item may exist once per language (a picture with a variant for Japanese): FindResourceA takes
// the one of the user's language, else the one of no language, else the English one.
struct w32_res_item {
    const char *type;     // "ALTERA", or "#N" for an integer type
    uint32_t id;
    uint32_t size;
    const uint8_t *data;
    uint32_t seed;
    LANGID lang;          // 0: any language
};

// One string: UTF-8 text.
struct w32_res_string {
    uint32_t id;
    LANGID lang;
    const char *text;
};

// The texts of one language's variant of a dialog template.  A dialog's controls (ids, classes,
// sizes) are registered by its program (w32_dialog_template_add); what a user reads in it - the
// caption, the font, the size in dialog units and the controls' texts - lies here, once per
// language, as Windows keeps a dialog resource per language.  A control -1 is a label without
// an id (a static text nothing refers to); labels keep their order.
struct w32_res_dialog_text {
    int control;
    const char *text;     // UTF-8
};
struct w32_res_dialog {
    uint32_t id;
    LANGID lang;
    const char *caption;  // UTF-8
    int width, height;    // dialog units; 0 when not given
    const char *font;     // face name, or null when not given
    int point_size;
    const w32_res_dialog_text *texts;
    size_t text_count;
};

// Where a control of a dialog lies, the same in every language: its place in dialog units and
// its style bits.  A control id used more than once (-1, the labels) takes its places in order.
struct w32_res_place {
    uint32_t dialog;
    int control;
    uint32_t style;
    int x, y, w, h;
};

struct w32_res_module {
    const char *name;     // "pfvra11.dll"; matched case-insensitively, with or without ".dll"
    const w32_res_item *items;
    size_t item_count;
    const w32_res_string *strings;
    size_t string_count;
    const w32_res_dialog *dialogs;
    size_t dialog_count;
    const w32_res_place *places;
    size_t place_count;
};

// Adds a table (kept by the caller for the life of the process); later tables of the same module
// name are searched first.
void w32_resources_add(const w32_res_module *module);
// The handle of a module with resources, by name; null with ERROR_MOD_NOT_FOUND.  The handle stays
// valid for the life of the process.  "pfvra11" answers w32_library_module().
HMODULE w32_module(const char *name);
// The module's name, or null for a handle that is not one.
const char *w32_module_name(HMODULE module);
// The bytes a pattern resource holds (also used by the simulated card to check what it receives).
void w32_resource_pattern(uint32_t seed, uint8_t *out, size_t n);

// The user's language lives where Windows keeps it, in the machine's registry: HKEY_CURRENT_USER
// "Control Panel\International", value "Locale" (the locale id as eight hex digits, "00000407"),
// which a person or a test changes like any setting of the machine, and which every process of
// the machine (the monitor and its sub-process) sees.  Without it: PLENFOLD_LANG or LANG ("de",
// "de_DE.UTF-8"...), English when none of the six is named.  w32_set_user_language overrides
// both in this process only (0 removes the override).
void w32_set_user_language(LANGID lang);
// Writes the user's locale into the machine's registry (what a user does in the control panel);
// 0 deletes the value.  Answers a registry error number.
LONG w32_set_machine_language(LANGID lang);
LANGID WINAPI GetUserDefaultLangID(void);
LANGID WINAPI GetUserDefaultUILanguage(void);
// Resources are chosen by the primary language (the low ten bits): a Swiss German or a Spanish
// (modern sort, 0x0C0A) user reads the German or Spanish texts.
#define W32_PRIMARY_LANG(lang) ((LANGID)((lang) & 0x3FF))

// The module of a loaded library by name ("pfvra11.dll" is the library's own module, the handle
// GetModuleFileNameA knows); null: the running program, whose table is named after its file
// ("vrinst" for vrinst).  A name without a table fails with ERROR_MOD_NOT_FOUND.
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
// Finds an item by name (an integer id from MAKEINTRESOURCEA or "#N") and type, in the user's
// language where the item has language variants; null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC res);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC res);
// The item's bytes, read-only, valid for the life of the process.
LPVOID WINAPI LockResource(HGLOBAL data);
// Nothing to free (resources stay loaded); FALSE, as on Win32.
BOOL WINAPI FreeResource(HGLOBAL data);
// Copies string id into out (at most size - 1 characters and a zero) in the user's language or
// English, converted to the ANSI code page (GetACP: 1252, or 932 on a Japanese machine; what the
// page cannot hold becomes '?').  Returns the characters copied; 0 with
// ERROR_RESOURCE_NAME_NOT_FOUND when the module has no such string.
int WINAPI LoadStringA(HINSTANCE module, UINT id, LPSTR out, int size);
// The same in UTF-16.  size 0 stores a pointer to the read-only text in *(LPCWSTR *)out and returns
// its length, as Windows does.
int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR out, int size);
// The UTF-8 text of a string in a language (0: the user's), English when missing; null when none.
const char *w32_string_utf8(HMODULE module, UINT id, LANGID lang);
// A dialog's texts in a language (0: the user's): that language's variant, else one of no
// language, else the English one; null when the module has no texts for the dialog.
const w32_res_dialog *w32_dialog_texts(HMODULE module, UINT id, LANGID lang);
// The place of the nth control of a dialog with that id (0 the first), null when the module's
// resources do not place it.
const w32_res_place *w32_dialog_place(HMODULE module, UINT dialog, int control, int nth);
