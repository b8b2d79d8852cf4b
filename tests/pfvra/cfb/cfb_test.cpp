// Compound files: files written here are read back by python3's olefile (streams, sizes, bytes,
// property sets) and by this layer; damaged files (loops, links off the file, directory cycles,
// sizes no chain covers, table lists beyond the file) are refused with a numbered error in
// bounded time; each allocation fails in turn.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "pfvra/cfb/cfb.h"
#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/general/stream.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/image_test.h"

namespace fs = std::filesystem;

namespace {

// Root class id given to each file written here. The first three fields are stored low byte first,
// so the bytes 00 67 61 56 appear as 56616700 in the listing olefile prints.
const u8 k_class[16] = {0x00, 0x67, 0x61, 0x56, 0x54, 0xC1, 0xCE, 0x11, 0x85, 0x53, 0x00, 0xAA, 0x00, 0xA1, 0xF9, 0x5B};
// Format identifier of the summary set in the property test; later also the wrong identifier for a
// set that was stored under k_class.
const u8 k_fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10, 0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};

// The C++ standard fixes the output of mt19937, so the same length and seed give the same bytes in
// every run. Streams get different seeds so that contents mixed up between two of them show as a
// difference.
std::string bytes_of(u32 n, u32 seed)
{
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(r() & 255);
    return s;
}

// Fixture around a single file: path is its name inside the simulated machine and host() the real
// file behind it. The helpers go through the layer under test by path, and through olefile or
// plain file access by host().
class cfb : public image_test {
protected:
    std::string path = "C:\\out\\t.cfb";
    void SetUp() override
    {
        image_test::SetUp();
        // An ofstream creates no directories, so put_file and the scripts written beside the file
        // depend on this one.
        fs::create_directories(machine.host("C:\\out"));
    }
    std::string host() { return machine.host(path.c_str()); }
    std::string file_bytes() { return image_test_read_file(host()); }
    void put_file(const std::string &b)
    {
        // Opening truncates, so a short file leaves no tail of a longer one before it, and the
        // temporary closes at the end of the statement, so the bytes are written out before
        // anything opens the file.
        std::ofstream(host(), std::ios::binary).write(b.data(), (std::streamsize)b.size());
    }
    // What olefile lists: "path size md5" a line, storages as "path/".
    std::string olefile_listing()
    {
        // With raise_defects lowered to DEFECT_INCORRECT, olefile raises on defects it would
        // otherwise pass over. The script then exits with a nonzero status, and the traceback,
        // sent to the same output, becomes the failure message.
        std::string script = machine.write("C:\\out\\list.py", R"(
import hashlib, sys, olefile
o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
for e in sorted(o.listdir(streams=True, storages=True)):
    p = "/".join(e)
    if o.get_type(e) == olefile.STGTY_STORAGE:
        print(p + "/")
    else:
        print(p, o.get_size(e), hashlib.md5(o.openstream(e).read()).hexdigest())
print("root", o.root.clsid)
)");
        int st = 0;
        std::string out = image_test_run(image_test_python() + " " + script + " " + host() + " 2>&1", &st);
        EXPECT_EQ(st, 0) << out;
        return out;
    }
    // Writes streams (name -> bytes; "a/b" puts b into storage a) in interleaved 700-byte pieces.
    int write_file(const std::map<std::string, std::string> &streams)
    {
        u8 cls[16];
        memcpy(cls, k_class, 16);
        cfb_storage *root = cfb_open_path(rip.general_chain, path.c_str(), "w", cls);
        if (!root)
            return 0;
        // Keyed by storage name, so "Store/inner" and "Store/small" share one open storage instead
        // of opening it twice.
        std::map<std::string, cfb_storage *> storages;
        // Holds pointers to the caller's map values, which stay valid because the map is not
        // changed while the streams are open.
        std::vector<std::pair<cfb_stream *, const std::string *>> open;
        int ok = 1;
        for (auto &[name, data] : streams) {
            cfb_storage *parent = root;
            std::string leaf = name;
            size_t slash = name.find('/');
            if (slash != std::string::npos) {
                std::string st = name.substr(0, slash);
                leaf = name.substr(slash + 1);
                if (!storages.count(st)) {
                    u8 zero[16] = {};
                    storages[st] = cfb_open_storage(root, st.c_str(), zero);
                    // Indexing has already put the null into the map, so after a failure the
                    // closing loop passes it to cfb_close_storage.
                    if (!storages[st]) {
                        ok = 0;
                        break;
                    }
                }
                parent = storages[st];
            }
            cfb_stream *s = cfb_open_stream(parent, leaf.c_str(), nullptr);
            if (!s) {
                ok = 0;
                break;
            }
            open.push_back({s, &data});
        }
        // Each round writes the next piece of every stream that still has data, so a stream of
        // 1500 bytes gets 700, 700 and 100 with the others' pieces between them. Its sectors are
        // therefore not simply consecutive, and reading back must follow the chains. After a short
        // write, ok skips the remaining writes and ends the loop. An empty stream is only opened
        // and closed.
        for (size_t at = 0; ok; at += 700) {
            bool any = false;
            for (auto &[s, data] : open)
                if (at < data->size()) {
                    u32 n = (u32)std::min<size_t>(700, data->size() - at);
                    ok = ok && cfb_write(data->data() + at, 1, n, s) == n;
                    any = true;
                }
            if (!any)
                break;
        }
        // Everything is closed on the failing paths too, innermost first: streams, then storages,
        // then the root.
        for (auto &[s, data] : open)
            cfb_close_stream(s);
        for (auto &[n, st] : storages)
            cfb_close_storage(st);
        // The close stands first in the condition so that the root is closed even when ok is
        // already 0, and a failure while closing also makes the result 0.
        return cfb_close_storage(root) && ok;
    }
    // Reads a stream back whole through this layer (at odd positions, backwards).
    std::string read_stream(cfb_storage *root, const std::string &name)
    {
        // Failures come back as short texts in angle brackets instead of the contents, so callers
        // need only compare strings. The storage opened here is closed again before returning; the
        // root stays the caller's.
        cfb_storage *parent = root;
        std::string leaf = name;
        size_t slash = name.find('/');
        if (slash != std::string::npos) {
            u8 zero[16] = {};
            parent = cfb_open_storage(root, name.substr(0, slash).c_str(), zero);
            leaf = name.substr(slash + 1);
            if (!parent)
                return "<no storage>";
        }
        cfb_stream *s = cfb_open_stream(parent, leaf.c_str(), nullptr);
        std::string out;
        if (s) {
            u32 size = cfb_stream_size(s);
            out.assign(size, '\0');
            // For a size of 2500 the reads cover 1500 to 2499, 500 to 1499 and 0 to 499. Each
            // begins before the previous one, so the layer has to find an earlier place in the
            // chain every time.
            for (u32 end = size; end > 0;) {
                u32 start = end > 1000 ? end - 1000 : 0;
                cfb_seek(s, (i32)start, 0);
                if (cfb_read(&out[start], 1, end - start, s) != end - start) {
                    out = "<short>";
                    break;
                }
                end = start;
            }
            cfb_close_stream(s);
        } else {
            out = "<none>";
        }
        if (parent != root)
            cfb_close_storage(parent);
        return out;
    }
    cfb_storage *open_read()
    {
        // A zeroed class id accepts whatever class the root has, here k_class; a nonzero id that
        // differs is refused with CFB_ERR_ROOT_CLASS.
        u8 any[16] = {};
        return cfb_open_path(rip.general_chain, path.c_str(), "r", any);
    }
};

TEST_F(cfb, an_empty_file_is_header_fat_and_one_directory_sector)
{
    ASSERT_EQ(write_file({}), 1) << err_code();
    std::string b = file_bytes();
    // Three blocks of 512 bytes: the header at 0, the FAT at 512 and the directory at 1024. Sector
    // n starts at 512 + 512 * n, because the header is not counted.
    ASSERT_EQ(b.size(), 1536u);
    EXPECT_EQ(olefile_listing(), "root 56616700-C154-11CE-8553-00AA00A1F95B\n");
    // Root Entry then three free entries.
    EXPECT_EQ(b[1024 + 66], 5);
    // Directory entries take 128 bytes, four to a sector, and byte 66 of each is its type: 5 for
    // the root, 0 for an unused entry.
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(b[1024 + 128 * i + 66], 0);
}

TEST_F(cfb, streams_of_every_size_read_back_through_olefile_and_this_layer)
{
    // The sizes sit on both sides of the format's limits: 64 bytes is one mini sector, and a
    // stream shorter than 4096 bytes lives in the mini stream while one of 4096 gets ordinary
    // sectors.
    std::map<std::string, std::string> streams = {
        {"empty", ""},           {"one", bytes_of(1, 1)},         {"mini63", bytes_of(63, 2)},
        {"mini64", bytes_of(64, 3)}, {"just below", bytes_of(4095, 4)}, {"cutoff", bytes_of(4096, 5)},
        {"big", bytes_of(70000, 6)}, {"Store/inner", bytes_of(5000, 7)}, {"Store/small", bytes_of(300, 8)},
        {"abc", bytes_of(10, 9)},  {"ABD", bytes_of(11, 10)},
    };
    // More than 128 mini sectors: a second mini FAT sector.
    for (int i = 0; i < 40; i++)
        streams["s" + std::to_string(i)] = bytes_of(250 + i, 100 + i);
    ASSERT_EQ(write_file(streams), 1) << err_code();
    std::string listing = olefile_listing();
    std::string expected;
    std::map<std::string, std::string> sorted;
    for (auto &[n, d] : streams)
        EXPECT_NE(listing.find(n + " " + std::to_string(d.size()) + " "), std::string::npos) << n;
    EXPECT_NE(listing.find("Store/\n"), std::string::npos);
    // Every stream's bytes as olefile reads them.
    std::string dump = machine.host("C:\\out\\dump");
    fs::create_directories(dump);
    // Writes each stream to a file named by its path parts joined with "_", the same change the
    // loop below makes to the names before comparing.
    std::string script = machine.write("C:\\out\\dump.py", R"(
import os, sys, olefile
o = olefile.OleFileIO(sys.argv[1])
for e in o.listdir():
    open(os.path.join(sys.argv[2], "_".join(e)), "wb").write(o.openstream(e).read())
)");
    image_test_run(image_test_python() + " " + script + " " + host() + " " + dump);
    for (auto &[n, d] : streams) {
        std::string file = n;
        std::replace(file.begin(), file.end(), '/', '_');
        // Compared as a bool so that a mismatch prints the stream's name and not thousands of
        // binary bytes.
        EXPECT_EQ(image_test_read_file(dump + "/" + file) == d, true) << n;
    }
    // Header: more than one mini FAT sector, chained.
    std::string b = file_bytes();
    // Offset 64 holds the number of mini FAT sectors. The streams under 4096 bytes need 267 mini
    // sectors in all, and one FAT sector describes 128, so a single one cannot do.
    EXPECT_GE(cfb_le32((const u8 *)b.data() + 64), 2u);

    cfb_storage *root = open_read();
    ASSERT_NE(root, nullptr) << err_code();
    for (auto &[n, d] : streams)
        EXPECT_EQ(read_stream(root, n) == d, true) << n;
    // Names of equal length order without regard to case, as the format does.
    EXPECT_EQ(read_stream(root, "ABC"), streams["abc"]);
    cfb_close_storage(root);
    EXPECT_EQ(err_code(), 0);
}

TEST_F(cfb, a_file_beyond_109_fat_sectors_gets_its_table_list_extension)
{
    // The header lists 109 FAT sectors, which cover 109 * 128 = 13952 sectors or 7143424 bytes.
    // This stream alone needs 14454 sectors, so the list must go on in an extension sector.
    std::string big = bytes_of(7400000, 11);
    ASSERT_EQ(write_file({{"big", big}, {"tail", bytes_of(5, 12)}}), 1) << err_code();
    std::string b = file_bytes();
    const u8 *h = (const u8 *)b.data();
    EXPECT_GE(cfb_le32(h + 44), 110u);       // FAT sectors
    EXPECT_EQ(cfb_le32(h + 72), 1u);         // one extension sector
    // FAT sectors stand at sectors 0, 128, 256 and so on, so the 110th is sector 13952 and the
    // extension sector is 13953.
    EXPECT_EQ(cfb_le32(h + 68), 109u * 128 + 1);   // right after the FAT sector that needed it
    std::string listing = olefile_listing();
    EXPECT_NE(listing.find("big 7400000 "), std::string::npos) << listing;
    cfb_storage *root = open_read();
    ASSERT_NE(root, nullptr) << err_code();
    cfb_stream *s = cfb_open_stream(root, "big", nullptr);
    ASSERT_NE(s, nullptr);
    std::string part(3000, '\0');
    cfb_seek(s, 7000000, 0);
    EXPECT_EQ(cfb_read(&part[0], 1, 3000, s), 3000u);
    EXPECT_EQ(part, big.substr(7000000, 3000));
    // Going back after the far seek shows that the position does not depend on reading forwards.
    // Bytes 100 to 3099 also cross several sector boundaries.
    cfb_seek(s, 100, 0);
    EXPECT_EQ(cfb_read(&part[0], 1, 3000, s), 3000u);
    EXPECT_EQ(part, big.substr(100, 3000));
    cfb_close_stream(s);
    cfb_close_storage(root);
}

TEST_F(cfb, property_sets_read_back_through_olefile)
{
    u8 cls[16];
    memcpy(cls, k_class, 16);
    cfb_storage *root = cfb_open_path(rip.general_chain, path.c_str(), "w", cls);
    ASSERT_NE(root, nullptr);
    cfb_property_set *set = cfb_open_property_set(root, "\005SummaryInformation", k_fmtid);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(cfb_set_u32(set, 1, CFB_VT_I2, 1252), 0);
    // The length counts the terminating zero, which olefile strips before the title is compared.
    EXPECT_EQ(cfb_set_bytes(set, 2, CFB_VT_LPSTR, "Title\0", 6), 0);
    EXPECT_EQ(cfb_set_bytes(set, 4, CFB_VT_LPSTR, "someone longer\0", 15), 0);
    EXPECT_EQ(cfb_set_bytes(set, 4, CFB_VT_LPSTR, "me\0", 3), 0);   // replaced
    // Low half first: a 64-bit count of 100-nanosecond steps since 1601.
    cfb_filetime t{0x256D4000, 0x01BF53EB};   // 2000-01-01
    EXPECT_EQ(cfb_set_filetime(set, 12, &t), 0);
    EXPECT_EQ(cfb_set_u32(set, 14, CFB_VT_I4, 77), 0);
    ASSERT_EQ(cfb_close_property_set(set), 1);
    cfb_property_set *own = cfb_open_property_set(root, "\005Own", k_class);
    u32 v[3] = {1, 2, 0xFFFFFFFF};
    EXPECT_EQ(cfb_set_vector_u32(own, 0x00010100, v, 3), 0);
    EXPECT_EQ(cfb_set_f32(own, 0x01000004, 2.5f), 0);
    EXPECT_EQ(cfb_set_wstring(own, 0x21000003, "name\x80", 63), 0);
    EXPECT_EQ(cfb_set_bytes(own, 0x03010001, CFB_VT_BLOB, "\x01\x02\x03", 3), 0);
    ASSERT_EQ(cfb_close_property_set(own), 1);
    ASSERT_EQ(cfb_close_storage(root), 1) << err_code();

    std::string script = machine.write("C:\\out\\props.py", R"(
import sys, olefile
o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
m = o.get_metadata()
print(m.codepage, m.title, m.author, m.create_time, m.num_pages)
p = o.getproperties("\x05SummaryInformation")
print(sorted(p.keys()))
)");
    std::string out = image_test_run(image_test_python() + " " + script + " " + host() + " 2>&1");
    // Author appears once, as "me", and id 4 is listed once, so the second value took the place of
    // the longer first one.
    EXPECT_EQ(out, "1252 b'Title' b'me' 2000-01-01 00:00:00 77\n[1, 2, 4, 12, 14]\n");

    root = open_read();
    ASSERT_NE(root, nullptr);
    own = cfb_open_property_set(root, "\005Own", k_class);
    ASSERT_NE(own, nullptr) << err_code();
    u32 size, count;
    const u8 *r = cfb_find_property(own, 0x00010100, &size), *el;
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(cfb_value_vector_u32(r, size, &count, &el), 1);
    EXPECT_EQ(count, 3u);
    // Elements are four bytes each, so offset 8 is the third, chosen with all bits set to show
    // that no bits are lost.
    EXPECT_EQ(cfb_le32(el + 8), 0xFFFFFFFFu);
    f32 f = 0;
    r = cfb_find_property(own, 0x01000004, &size);
    ASSERT_EQ(cfb_value_f32(r, size, &f), 1);
    EXPECT_EQ(f, 2.5f);
    r = cfb_find_property(own, 0x21000003, &size);
    ASSERT_NE(r, nullptr);
    // A type of four bytes comes first, then the character count at 4, which includes the
    // terminator: "name", one more character and the zero make 6. The 16-bit characters start at
    // 8, so the fifth is at 8 + 2 * 4.
    EXPECT_EQ(cfb_le32(r + 4), 6u);
    EXPECT_EQ(cfb_le16(r + 8 + 8), 0xFFFDu);   // a byte above 127 became U+FFFD
    EXPECT_EQ(cfb_find_property(own, 99, &size), nullptr);
    cfb_close_property_set(own);
    // A set under another format identifier is not taken.
    EXPECT_EQ(cfb_open_property_set(root, "\005Own", k_fmtid), nullptr);
    EXPECT_EQ(err_code(), CFB_ERR_PROPERTY_SET);
    err_clear();
    cfb_close_storage(root);
}

TEST_F(cfb, names_class_ids_and_stream_headers_are_checked)
{
    u8 cls[16];
    memcpy(cls, k_class, 16);
    cfb_storage *root = cfb_open_path(rip.general_chain, path.c_str(), "w", cls);
    ASSERT_NE(root, nullptr);
    cfb_stream *s = cfb_open_stream(root, "Headed", k_class);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cfb_tell(s), 0);
    EXPECT_EQ(cfb_write("abcdef", 1, 6, s), 6u);
    char c;
    EXPECT_EQ(cfb_read(&c, 1, 1, s), 0u);   // still in its buffer
    EXPECT_EQ(cfb_check_error(s), 1);
    EXPECT_EQ(err_code(), CFB_ERR_BUFFERED);
    err_clear();
    cfb_close_stream(s);
    // The name has 35 characters. A directory entry has room for 32 UTF-16 units including the
    // terminator, so 31 is the longest allowed.
    EXPECT_EQ(cfb_open_stream(root, "a name longer than thirty-one chars", nullptr), nullptr);
    EXPECT_EQ(err_code(), CFB_ERR_NAME);
    err_clear();
    // err_clear empties only the reported error; the open file remembers its own, and closing it
    // reports failure.
    EXPECT_EQ(cfb_close_storage(root), 0);   // the failed read left the file in error
    err_clear();
    ASSERT_EQ(write_file({{"x", "123"}}), 1);

    u8 other[16] = {1};
    EXPECT_EQ(cfb_open_path(rip.general_chain, path.c_str(), "r", other), nullptr);
    EXPECT_EQ(err_code(), CFB_ERR_ROOT_CLASS);
    err_clear();
    root = open_read();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cfb_open_stream(root, "y", nullptr), nullptr);
    EXPECT_EQ(err_code(), CFB_ERR_NOT_FOUND);
    err_clear();
    u8 zero[16] = {};
    EXPECT_EQ(cfb_open_storage(root, "x", zero), nullptr);   // a stream, not a storage
    EXPECT_EQ(err_code(), CFB_ERR_NOT_FOUND);
    err_clear();
    s = cfb_open_stream(root, "x", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cfb_write("z", 1, 1, s), 0u);
    EXPECT_EQ(cfb_check_error(s), 1);
    EXPECT_EQ(err_code(), CFB_ERR_READ_ONLY);
    err_clear();
    cfb_close_stream(s);
    cfb_close_storage(root);
}

TEST_F(cfb, files_of_other_kinds_are_not_taken_and_raise_nothing)
{
    ASSERT_EQ(write_file({{"x", "123"}}), 1);
    std::string good = file_bytes();
    // Turns the good header into one of major version 4 with sectors of 2 to the 12th, 4096 bytes.
    std::string v4 = good;
    v4[26] = 4;
    v4[30] = 12;
    // In turn: far too short, long enough but without the signature, one byte less than a header,
    // and the other version. A null without an error lets a caller try other file kinds, unlike
    // damage, which raises CFB_ERR_CORRUPT.
    for (const std::string &b : {std::string("short"), std::string(600, 'x'), good.substr(0, 511), v4}) {
        put_file(b);
        EXPECT_EQ(open_read(), nullptr);
        EXPECT_EQ(err_code(), 0);
    }
}

// Damaged files: each is refused with the corruption error, in bounded time, and frees all.
TEST_F(cfb, damaged_files_are_refused_in_bounded_time)
{
    // Covers both kinds of storage: "big" and "Store/in" use ordinary sectors, "small" the mini
    // stream, so there is a mini FAT to damage as well.
    ASSERT_EQ(write_file({{"big", bytes_of(20000, 1)}, {"small", bytes_of(700, 2)}, {"Store/in", bytes_of(9000, 3)}}), 1);
    std::string good = file_bytes();
    auto u32_at = [](std::string &b, size_t at, u32 v) { cfb_put32((u8 *)&b[at], v); };
    // File offset of a sector's FAT entry, relying on the writer putting each FAT sector at the
    // start of the 128 sectors it describes. For sector 130 that is 512 + 128 * 512 + 4 * 2 =
    // 66056.
    auto fat_entry = [](u32 sector) { return (size_t)512 + (sector / 128) * 128 * 512 + 4 * (sector % 128); };
    // Locate the directory entry of "big" and its start sector.
    const u8 *g = (const u8 *)good.data();
    u32 dir = cfb_le32(g + 48);
    size_t big_entry = 0;
    // The entry is found by the first byte of its name; no other name in this file starts with a
    // small b. Within an entry, 68 and 72 are the sibling links, 76 the child, 116 the start
    // sector and 120 the size.
    for (size_t e = 0; e < 4; e++)
        if (g[512 + dir * 512 + 128 * e] == 'b')
            big_entry = 512 + dir * 512 + 128 * e;
    ASSERT_NE(big_entry, 0u);
    u32 big_start = cfb_le32(g + big_entry + 116);
    // Damaging the second link leaves the first step of the chain valid, so the fault is met only
    // by following it.
    u32 big_second = cfb_le32(g + fat_entry(big_start));

    struct damage {
        const char *what;
        std::function<void(std::string &)> apply;
        int at_open;       // 1 refused when the file opens, 0 when the stream opens, -1 either
        const char *read;  // the stream read
    };
    // Header offsets used here: 44 the FAT sector count, 60 the first mini FAT sector, 72 the
    // extension count, 76 the first entry of the FAT sector list. The sibling cycle makes the
    // entry of "big" its own left and right neighbour, so a search passing through it would go
    // round for ever without a bound.
    const damage cases[] = {
        {"chain loops", [&](std::string &b) { u32_at(b, fat_entry(big_second), big_start); }, 0, "big"},
        {"chain runs off the file", [&](std::string &b) { u32_at(b, fat_entry(big_second), 0x00FFFFF0); }, 0, "big"},
        {"chain meets a free marker", [&](std::string &b) { u32_at(b, fat_entry(big_second), 0xFFFFFFFF); }, 0, "big"},
        {"size beyond the chain", [&](std::string &b) { u32_at(b, big_entry + 120, 0x7FFFFFF0); }, 0, "big"},
        {"directory chain loops", [&](std::string &b) { u32_at(b, fat_entry(dir), dir); }, 1, "big"},
        {"sibling cycle", [&](std::string &b) { u32_at(b, big_entry + 68, (u32)((big_entry - 512 - dir * 512) / 128)); u32_at(b, big_entry + 72, (u32)((big_entry - 512 - dir * 512) / 128)); }, 0, "small"},
        {"child out of range", [&](std::string &b) { u32_at(b, 512 + dir * 512 + 76, 5000); }, 0, "big"},
        {"huge FAT count", [&](std::string &b) { u32_at(b, 44, 0x7FFFFFFF); }, 1, "big"},
        {"huge extension count", [&](std::string &b) { u32_at(b, 72, 0x7FFFFFFF); }, 1, "big"},
        {"FAT sector off the file", [&](std::string &b) { u32_at(b, 76, 90000); }, 1, "big"},
        {"mini FAT loops", [&](std::string &b) { u32_at(b, fat_entry(cfb_le32((const u8 *)b.data() + 60)), cfb_le32((const u8 *)b.data() + 60)); }, 1, "big"},
        {"truncated", [&](std::string &b) { b.resize(b.size() - 4096); }, -1, "big"},
    };
    for (const damage &d : cases) {
        // Each case damages a fresh copy, so the faults do not add up.
        std::string b = good;
        d.apply(b);
        put_file(b);
        cfb_storage *root = open_read();
        if (d.at_open == 1) {
            EXPECT_EQ(root, nullptr) << d.what;
        }
        if (d.at_open == 0) {
            EXPECT_NE(root, nullptr) << d.what << " " << err_code();
        }
        if (root) {
            // The failure texts of read_stream have at most 12 characters and the streams at least
            // 700 bytes, so a size under 20 means the contents were not returned.
            EXPECT_EQ(read_stream(root, d.read).size() < 20, true) << d.what;
            cfb_close_storage(root);
        }
        EXPECT_EQ(err_code(), CFB_ERR_CORRUPT) << d.what;
        err_clear();
    }
}

TEST_F(cfb, each_allocation_failing_in_turn)
{
    std::map<std::string, std::string> streams = {{"a", bytes_of(5000, 1)}, {"b", bytes_of(100, 2)}, {"S/c", bytes_of(10, 3)}};
    // The callback gives 1 only for a complete success, and each run opens the same path for
    // writing again, so a run that failed halfway does not affect the next.
    EXPECT_EQ(each_allocation_failing(400, [&] { return write_file(streams); }), 1);
    // Reads the file that the writing half left at path, so the two halves must stay in this
    // order.
    EXPECT_EQ(each_allocation_failing(400, [&] {
                  cfb_storage *root = open_read();
                  if (!root)
                      return 0;
                  int ok = read_stream(root, "a") == streams["a"] && read_stream(root, "S/c") == streams["S/c"];
                  cfb_close_storage(root);
                  // An error still pending counts as failure even when the bytes match, so a
                  // failed allocation cannot go unnoticed behind a good result.
                  return ok && !err_pending() ? 1 : 0;
              }),
              1);
}

}   // namespace
