// Fixture for the driver's sheets and entry points: the default model installed as printer
// "Copier", the user-interface module attached, and a way to play the user while a sheet runs.
#pragma once
#include <functional>
#include <string>

#include "pfzlv/sheets/pui_entry.h"
#include "tests/pfzlv/prd_fixture.h"

class sheet_test : public prd_test {
protected:
    HANDLE printer = nullptr;
    std::u16string name = wide("Copier");

    // The data file's readable source (tests override it).
    virtual std::string source() { return default_source(); }

    void SetUp() override
    {
        prd_test::SetUp();
        DllInitialize(nullptr, DLL_PROCESS_ATTACH, nullptr);
        install(build(source()));
        printer = open_printer();
        ASSERT_NE(printer, nullptr);
    }
    void TearDown() override
    {
        psui_set_runner(nullptr, nullptr);
        psui_set_missing(0);
        w32_dialog_set_runner(nullptr, nullptr);
        if (printer)
            ClosePrinter(printer);
        DllInitialize(nullptr, DLL_PROCESS_DETACH, nullptr);
        prd_test::TearDown();
    }

    // Plays the user of the next sheet.
    static std::function<void(psui_sheet *)> &user()
    {
        static std::function<void(psui_sheet *)> f;
        return f;
    }
    static void play(psui_sheet *s, void *) { user()(s); }
    void on_sheet(std::function<void(psui_sheet *)> f)
    {
        user() = std::move(f);
        psui_set_runner(play, nullptr);
    }

    // The document sheet shown for a device mode; the answer of the entry point, the output in out.
    LONG document_sheet(prd_devmode *out, const prd_devmode *in = nullptr)
    {
        DWORD mode = DM_PROMPT | DM_OUT_BUFFER | (in ? DM_IN_BUFFER : 0);
        return DrvDocumentProperties(nullptr, printer, (LPWSTR)name.c_str(), &out->pub,
                                     in ? (DEVMODEW *)&in->pub : nullptr, mode);
    }
    // The device mode of defaults, with its settings text, as the entry point gives it.
    prd_devmode defaults()
    {
        prd_devmode dm = {};
        EXPECT_EQ(DrvDocumentProperties(nullptr, printer, (LPWSTR)name.c_str(), &dm.pub, nullptr, DM_OUT_BUFFER), IDOK);
        return dm;
    }

    static pui_context *context_of(psui_sheet *s) { return (pui_context *)psui_description(s)->UserData; }
    // The list position of a choice's shown name (UTF-8) in a list item (-1 when there is none).
    int position(psui_sheet *s, int id, const char *choice)
    {
        OPTITEM *it = psui_item(s, id);
        for (int k = 0; it && k < it->pOptType->Count; k++) {
            LPCWSTR d = it->pOptType->pOptParam[k].pData;
            const char *t = IS_INTRESOURCE(d) ? w32_string_utf8(module, (UINT)(ULONG_PTR)d, 0) : nullptr;
            std::string shown = t ? t : IS_INTRESOURCE(d) ? "" : w32_wide_to_utf8(d);
            if (shown == choice)
                return k;
        }
        return -1;
    }
    std::string chosen(psui_sheet *s, int id)
    {
        OPTITEM *it = psui_item(s, id);
        LPCWSTR d = it->pOptType->pOptParam[it->Sel].pData;
        if (IS_INTRESOURCE(d)) {
            const char *t = w32_string_utf8(module, (UINT)(ULONG_PTR)d, 0);
            return t ? t : "";
        }
        return w32_wide_to_utf8(d);
    }
    static std::string control_text(HWND dlg, int id)
    {
        char buf[256] = "";
        GetDlgItemTextA(dlg, id, buf, sizeof buf);
        return buf;
    }
    // The resource id of the bitmap a picture control shows (0: none), and the colour of its top
    // left pixel (0xRRGGBB; -1 without a bitmap).
    static UINT control_picture(HWND dlg, int id, long *corner = nullptr)
    {
        auto bm = (HGDIOBJ)SendDlgItemMessageA(dlg, id, STM_GETIMAGE, IMAGE_BITMAP, 0);
        int w = 0, h = 0;
        const BYTE *px = bm ? gdi_image_pixels(bm, &w, &h) : nullptr;
        if (corner)
            *corner = px ? (long)px[0] << 16 | px[1] << 8 | px[2] : -1;
        return bm ? gdi_image_resource(bm, nullptr) : 0;
    }
    // UTF-8 text in the machine's code page, as the pages' controls give it to the A calls.
    static std::string ansi(const char *utf8)
    {
        WCHAR w[256];
        char out[512];
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, 256);
        WideCharToMultiByte(CP_ACP, 0, w, -1, out, sizeof out, nullptr, nullptr);
        return out;
    }
    // Back to the English machine of the fixture after a test of the languages.
    static void english_again()
    {
        w32_set_machine_language(0);
        w32_set_acp(0);
        w32_set_user_language(W32_LANG_EN);
    }
    static std::string text_of(const prd_devmode &dm) { return std::string(dm.priv.dev_param_text); }
};
