#include "tests/support/pf_test.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "platform/win32/w32_machine.h"

namespace fs = std::filesystem;

void pf_test_pool_setup(void)
{
    // The library pool as start-up makes it: real chunks from the low arena, or malloc blocks
    // in PF_POOL_MALLOC builds.
    if (!rip.pool) {
        ASSERT_EQ(msqm_init(&w32_chunk_hooks), 0);
    }
    ASSERT_NE(rip.pool, nullptr);
    err_clear();
}

// A pool made as start-up makes it, without the status provider (the program's stays
// registered and reads whichever pool is in place).
static pool *fresh_pool(void)
{
#ifdef PF_POOL_MALLOC
    return pool_create_malloc("UFMM");
#else
    return pool_create("UFMM", &w32_chunk_hooks);
#endif
}

pf_parked_pool::pf_parked_pool() : saved_(rip.pool)
{
    err_clear();
    rip.pool = fresh_pool();
    EXPECT_NE(rip.pool, nullptr);
}

pf_parked_pool::~pf_parked_pool()
{
    // A test that left no pool also took its status line: a throwaway pool brings it back.
    if (!rip.pool) {
        EXPECT_EQ(msqm_init(&w32_chunk_hooks), 0);
    }
    err_clear();
    pool_destroy(rip.pool);
    rip.pool = saved_;
}

std::string pf_source_path(const char *rel) { return std::string(PF_SOURCE_DIR) + "/" + rel; }

std::string pf_read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The machines alive, oldest first; the last is the machine in use.
static std::vector<const pf_temp_machine *> &live_machines(void)
{
    static std::vector<const pf_temp_machine *> live;
    return live;
}

pf_temp_machine::pf_temp_machine()
{
    std::string tmpl = (fs::temp_directory_path() / "pfmachine-XXXXXX").string();
    char *d = mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    dir_ = tmpl;
    EXPECT_EQ(w32_machine_create(dir_.c_str()), 1);
    fs::copy_file(pf_source_path("data/plenfold.msg"), dir_ + "/drive_c/WINDOWS/SYSTEM32/plenfold.msg",
                  fs::copy_options::overwrite_existing);
    w32_machine_set(dir_.c_str());
    live_machines().push_back(this);
}

pf_temp_machine::~pf_temp_machine()
{
    auto &live = live_machines();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    w32_machine_set(live.empty() ? nullptr : live.back()->dir_.c_str());
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string pf_temp_machine::host(const char *winpath) const
{
    char buf[4096];
    EXPECT_EQ(w32_path_to_host(winpath, buf, sizeof buf), 1);
    return buf;
}

std::string pf_temp_machine::write(const char *winpath, const std::string &bytes) const
{
    std::string h = host(winpath);
    fs::create_directories(fs::path(h).parent_path());
    std::ofstream f(h, std::ios::binary);
    f << bytes;
    return h;
}

void pf_lib_test::SetUp() { pf_test_pool_setup(); }
void pf_lib_test::TearDown() { err_clear(); }

bool pf_until(const std::function<bool()> &done, int seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool pf_host_populates(void)
{
    void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool ok = m != MAP_FAILED && madvise(m, 4096, MADV_POPULATE_WRITE) == 0;
    if (m != MAP_FAILED)
        munmap(m, 4096);
    return ok;
}
