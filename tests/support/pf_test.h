// Shared test fixtures: a library pool, a temporary machine directory and the message file.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

// Creates the library pool if there is none (once per test program) and leaves no error pending.
void pf_test_pool_setup(void);

// For a test that destroys and remakes the library pool: the program's pool is set aside for the
// test's lifetime and a fresh one takes its place, so what the library keeps in the program's
// pool (names it cached, file chains) stays valid for the tests that run after it.  At the end
// the pool the test leaves is destroyed and the program's pool is back, its status line with it.
class pf_parked_pool {
public:
    pf_parked_pool();
    ~pf_parked_pool();
    pf_parked_pool(const pf_parked_pool &) = delete;
    pf_parked_pool &operator=(const pf_parked_pool &) = delete;

private:
    struct pool *saved_;
};

// A temporary machine directory with the folders of a machine and the shipped message file in
// its system folder; it becomes the machine for the lifetime of the object and is removed after.
// When it goes, the newest machine still alive becomes the machine again (a test's own machine
// ending puts the program's shared one back).
class pf_temp_machine {
public:
    pf_temp_machine();
    ~pf_temp_machine();
    pf_temp_machine(const pf_temp_machine &) = delete;
    pf_temp_machine &operator=(const pf_temp_machine &) = delete;
    const std::string &dir() const { return dir_; }
    // Host path of a Windows path on this machine ("C:\\WINDOWS\\WIN.INI").
    std::string host(const char *winpath) const;
    // Writes a file (Windows or host path); returns its host path.
    std::string write(const char *winpath, const std::string &bytes) const;

private:
    std::string dir_;
};

// A test program's environment that runs the whole program on one temporary machine.
struct pf_machine_env : ::testing::Environment {
    pf_temp_machine *m = nullptr;
    void SetUp() override { m = new pf_temp_machine(); }
    void TearDown() override
    {
        delete m;
        m = nullptr;
    }
};

// Base fixture for library tests: pool ready, error state clear before and after each test.
class pf_lib_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Path of a file in the source tree ("data/plenfold.msg").
std::string pf_source_path(const char *rel);

// The whole content of a host file ("" when it cannot be read).
std::string pf_read_file(const std::string &path);

// Polls `done` every few milliseconds until it holds (true) or `seconds` have passed (false).  The
// limit is generous: it only turns a hang into a failure.
bool pf_until(const std::function<bool()> &done, int seconds = 120);

// Whether the host kernel makes pages resident in one call (MADV_POPULATE_WRITE, Linux 5.14 on);
// without it pages fault in as they are first used.
bool pf_host_populates(void);

// Under ThreadSanitizer every first access to a page also faults in its shadow, so counts of a
// thread's page faults say nothing there: PF_SHADOW_FAULTS is defined then.
#if defined(__SANITIZE_THREAD__)
#define PF_SHADOW_FAULTS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PF_SHADOW_FAULTS 1
#endif
#endif
