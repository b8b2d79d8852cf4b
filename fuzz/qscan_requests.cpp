// The scanner data source as an application drives it, any bytes: first the stored scan
// settings (each of the twelve registry values present or not, of the right type or not, any
// number), then a run of requests (identity, user interface with and without the dialog, status,
// pending transfers, transfer set-up, file set-up, transfer group, image information and layout,
// palette, grey and colour responses, colour description, and memory, native and file transfers
// with the application's own buffers), each with its message and record from the input.  The
// source answers every request with a return code and, on a failure, a condition code; its
// state stays one of its five, it never writes outside a buffer it was handed, and closing it
// leaves nothing behind.  The image library is a stand-in here that paints the memory image it
// is given, so transfers run through the source's own strips and files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/w32_fuzz_machine.h"
#include "include/pfvra11/pf_render.h"
#include "platform/win32/w32_message.h"
#include "platform/win32/w32_registry.h"
#include "platform/win32/w32_resource.h"
#include "qscan/qs_job.h"
#include "qscan/qs_lib.h"
#include "qscan/qscan.h"

namespace {

const uint8_t *in;
size_t left;

uint32_t take(int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++, left ? (in++, left--) : 0)
        v = v << 8 | (left ? *in : 0);
    return v;
}

void take_bytes(void *out, size_t n)
{
    size_t k = n < left ? n : left;
    memcpy(out, in, k);
    memset((uint8_t *)out + k, 0, n - k);
    in += k, left -= k;
}

// ---- The library stand-in: every call succeeds; a memory image is painted row by row. ----
memory_image_desc desc;
std::string device;
gob *const a_gob = (gob *)0x5001;

int l_ok0() { return 1; }
int l_init(int) { return 1; }
const char *l_error() { return "no error"; }
int l_zero() { return 0; }
int l_callback(qs_progress_fn) { return 1; }
int l_dev_param(const char *, const char *, double) { return 1; }
int l_name(const char *) { return 1; }
int l_hardware(int, int, int) { return 1; }
int l_device(const char *name, void *arg, double, double, double, double)
{
    device = name ? name : "";
    if (device == "memory_image" && arg)
        desc = *(memory_image_desc *)arg;
    return 1;
}
int l_render(gob *)
{
    if (device != "memory_image" || !desc.data)
        return 1;
    // Every row the source described is written whole: a row or a size it got wrong shows here.
    size_t row = (size_t)(desc.width * desc.channels * desc.bits + 7) / 8;
    for (int r = 0; r < desc.height; r++)
        memset((uint8_t *)desc.data + (size_t)r * (size_t)desc.row_bytes, 0x5A + r, row);
    return 1;
}
gob *l_over(gob *, gob *) { return a_gob; }
gob *l_page_fill() { return a_gob; }
int l_flat(double, double, double) { return 1; }
int l_style(int, int, int, int) { return 1; }
int l_matrix(double, double, double, double, double, double) { return 1; }
int l_translate(double, double) { return 1; }
int l_rotate(double) { return 1; }
cmap *l_load_cmap(const char *) { return (cmap *)0x6001; }
void l_dec_ref_cmap(cmap *) {}
gob *l_scan_cmap(const char *, cmap *) { return a_gob; }
gob *l_matrix_cmap(gob *, const double *, int) { return a_gob; }
gob *l_convolve(gob *, int, const double *, int, double, double, int, int) { return a_gob; }
gob *l_unsharp(gob *, int, double, double, double, double, int, int) { return a_gob; }
int l_properties(const char *, char ***list)
{
    char **l = (char **)calloc(3, sizeof(char *));
    l[0] = strdup("document_feeder");
    l[1] = strdup("empty");
    *list = l;
    return 1;
}
int l_free_properties(char **list)
{
    for (char **p = list; *p; p++)
        free(*p);
    free(list);
    return 1;
}
const char *l_status(int) { return ""; }

const qs_library stand_in = {
    l_init,        l_ok0,       l_error,       l_zero,         l_zero,         l_ok0,
    l_callback,    l_dev_param, l_name,        l_hardware,     l_device,       l_ok0,
    l_render,      l_over,      l_page_fill,   l_flat,         l_name,         l_style,
    l_matrix,      l_translate, l_rotate,      l_load_cmap,    l_dec_ref_cmap, l_scan_cmap,
    l_matrix_cmap, l_convolve,  l_unsharp,     l_properties,   l_free_properties,
    l_status,      l_ok0,
};

const char *const settings_key = "Software\\Tarbel\\Brevander\\2.2\\Scanner";
const char *const value_names[12] = {"UnitsOfMeasure", "PaperIndex", "UnsharpMask", "Descreen",
                                     "FeederRotation", "DuplexFeed", "Threshold", "PureWhite",
                                     "PixelType", "Resolution", "SupportedSizes", "FeederEnabled"};

// The machine's hive as it was made, without the settings key, and its file.
std::string machine_hive, hive_file;

// Puts a hive file in place at once (a new file renamed over the old), as the registry itself does.
void write_hive(const std::string &text)
{
    std::string tmp = hive_file + ".fuzz";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f || (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) || fclose(f) != 0 ||
        rename(tmp.c_str(), hive_file.c_str()) != 0)
        abort();
}

// The stored settings from the input: a flag byte a value (present, its type, its width), then
// the value.  They are written into the machine's hive file in one piece, as the registry keeps
// them ("V <key> <name> <type> <hex>" after the key's "K" line): storing each through the
// registry calls saved the whole hive a dozen times per input.  The registry reads them exactly
// as it reads values set through its calls (a string gets its zero, a DWORD of two bytes is not
// taken), and the source reads them through the registry as before.
void store_settings()
{
    std::string text = machine_hive;
    uint32_t present = take(2);
    if (present) {
        text += std::string("K\t") + settings_key + "\n";
        for (int i = 0; i < 12; i++) {
            if (!(present >> i & 1))
                continue;
            uint8_t f = (uint8_t)take(1);
            uint32_t v = f & 1 ? take(4) : take(2);
            DWORD type = f & 2 ? REG_BINARY : f & 4 ? REG_SZ : REG_DWORD;
            size_t n = f & 8 ? 2 : sizeof v;
            char hex[9];
            for (size_t b = 0; b < n; b++)
                snprintf(hex + 2 * b, 3, "%02X", (unsigned)(v >> (8 * b) & 0xFF));
            text += std::string("V\t") + settings_key + "\t" + value_names[i] + "\t" + std::to_string(type) + "\t" +
                    std::string(hex, 2 * n) + "\n";
        }
    }
    write_hive(text);
}

const TW_UINT16 control_dats[] = {DAT_IDENTITY,      DAT_USERINTERFACE, DAT_STATUS,   DAT_PENDINGXFERS,
                                  DAT_SETUPMEMXFER,  DAT_SETUPFILEXFER, DAT_XFERGROUP, DAT_EVENT,
                                  DAT_PARENT,        DAT_NULL};
const TW_UINT16 image_dats[] = {DAT_IMAGEINFO,   DAT_IMAGELAYOUT,  DAT_IMAGEMEMXFER, DAT_IMAGENATIVEXFER,
                                DAT_IMAGEFILEXFER, DAT_PALETTE8,   DAT_GRAYRESPONSE, DAT_RGBRESPONSE,
                                DAT_CIECOLOR,    DAT_JPEGCOMPRESSION};
const TW_UINT16 messages[] = {MSG_GET,    MSG_GETCURRENT, MSG_GETDEFAULT, MSG_SET,       MSG_RESET,
                              MSG_OPENDS, MSG_CLOSEDS,    MSG_ENABLEDS,   MSG_DISABLEDS, MSG_ENDXFER,
                              MSG_NULL,   MSG_GETFIRST,   MSG_QUERYSUPPORT, MSG_PROCESSEVENT};

TW_IDENTITY app, src;

TW_UINT16 call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void *data)
{
    TW_UINT16 rc = DS_Entry(&app, dg, dat, msg, data);
    if (qs_state() < 3 || qs_state() > 7)
        abort();
    if (rc == TWRC_FAILURE) {
        TW_STATUS s{0xFFFF, 0};
        if (DS_Entry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &s) != TWRC_SUCCESS || s.ConditionCode == TWCC_SUCCESS ||
            s.ConditionCode > 0x7FFF)
            abort();
    }
    return rc;
}

// One request from the input, its record filled from the input where the application writes it.
void request()
{
    uint8_t head = (uint8_t)take(1), m = (uint8_t)take(1);
    bool image = head & 0x80, null_record = (m & 0x80) && (m & 0x40);
    TW_UINT32 dg = image ? DG_IMAGE : DG_CONTROL;
    TW_UINT16 dat = image ? image_dats[(head & 0x7F) % 10] : control_dats[(head & 0x7F) % 10];
    TW_UINT16 msg = messages[(m & 0x3F) % (sizeof messages / sizeof messages[0])];
    if (null_record) {
        call(dg, dat, msg, nullptr);
        return;
    }
    // The source takes every triplet with this message as an event from the application's loop,
    // whatever its group and kind: its record is an event then.
    switch (msg == MSG_PROCESSEVENT ? (TW_UINT16)DAT_EVENT : dat) {
    case DAT_IMAGEMEMXFER: {
        // The application's buffer: its length, pointer or handle, and a guard that must survive.
        uint32_t length = take(3) % (1u << 20);
        bool handle = take(1) & 1;
        TW_IMAGEMEMXFER x{};
        memset(&x, 0xA5, sizeof x);
        x.Memory.Flags = TWMF_APPOWNS | (handle ? TWMF_HANDLE : TWMF_POINTER);
        x.Memory.Length = length;
        HGLOBAL h = nullptr;
        uint8_t *p = nullptr;
        if (handle) {
            h = GlobalAlloc(GMEM_MOVEABLE, length ? length : 1);
            x.Memory.TheMem = h;
        } else {
            p = (uint8_t *)malloc(length ? length : 1);
            x.Memory.TheMem = p;
        }
        TW_UINT16 rc = call(dg, dat, msg, &x);
        if ((rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) &&
            ((uint64_t)x.BytesPerRow * x.Rows != x.BytesWritten || x.BytesWritten > length))
            abort();
        if (h)
            GlobalFree(h);
        free(p);
        return;
    }
    case DAT_IMAGENATIVEXFER: {
        TW_HANDLE h = nullptr;
        if (call(dg, dat, msg, &h) == TWRC_XFERDONE && !h)
            abort();
        if (h)
            GlobalFree((HGLOBAL)h);
        return;
    }
    case DAT_SETUPFILEXFER: {
        // A name inside the machine's temporary folder, any format.
        TW_SETUPFILEXFER f{};
        char name[32];
        take_bytes(name, sizeof name - 1);
        name[sizeof name - 1] = 0;
        std::string file = "C:\\TEMP\\";
        for (const char *c = name; *c && file.size() < 20; c++)
            file += (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '.' ? *c : '_';
        strncpy(f.FileName, file.c_str(), sizeof f.FileName - 1);
        f.Format = (TW_UINT16)take(1);
        call(dg, dat, msg, &f);
        if (!memchr(f.FileName, 0, sizeof f.FileName))
            abort();
        return;
    }
    case DAT_EVENT: {
        // An application message: keys and clicks, to the dialog, one of its controls or elsewhere.
        MSG message{};
        static const UINT kinds[] = {WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_LBUTTONDOWN, WM_LBUTTONUP};
        message.message = kinds[take(1) % 5];
        message.wParam = take(1);
        message.lParam = take(2);
        uint8_t to = (uint8_t)take(1);
        HWND dialog = qs_job.dialog;
        message.hwnd = dialog && (to & 1) ? (to & 2 ? GetDlgItem(dialog, 1000 + (to >> 2)) : dialog) : nullptr;
        TW_EVENT ev{&message, 0};
        call(dg, dat, msg, &ev);
        return;
    }
    default: {
        // Every other record fits in the largest one the source knows; what the application
        // wrote comes from the input.
        union {
            TW_IDENTITY identity;
            TW_USERINTERFACE ui;
            TW_STATUS status;
            TW_PENDINGXFERS pending;
            TW_SETUPMEMXFER setup;
            TW_IMAGEINFO info;
            TW_IMAGELAYOUT layout;
            TW_PALETTE8 palette;
            TW_ELEMENT8 response[256];
            TW_CIECOLOR cie;
            TW_UINT32 group;
            uint8_t bytes[4096];
        } record;
        size_t n = dat == DAT_GRAYRESPONSE || dat == DAT_RGBRESPONSE ? 32 : 16;
        take_bytes(record.bytes, n);
        memset(record.bytes + n, 0, sizeof record.bytes - n);
        if (dat == DAT_USERINTERFACE)
            record.ui.hParent = nullptr;
        call(dg, dat, msg, &record);
        return;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        fuzz_machine();
        w32_set_user_language(W32_LANG_EN);
        qs_set_library(&stand_in);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, settings_key);
        hive_file = std::string(fuzz_machine()) + "/registry/HKLM.reg";
        if (FILE *f = fopen(hive_file.c_str(), "rb")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
                machine_hive.append(buf, n);
            fclose(f);
        }
        ready = true;
    }
    if (size > 4096)
        return 0;
    in = data, left = size;
    qs_reset_for_load();
    qs_set_library(&stand_in);
    store_settings();
    app = TW_IDENTITY{};
    app.Id = 7;
    app.ProtocolMajor = 1;
    app.ProtocolMinor = 9;
    src = TW_IDENTITY{};
    src.Id = 12;
    DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &src);
    for (int n = 0; left && n < 64; n++)
        request();
    // The application closes what it opened; the source is back where it was loaded.
    TW_USERINTERFACE ui{};
    DS_Entry(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
    DS_Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &src);
    if (qs_state() != 3 || qs_dialog_exists())
        abort();
    qs_reset_for_load();
    // The registry stand-in keeps the last hive it read: with the machine's own hive back and
    // read it keeps the same one after every input (a larger one kept would look to libFuzzer
    // like a leak, and it would run the input again under the leak checker).  What the input's
    // requests stored goes with it.
    write_hive(machine_hive);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, settings_key, 0, KEY_READ, &key) == ERROR_SUCCESS)
        abort();
    return 0;
}
