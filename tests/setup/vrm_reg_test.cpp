// The logon tuner: corrections, re-tuning after a memory or percentage change, keeping the values
// in force on Cancel, and the restart offer.
#include "tests/setup/setup_rig.h"

namespace {

const int64_t MB = 1 << 20;

class VrmReg : public setup_test {
protected:
    // A machine tuned at installation for memory_mb of memory with the given values in force.
    void installed(int mb, int64_t limit, int64_t pages, int64_t old_mb)
    {
        memory_mb(mb);
        set(MM_KEY, MM_VALUE_LOCK_LIMIT, (DWORD)limit);
        set(MM_KEY, MM_VALUE_SYSTEM_PAGES, (DWORD)pages);
        set(MM_PRODUCT_KEY, MM_VALUE_OLD_MEMORY, (DWORD)(old_mb * MB));
        set(MM_PRODUCT_KEY, MM_VALUE_OLD_LOCK_LIMIT, (DWORD)limit);
        set(MM_PRODUCT_KEY, MM_VALUE_LOCK_PERCENT, 50);
    }
    std::string caption() { return setup_string("vrm_reg", 1); }
};

TEST_F(VrmReg, MemoryUpgradeAsksThenRetunesAndOffersRestart)
{
    struct {
        int os;
        int64_t expect_limit, expect_pages;
    } cases[] = {
        {5, 64 * MB - MM_W2K_SYSTEM_PAGES, MM_W2K_SYSTEM_PAGES},
        {4, 64 * MB - 64 * MB / 4096, (64 * MB - 64 * MB / 4096) / 4096},
    };
    for (auto &c : cases) {
        w32_set_os_version(c.os);
        int64_t pages = c.os == 5 ? MM_W2K_SYSTEM_PAGES : 0x2000;
        installed(128, 32 * MB - MM_W2K_SYSTEM_PAGES, pages, 64);
        w32_msgbox_script({IDOK, IDOK});
        DWORD restarts = sa_restart_requests();
        EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
        auto shown = w32_msgbox_shown();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].text, setup_string("vrm_reg", 3));
        EXPECT_EQ(shown[0].type, MB_OKCANCEL | MB_ICONQUESTION | MB_SYSTEMMODAL | MB_SETFOREGROUND);
        EXPECT_EQ(shown[0].caption, "Brevander");
        EXPECT_EQ(shown[1].text, setup_string("vrm_reg", 4));
        EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), c.expect_limit) << c.os;
        EXPECT_EQ(get(MM_KEY, MM_VALUE_SYSTEM_PAGES), c.expect_pages) << c.os;
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_LOCK_LIMIT), c.expect_limit);
        EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_MEMORY), 128 * MB);
        EXPECT_EQ(sa_restart_requests(), restarts + 1);
        EXPECT_EQ(get("Software\\Plenfold\\Machine", "LastExitFlags"), EWX_REBOOT);
    }
}

TEST_F(VrmReg, InvalidValuesAreCorrectedWithoutAsking)
{
    installed(128, 32 * MB - MM_W2K_SYSTEM_PAGES, 0, 128);   // SystemPages 0 on Windows 2000
    w32_msgbox_script({IDCANCEL});
    EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, setup_string("vrm_reg", 5));
    EXPECT_NE(shown[0].text.find("now  been"), std::string::npos);
    EXPECT_EQ(get(MM_KEY, MM_VALUE_SYSTEM_PAGES), MM_W2K_SYSTEM_PAGES);
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 64 * MB - MM_W2K_SYSTEM_PAGES);
    EXPECT_EQ(sa_restart_requests(), 0u) << "Cancel restarts later";
}

TEST_F(VrmReg, CancelKeepsTheValuesInForceAsTheWish)
{
    installed(128, 40 * MB, MM_W2K_SYSTEM_PAGES, 64);
    w32_msgbox_script({IDCANCEL});
    EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
    ASSERT_EQ(w32_msgbox_shown().size(), 1u) << "no restart offer when nothing changed";
    EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_LOCK_PERCENT), 31);
    EXPECT_EQ(get(MM_UNINSTALL_KEY, MM_VALUE_LOCK_LIMIT), 40 * MB);
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 40 * MB);
    EXPECT_EQ(get(MM_PRODUCT_KEY, MM_VALUE_OLD_MEMORY), 128 * MB);
    // The next logon finds nothing to do: 31 % of 128 MB rounds to the 40 MB in force.
    w32_msgbox_reset();
    EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
    EXPECT_TRUE(w32_msgbox_shown().empty());
}

TEST_F(VrmReg, ChangedPercentageRetunesWithoutAsking)
{
    int64_t limit = 64 * MB - MM_W2K_SYSTEM_PAGES;
    installed(128, limit, MM_W2K_SYSTEM_PAGES, 128);
    set(MM_PRODUCT_KEY, MM_VALUE_OLD_LOCK_LIMIT, (DWORD)limit);
    set(MM_PRODUCT_KEY, MM_VALUE_LOCK_PERCENT, 75);
    w32_msgbox_script({IDCANCEL});
    EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, setup_string("vrm_reg", 4));
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), 96 * MB - MM_W2K_SYSTEM_PAGES);
}

TEST_F(VrmReg, FailuresAndUnchangedMachine)
{
    memory_mb(128);
    EXPECT_EQ(vrm_reg_main(), VRM_REG_REGISTRY_ERROR) << "never installed";
    auto shown = w32_msgbox_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "An error has occurred reading the Windows registry settings for the Brevander.");
    EXPECT_EQ(shown[0].type & MB_ICONWARNING, MB_ICONWARNING);

    int64_t limit = 64 * MB - MM_W2K_SYSTEM_PAGES;
    installed(128, limit, MM_W2K_SYSTEM_PAGES, 128);
    w32_msgbox_reset();
    EXPECT_EQ(vrm_reg_main(), VRM_REG_DONE);
    EXPECT_TRUE(w32_msgbox_shown().empty()) << "tuned values in force: nothing to do";
    EXPECT_EQ(get(MM_KEY, MM_VALUE_LOCK_LIMIT), limit);

    SetLastError(0);
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    ASSERT_EQ(RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, (const BYTE *)"6.0", 4), 0);
    RegCloseKey(k);
    EXPECT_EQ(vrm_reg_main(), VRM_REG_WRONG_SYSTEM);
    EXPECT_EQ(w32_msgbox_shown().back().text, setup_string("vrm_reg", 6));
}

}  // namespace
