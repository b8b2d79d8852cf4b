// What the sub-process's reader does to a job's bytes: the render-while-printing line goes right
// after the first "#[device" line however the job is cut into chunks, the creator is counted in
// the registry, and two known library texts get the monitor's own explanation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/setupapi/sa_service.h"
#include "tests/support/pf_test.h"
#include "vrm/vrm.h"

namespace {

// Calls the reader's helpers directly on job text held in memory. The insertion tests keep one
// vrm_job_state across the chunks of a job, because pending text and a half-seen marker must
// survive from one call to the next. The creator tests use the same state type, while the counter
// test works on a registry key of its own and the last test only maps texts.
const std::string rwup = "set_dev_param(\"rwup\", 1);\r\n";

// The job cut at the given offsets, each chunk passed through the insertion with enough room.
std::string through_reader(const std::string &job, std::vector<size_t> cuts)
{
    vrm_job_state js = {};
    js.pending = rwup;
    cuts.push_back(job.size());
    std::string out;
    size_t at = 0;
    for (size_t cut : cuts) {
        // The spare rwup.size() bytes let the line be inserted in place whichever chunk completes
        // the device line. Cuts must ascend and stay within the job, since cut - at is unsigned
        // and would wrap.
        std::vector<uint8_t> buf(cut - at + rwup.size());
        memcpy(buf.data(), job.data() + at, cut - at);
        // The returned length counts the inserted line too, so it may exceed cut - at.
        size_t n = vrm_insert_pending(&js, buf.data(), cut - at, buf.size());
        out.append((const char *)buf.data(), n);
        at = cut;
    }
    return out;
}

struct insert_case {
    const char *name;
    std::string job;
    std::vector<size_t> cuts;
    std::string want;
};

TEST(VrmReader, TheRwupLineFollowsTheFirstDeviceLine)
{
    const std::string job = "#!Plenfold\n#[device tiff\nx=1;\n#]device\n#[device tiff\n";
    const std::string want = "#!Plenfold\n#[device tiff\n" + rwup + "x=1;\n#]device\n#[device tiff\n";
    // The first line feed is at offset 10 and the marker starts at 11. Cut 14 therefore leaves
    // "#[d" in the first chunk, cut 22 splits "tiff", and cuts 24 and 25 isolate the line feed
    // that ends the device line. The second device line in the job must get no insertion.
    const insert_case cases[] = {
        {"one chunk", job, {}, want},
        {"device line in the second chunk", job, {5}, want},
        {"marker split between chunks", job, {14}, want},
        {"line feed in the next chunk", job, {22}, want},
        {"line feed alone in its chunk", job, {24, 25}, want},
        {"no device line", "#[document 0 0 10 10\n", {3}, "#[document 0 0 10 10\n"},
    };
    for (const insert_case &c : cases)
        EXPECT_EQ(through_reader(c.job, c.cuts), c.want) << c.name;
}

TEST(VrmReader, NoRoomMeansNoInsertionAndNoOverflow)
{
    vrm_job_state js = {};
    js.pending = rwup;
    uint8_t buf[16] = "#[device a\nxyz";
    EXPECT_EQ(vrm_insert_pending(&js, buf, 14, sizeof buf), 14u);
    EXPECT_EQ(js.pending, rwup) << "kept for later";
}

TEST(VrmReader, CreatorsAreFoundInTheFirstChunkOnly)
{
    struct {
        const char *chunk;
        const char *creator;
    } cases[] = {
        {"#!Plenfold\r\n#[device tiff\n", "Plenfold"},
        {"#!Plenfold\n#!Created by   Report Writer 2\n", "Report Writer 2"},
        {"#!Created by\tDraw\n", "Draw"},
        {"#[device tiff\n#!Created by X\n", ""},
    };
    // The same state is used for both calls and first_chunk is set just once, so the second result
    // shows that vrm_find_creator ends the first chunk itself. A "Created by" line wins over the
    // plain first line, but not when it follows a device line.
    for (auto &c : cases) {
        vrm_job_state js = {};
        js.first_chunk = 1;
        vrm_find_creator(&js, (const uint8_t *)c.chunk, strlen(c.chunk));
        EXPECT_EQ(js.creator, c.creator) << c.chunk;
        js.creator.clear();
        vrm_find_creator(&js, (const uint8_t *)c.chunk, strlen(c.chunk));
        EXPECT_EQ(js.creator, "") << "second chunk";
    }
    std::string long_name = "#!Created by " + std::string(200, 'n') + "\n";
    vrm_job_state js = {};
    js.first_chunk = 1;
    vrm_find_creator(&js, (const uint8_t *)long_name.data(), long_name.size());
    // The 200-character name is cut to 79 characters, not rejected.
    EXPECT_EQ(js.creator.size(), 79u);
}

TEST(VrmReader, CountersAreBoundedAndPrintable)
{
    HKEY root;
    // Counters left by an earlier run would add to the counts expected below.
    sa_delete_tree(HKEY_LOCAL_MACHINE, "Software\\CounterTest");
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\CounterTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                              nullptr),
              ERROR_SUCCESS);
    vrm_count_creator(root, "Plenfold");
    vrm_count_creator(root, "Plenfold");
    vrm_count_creator(root, "bad\\name");
    vrm_count_creator(root, "bell\a");
    // Ten names more than the limit, on top of the Plenfold entry, so the table fills up whatever
    // became of the two odd names before.
    for (int i = 0; i < VRM_MAX_COUNTERS + 10; i++)
        vrm_count_creator(root, "app " + std::to_string(i));
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(root, "Counters", 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD v = 0, size = sizeof v, values = 0;
    EXPECT_EQ(RegQueryValueExA(k, "Plenfold", nullptr, nullptr, (LPBYTE)&v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    EXPECT_EQ(values, (DWORD)VRM_MAX_COUNTERS);
    vrm_count_creator(root, "Plenfold");
    // RegQueryValueExA overwrites size with the length it returned, so it is set again before the
    // next query.
    size = sizeof v;
    RegQueryValueExA(k, "Plenfold", nullptr, nullptr, (LPBYTE)&v, &size);
    EXPECT_EQ(v, 3u) << "a known counter still counts when the table is full";
    RegCloseKey(k);
    RegCloseKey(root);
}

TEST(VrmReader, KnownLibraryTextsGetTheMonitorsExplanation)
{
    w32_set_user_language(W32_LANG_EN);
    EXPECT_EQ(vrm_error_detail("Automatic duplexing from the stack bypass is not permitted\r"),
              "2-sided printing is not available from the stack bypass");
    EXPECT_EQ(vrm_error_detail("ZAMO exception during printing. Job aborted\r"),
              "Disable High Performance Server and retry");
    // An unknown text comes back unchanged, with its trailing carriage return.
    EXPECT_EQ(vrm_error_detail("Something else\r"), "Something else\r");
}

}  // namespace
