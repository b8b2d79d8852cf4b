// Fixture for the printer graphics driver: a temporary machine with the printer "Copier" on the
// default model's data file, its spool bytes caught in memory, and helpers that play call scripts
// or hold one PDEV with its surface for tests that look inside.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ddi/ddi_replay.h"
#include "plenfol/pdrv.h"
#include "tests/pfzlv/prd_fixture.h"

// How often a text occurs in another.
inline size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// Compares a whole spool file with tests/plenfol/golden/NAME (PLENFOLD_UPDATE_GOLDEN=1 writes it).
inline void expect_golden(const char *name, const std::string &got)
{
    std::string path = pf_source_path((std::string("tests/plenfol/golden/") + name).c_str());
    const char *update = getenv("PLENFOLD_UPDATE_GOLDEN");
    if (update && *update == '1') {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << name;
}

class drv_test : public prd_test {
protected:
    void SetUp() override
    {
        prd_test::SetUp();
        install(build(default_source()));
        spl_sink_set("Copier", nullptr);
        spl_sink_clear("Copier");
    }
    void TearDown() override
    {
        close();
        pdrv_fail_at(0);
        ddi_fail_at(0);
        spl_sink_clear("Copier");
        EXPECT_EQ(ddi_live_objects(), 0);
        prd_test::TearDown();
    }

    static std::string spool()
    {
        size_t n = spl_sink_read("Copier", nullptr, 0);
        std::string s(n, '\0');
        spl_sink_read("Copier", s.data(), n);
        return s;
    }
    // Plays a call script; false with the line and reason in why.
    static bool play(const std::string &script, std::string *why = nullptr)
    {
        int line = 0;
        char buf[200] = "";
        ddi_script *s = ddi_script_parse(script.data(), script.size(), &line, buf, sizeof buf);
        bool ok = s && ddi_script_run(s, DrvEnableDriver, &line, buf, sizeof buf);
        ddi_script_free(s);
        if (!ok && why)
            *why = "line " + std::to_string(line) + ": " + buf;
        return ok;
    }
    static std::string played(const std::string &script)
    {
        std::string why;
        EXPECT_TRUE(play(script, &why)) << why;
        return spool();
    }

    // The device mode an application gets from the driver's user interface, to change and pass.
    prd_devmode app_devmode()
    {
        prd_devmode dm = {};
        prd_data_file *f = load_default();
        prd_device_settings rec = {};
        if (f) {
            prd_default_settings_record(f, &rec);
            EXPECT_EQ(prd_set_default_devmode(module, &dm, W(u"Copier"), f, &rec, 0), 1);
        }
        prd_free_data_file(f);
        return dm;
    }

    // One PDEV held by the test: opened with the device mode given (null: the defaults).
    HANDLE printer = nullptr;
    HDEV dev = nullptr;
    pdrv_job *job = nullptr;
    SURFOBJ *so = nullptr;
    GDIINFO gdi = {};
    DEVINFO devinfo = {};

    bool open(DEVMODEW *dm = nullptr)
    {
        printer = open_printer("Copier", PRINTER_ACCESS_USE);
        dev = ddi_device_new(printer);
        job = (pdrv_job *)DrvEnablePDEV(dm, nullptr, 0, nullptr, sizeof gdi, (ULONG *)(void *)&gdi, sizeof devinfo,
                                        &devinfo, dev, (LPWSTR)u"Copier", printer);
        if (!job)
            return false;
        ddi_device_set_pdev(dev, job);
        DrvCompletePDEV(job, dev);
        HSURF s = DrvEnableSurface(job);
        so = s ? EngLockSurface(s) : nullptr;
        return so != nullptr;
    }
    void close()
    {
        if (job) {
            DrvDisableSurface(job);
            DrvDisablePDEV(job);
        }
        job = nullptr;
        so = nullptr;
        if (dev)
            ddi_device_free(dev);
        dev = nullptr;
        if (printer)
            ClosePrinter(printer);
        printer = nullptr;
    }
    bool start_doc()
    {
        DOC_INFO_1W info = {(LPWSTR)u"Doc", nullptr, nullptr};
        return StartDocPrinterW(printer, 1, (LPBYTE)&info) != 0 && DrvStartDoc(so, (LPWSTR)u"Doc", 1);
    }
    bool end_doc(FLONG flags = 0)
    {
        BOOL r = DrvEndDoc(so, flags);
        EndDocPrinter(printer);
        return r != 0;
    }
    // What a drawing call would leave: a statement on the current page, the page marked.
    bool draw(const char *statement)
    {
        if (job->abort || pdrv_emits(job, statement) < 0)
            return false;
        pdrv_page *p = pdrv_current_page(job);
        if (p)
            p->flags |= PDRV_PAGE_MARKED;
        return p != nullptr;
    }
};
