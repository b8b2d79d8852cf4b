// The spooler stand-in: printers and their driver files, printer data, forms and rights.
#include <cstring>
#include <string>
#include <vector>

#include "platform/spooler/spooler.h"
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

namespace {

// Gives each test a machine with one driver and one printer. The helpers wrap the spooler's
// wide-character calls: open() turns a failure into a null handle and leaves the last error for
// the test to read, and forms() does the usual pair of calls, size first and data second.
class Spooler : public ::testing::Test {
protected:
    pf_temp_machine machine;

    void SetUp() override
    {
        ASSERT_EQ(spl_install_driver("Copier Driver", "PLENFOL2.DLL", "PFZLV2.DLL", "model.rdx", "C:\\HELP\\X.HLP"), 1);
        ASSERT_EQ(spl_install_printer("Copier", "Copier Driver", "PFA0:"), 1);
    }
    // The admin setting is not tied to a printer or handle, so it is put back here even when a
    // test stops early after switching it off.
    void TearDown() override { w32_set_user_admin(1); }

    static HANDLE open(const char16_t *name, DWORD access = 0)
    {
        HANDLE h = nullptr;
        PRINTER_DEFAULTSW d = {nullptr, nullptr, access};
        return OpenPrinterW((LPWSTR)name, &h, &d) ? h : nullptr;
    }
    // Keeps the low byte of each character, so it suits ASCII text only. A null pointer gives an
    // empty string.
    static std::string narrow(LPCWSTR w)
    {
        std::string s;
        for (; w && *w; w++)
            s += (char)*w;
        return s;
    }
    // The returned records are copies, but their pName pointers still lead to the caller's buf.
    // That buffer must outlive them, and another call with the same buf makes the names of an
    // earlier list invalid.
    static std::vector<FORM_INFO_1W> forms(HANDLE h, std::vector<uint8_t> &buf)
    {
        DWORD need = 0, n = 0;
        EXPECT_FALSE(EnumFormsW(h, 1, nullptr, 0, &need, &n));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        buf.assign(need, 0);
        EXPECT_TRUE(EnumFormsW(h, 1, buf.data(), need, &need, &n));
        auto *f = (FORM_INFO_1W *)(void *)buf.data();
        return std::vector<FORM_INFO_1W>(f, f + n);
    }
};

TEST_F(Spooler, PrintersOpenByNameAndTellTheirDriverFiles)
{
    EXPECT_EQ(open(u"Nobody"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
    HANDLE h = open(u"copier");  // names without regard to case
    ASSERT_NE(h, nullptr);
    DWORD need = 0;
    EXPECT_FALSE(GetPrinterDriverW(h, nullptr, 2, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<uint8_t> buf(need);
    ASSERT_TRUE(GetPrinterDriverW(h, nullptr, 2, buf.data(), need, &need));
    auto *info = (DRIVER_INFO_2W *)(void *)buf.data();
    EXPECT_EQ(info->cVersion, 2u);
    EXPECT_EQ(narrow(info->pName), "Copier Driver");
    // Installed as the bare name "model.rdx", the file comes back with the driver folder in front.
    EXPECT_EQ(narrow(info->pDataFile), std::string(SPL_DRIVER_DIR) + "\\model.rdx");
    EXPECT_EQ(narrow(info->pConfigFile), std::string(SPL_DRIVER_DIR) + "\\PFZLV2.DLL");
    EXPECT_FALSE(GetPrinterDriverW(h, nullptr, 4, buf.data(), need, &need));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

    // Level 3 adds the help file and the dependent files, bare names in the driver folder.
    const char *deps[] = {"PFVRA11.DLL", "D:\\FONTS\\PF.PFB"};
    ASSERT_EQ(spl_install_driver_dependents("Copier Driver", deps, 2), 1);
    // The buffer was sized for level 2 and is too small for level 3; the failed call updates need
    // for the next try.
    ASSERT_FALSE(GetPrinterDriverW(h, nullptr, 3, buf.data(), need, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Filled with a non-zero byte so that the null pointers and terminators checked below must
    // have been written by the call.
    buf.assign(need, 0xEE);
    ASSERT_TRUE(GetPrinterDriverW(h, nullptr, 3, buf.data(), need, &need));
    auto *i3 = (DRIVER_INFO_3W *)(void *)buf.data();
    EXPECT_EQ(narrow(i3->pDataFile), std::string(SPL_DRIVER_DIR) + "\\model.rdx");
    EXPECT_EQ(narrow(i3->pHelpFile), "C:\\HELP\\X.HLP");
    ASSERT_NE(i3->pDependentFiles, nullptr);
    EXPECT_EQ(narrow(i3->pDependentFiles), std::string(SPL_DRIVER_DIR) + "\\PFVRA11.DLL");
    // The dependent files are strings laid end to end, each with its own terminator, and one more
    // null ends the list. Stepping over the length plus 1 reaches the next string.
    LPCWSTR second = i3->pDependentFiles + std::char_traits<char16_t>::length((const char16_t *)i3->pDependentFiles) + 1;
    EXPECT_EQ(narrow(second), "D:\\FONTS\\PF.PFB");
    EXPECT_EQ(second[std::char_traits<char16_t>::length((const char16_t *)second) + 1], 0);
    // The second path has 15 characters; its terminator and the null that ends the list make 17.
    EXPECT_EQ((uint8_t *)(second + 17), buf.data() + need);  // the list ends the buffer
    EXPECT_EQ(i3->pMonitorName, nullptr);
    // A null list with count 0 removes the dependent files, and level 3 then gives a null pointer
    // instead of an empty list.
    ASSERT_EQ(spl_install_driver_dependents("Copier Driver", nullptr, 0), 1);
    ASSERT_TRUE(GetPrinterDriverW(h, nullptr, 3, buf.data(), (DWORD)buf.size(), &need));
    EXPECT_EQ(((DRIVER_INFO_3W *)(void *)buf.data())->pDependentFiles, nullptr);
    EXPECT_EQ(spl_install_driver_dependents("No Driver", deps, 1), 0);
    EXPECT_TRUE(ClosePrinter(h));
    EXPECT_FALSE(ClosePrinter(h));
    EXPECT_EQ(spl_remove_printer("Copier"), 1);
    EXPECT_EQ(open(u"Copier"), nullptr);
}

TEST_F(Spooler, PrinterDataKeepsTypesAndBytesAndNeedsTheRight)
{
    // Both handles are opened while the user is an administrator and differ only in the access
    // asked for. The refused write below therefore comes from the handle's access, while reading
    // works through either.
    HANDLE admin = open(u"Copier", PRINTER_ALL_ACCESS), user = open(u"Copier");
    ASSERT_NE(admin, nullptr);
    const char16_t text[] = u"wide text";
    DWORD five = 5;
    // The size includes the terminator: 9 characters and a null make 20 bytes, and that is the
    // size asked for below.
    EXPECT_EQ(SetPrinterDataW(admin, (LPWSTR)u"Text", REG_SZ, (LPBYTE)text, sizeof text), 0u);
    EXPECT_EQ(SetPrinterDataW(admin, (LPWSTR)u"Forms?", REG_DWORD, (LPBYTE)&five, 4), 0u);
    EXPECT_EQ(SetPrinterDataW(user, (LPWSTR)u"Forms?", REG_DWORD, (LPBYTE)&five, 4), ERROR_ACCESS_DENIED);
    DWORD type = 0, need = 0;
    char16_t back[32] = {};
    EXPECT_EQ(GetPrinterDataW(user, (LPWSTR)u"Text", &type, (LPBYTE)back, 4, &need), ERROR_MORE_DATA);
    EXPECT_EQ(need, sizeof text);
    // A buffer a character short gets nothing: no byte is written past it.
    memset(back, 0x55, sizeof back);
    EXPECT_EQ(GetPrinterDataW(user, (LPWSTR)u"Text", &type, (LPBYTE)back, sizeof text - 2, &need), ERROR_MORE_DATA);
    // With 18 bytes offered, element 20 / 2 - 1 = 9 is the first one past the buffer and must keep
    // its fill pattern.
    EXPECT_EQ(back[sizeof text / 2 - 1], 0x5555);
    // Value names, like printer names, are found without regard to case: stored as "Text", read as
    // "text".
    EXPECT_EQ(GetPrinterDataW(user, (LPWSTR)u"text", &type, (LPBYTE)back, sizeof back, &need), 0u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(memcmp(back, text, sizeof text), 0);
    EXPECT_EQ(GetPrinterDataW(user, (LPWSTR)u"Missing", &type, (LPBYTE)back, sizeof back, &need), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeletePrinterDataW(admin, (LPWSTR)u"Text"), 0u);
    EXPECT_EQ(GetPrinterDataW(user, (LPWSTR)u"Text", &type, (LPBYTE)back, sizeof back, &need), ERROR_FILE_NOT_FOUND);

    w32_set_user_admin(0);
    // The same request succeeded at the start of the test; only the user's admin setting has
    // changed.
    EXPECT_EQ(open(u"Copier", PRINTER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ClosePrinter(admin);
    ClosePrinter(user);
}

TEST_F(Spooler, FormsListBuiltInsByPaperNumberThenAddedOnes)
{
    HANDLE h = open(u"Copier");
    std::vector<uint8_t> buf;
    std::vector<FORM_INFO_1W> f = forms(h, buf);
    ASSERT_EQ((int)f.size(), spl_builtin_form_count());
    // Built-in forms stand in paper number order and the numbers start at 1, so form n is at index
    // n - 1: A4 is paper 9 and sits at index 8. Sizes are in thousandths of a millimetre, so
    // 210000 is 210 mm.
    EXPECT_EQ(narrow(f[DMPAPER_A4 - 1].pName), "A4");
    EXPECT_EQ(f[DMPAPER_A4 - 1].Size.cx, 210000);
    EXPECT_EQ(narrow(f[DMPAPER_LETTER - 1].pName), "Letter");
    EXPECT_EQ(narrow(f[DMPAPER_JAPANESE_POSTCARD - 1].pName), "Japanese Postcard");
    EXPECT_EQ(f[0].Flags, FORM_BUILTIN);

    FORM_INFO_1W add = {FORM_PRINTER, (LPWSTR)u"Banner", {210000, 900000}, {1000, 2000, 209000, 898000}};
    ASSERT_TRUE(AddFormW(h, 1, (LPBYTE)&add));
    EXPECT_FALSE(AddFormW(h, 1, (LPBYTE)&add));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    FORM_INFO_1W a4 = add;
    // Differs from the built-in "A4" only in case, which is enough to clash.
    a4.pName = (LPWSTR)u"a4";
    EXPECT_FALSE(AddFormW(h, 1, (LPBYTE)&a4));
    FORM_INFO_1W bad = add;
    bad.pName = (LPWSTR)u"Flat";
    // The left edge is at 1000, so a right edge of 0 turns the printable area inside out.
    bad.ImageableArea.right = 0;
    EXPECT_FALSE(AddFormW(h, 1, (LPBYTE)&bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_SIZE);
    f = forms(h, buf);
    // Of the four attempts only "Banner" was added; the refused ones leave nothing in the list.
    ASSERT_EQ((int)f.size(), spl_builtin_form_count() + 1);
    EXPECT_EQ(narrow(f.back().pName), "Banner");
    EXPECT_EQ(f.back().Flags, FORM_PRINTER);
    EXPECT_EQ(f.back().ImageableArea.bottom, 898000);

    // Built-in forms cannot be deleted, even by an administrator.
    EXPECT_FALSE(DeleteFormW(h, (LPWSTR)u"A4"));
    w32_set_user_admin(0);
    // The handle was opened while the user was an administrator, yet the delete is refused: the
    // right is checked at the time of the call.
    EXPECT_FALSE(DeleteFormW(h, (LPWSTR)u"banner"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    w32_set_user_admin(1);
    EXPECT_TRUE(DeleteFormW(h, (LPWSTR)u"banner"));
    EXPECT_FALSE(DeleteFormW(h, (LPWSTR)u"banner"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FORM_NAME);
    EXPECT_EQ((int)forms(h, buf).size(), spl_builtin_form_count());
    ClosePrinter(h);
}

} // namespace
