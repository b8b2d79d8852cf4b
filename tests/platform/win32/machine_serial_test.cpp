// Machine-wide numbers (the page files the simulated copier prints, the spooler's jobs): programs
// that share the machine and take numbers at the same moment never get one number twice.
#include "tests/platform/win32/child.h"
#include "platform/win32/w32_machine.h"
#include "tests/support/pf_test.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const int TAKERS = 4, EACH = 300;

bool wait_for(const fs::path &p)
{
    for (int ms = 0; ms < 20000; ms++) {
        if (fs::exists(p))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Four processes on one machine, started together (each says it is ready, then all begin at one
// signal), each take 300 numbers of one series: 1,200 numbers, each once, none skipped.
TEST(W32MachineSerial, ProcessesTakingNumbersAtOnceNeverShareOne)
{
    pf_temp_machine machine;
    fs::path meet = fs::path(machine.dir()) / "meet";
    fs::create_directories(meet);
    PROCESS_INFORMATION pi[TAKERS];
    for (int i = 0; i < TAKERS; i++)
        pi[i] = start_child("W32MachineSerialChild", "TakeNumbers", FALSE,
                            {std::string(W32_MACHINE_ENV) + "=" + machine.dir(), "PF_SERIAL_MEET=" + meet.string(),
                             "PF_SERIAL_TAKER=" + std::to_string(i)});
    for (int i = 0; i < TAKERS; i++)
        EXPECT_TRUE(wait_for(meet / ("ready" + std::to_string(i)))) << "taker " << i;
    std::ofstream(meet / "go").put('\n');
    std::multiset<unsigned long> got;
    for (int i = 0; i < TAKERS; i++) {
        EXPECT_EQ(finish_child(pi[i]), 0u) << "taker " << i;
        std::ifstream f(meet / ("numbers" + std::to_string(i)));
        for (unsigned long n; f >> n;)
            got.insert(n);
    }
    ASSERT_EQ(got.size(), (size_t)(TAKERS * EACH));
    EXPECT_EQ(std::set<unsigned long>(got.begin(), got.end()).size(), got.size()) << "a number was handed out twice";
    EXPECT_EQ(*got.begin(), 1u);
    EXPECT_EQ(*got.rbegin(), (unsigned long)(TAKERS * EACH));
}

TEST(W32MachineSerialChild, TakeNumbers)
{
    if (!is_child_role("TakeNumbers"))
        GTEST_SKIP() << "runs as a child process only";
    fs::path meet = getenv("PF_SERIAL_MEET");
    std::string me = getenv("PF_SERIAL_TAKER");
    std::ofstream(meet / ("ready" + me)).put('\n');
    ASSERT_TRUE(wait_for(meet / "go"));
    std::ostringstream numbers;
    for (int i = 0; i < EACH; i++)
        numbers << w32_machine_serial("copier-sheets") << "\n";
    std::ofstream(meet / ("numbers" + me)) << numbers.str();
}

}  // namespace
