/*
 * Writes files into the local store and reads them back through the general stream calls. A name
 * is first created at a level with lfile_create, then opened once for writing, closed, and from
 * then on opened for reading. A failed call leaves its code pending until err_clear, so the tests
 * clear it between checks; otherwise a later check could see an old code.
 */
#include "pfvra/general/err.h"
#include "pfvra/general/lib_pool.h"
#include "tests/support/pf_fs_test.h"

#include <climits>
#include <random>

// The store alone, as the last layer (no disk behind it), plus the general chain where noted.
class LocalFiles : public pf_fs_test {
protected:
    layer alone{&lfile_ops, nullptr};
    stream *open(const char *name, const char *mode) { return stream_open(&alone, name, mode); }
    // A failed ASSERT returns from this helper only, so the calling test runs on after it.
    void make(const char *name, int level, const std::string &data)
    {
        ASSERT_EQ(lfile_create(name, level), 1);
        stream *s = open(name, "wb");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(stream_write(data.data(), 1, (u32)data.size(), s), data.size());
        ASSERT_EQ(stream_close(s), 0);
    }
    std::string read(const char *name)
    {
        stream *s = open(name, "rb");
        if (!s)
            return "<none>";
        std::string r = read_all(s);
        stream_close(s);
        return r;
    }
};

TEST_F(LocalFiles, ContentsCrossBlocks)
{
    std::string data(5000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 13 + 1);
    make("inline", 1, data);
    EXPECT_EQ(read("inline"), data);
    // Items: 3 items of 4 bytes from a 10-byte file give 2.
    make("ten", 1, "0123456789");
    stream *s = open("ten", "rb");
    char buf[12];
    EXPECT_EQ(stream_read(buf, 4, 3, s), 2u);
    // At most 2 bytes remain, too few for a 4-byte item, so no item is counted and the end is
    // reported.
    EXPECT_EQ(stream_read(buf, 4, 3, s), 0u);
    EXPECT_EQ(stream_eof(s), 1);
    stream_close(s);
}

TEST_F(LocalFiles, GapsReadAsZeros)
{
    ASSERT_EQ(lfile_create("gap", 1), 1);
    stream *s = open("gap", "wb");
    EXPECT_EQ(stream_seek(s, 10000, 0), 0);
    EXPECT_EQ(stream_write("z", 1, 1, s), 1u);
    EXPECT_EQ(stream_seek(s, 1500, 0), 0);  // into a block that was never written
    EXPECT_EQ(stream_write("yy", 1, 2, s), 2u);
    stream_close(s);
    // The byte written at 10000 sets the length to 10001, and the later write at 1500 must not
    // shorten it.
    std::string want(10001, 0);
    want[10000] = 'z';
    want[1500] = want[1501] = 'y';
    EXPECT_EQ(read("gap"), want);

    // A gap after the old end, inside the old end's block.
    ASSERT_EQ(lfile_create("gap2", 1), 1);
    s = open("gap2", "wb");
    stream_write("abc", 1, 3, s);
    stream_seek(s, 10, 0);
    stream_write("d", 1, 1, s);
    stream_close(s);
    // The length 11 is 3 letters, 7 zeros at positions 3 to 9 and the "d"; without it the expected
    // string would stop at its first zero.
    EXPECT_EQ(read("gap2"), std::string("abc\0\0\0\0\0\0\0d", 11));
}

TEST_F(LocalFiles, HigherLevelsHideLowerOnes)
{
    make("f", 1, "one");
    make("f", 2, "two");
    EXPECT_EQ(read("f"), "two");
    // Takes away level 2 only, so the file at level 1 shows again.
    EXPECT_EQ(lfile_delete(2), 1);
    EXPECT_EQ(read("f"), "one");
    // Making a file again at the same level replaces it.
    make("f", 1, "uno");
    EXPECT_EQ(read("f"), "uno");
    EXPECT_EQ(lfile_remove("f", 1), 1);
    EXPECT_EQ(read("f"), "<none>");
    EXPECT_EQ(err_code(), 601000);
    // The failed read left this same code, so it is cleared to prove that the next one comes from
    // lfile_remove.
    err_clear();
    EXPECT_EQ(lfile_remove("f", 1), 0);
    EXPECT_EQ(err_code(), 601000);
}

TEST_F(LocalFiles, WrittenOnceThenRead)
{
    ASSERT_EQ(lfile_create("w", 1), 1);
    stream *w = open("w", "wb");
    ASSERT_NE(w, nullptr);
    // While the writer is open, the code depends on the mode: reading gives 610006, a second
    // writing 610007, appending or updating 1301073.
    struct {
        const char *mode;
        int code;
    } refused[] = {{"rb", 610006}, {"r", 610006}, {"wb", 610007}, {"ab", 1301073}, {"rb+", 1301073}};
    for (auto &c : refused) {
        EXPECT_EQ(open("w", c.mode), nullptr) << c.mode;
        EXPECT_EQ(err_code(), c.code) << c.mode;
        err_clear();
    }
    char b;
    EXPECT_EQ(stream_read(&b, 1, 1, w), 0u);  // a writer cannot read
    EXPECT_EQ(stream_check_error(w), 1);
    EXPECT_EQ(err_code(), 610008);
    EXPECT_STREQ(rip.err.args[0], "w");
    err_clear();
    stream_close(w);
    EXPECT_EQ(open("w", "wb"), nullptr);  // written and closed: no second writing
    EXPECT_EQ(err_code(), 610007);
    err_clear();
    stream *r1 = open("w", "rb"), *r2 = open("w", "r");
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(stream_write("x", 1, 1, r1), 0u);
    EXPECT_EQ(stream_check_error(r1), 1);
    EXPECT_EQ(err_code(), 610009);
    err_clear();
    // The caller owns the blocks that stream_info returns and frees them with lib_free. Two
    // streams on one file must compare as the same file.
    stream_id *i1 = stream_info(r1), *i2 = stream_info(r2);
    EXPECT_EQ(i1->count, 17u);
    EXPECT_EQ(stream_info_differs(i1, i2), 0);
    lib_free(i1);
    lib_free(i2);
    stream_close(r1);
    stream_close(r2);
}

TEST_F(LocalFiles, DeletedWhileReadKeepsReading)
{
    make("d", 1, "still here");
    stream *s = open("d", "rb");
    char buf[5];
    // Takes "still", so that " here" is left to be read after the deletion.
    ASSERT_EQ(stream_read(buf, 1, 5, s), 5u);
    // Level 0 takes the file made at level 1 too. The name is gone at once, but the open stream
    // keeps the contents until it closes.
    EXPECT_EQ(lfile_delete(0), 1);
    EXPECT_EQ(read("d"), "<none>");
    err_clear();
    EXPECT_EQ(read_all(s), " here");
    stream_close(s);  // freed now
    make("d", 1, "new");
    EXPECT_EQ(read("d"), "new");
}

TEST_F(LocalFiles, BadPositionsAreRecordedNotWrapped)
{
    ASSERT_EQ(lfile_create("p", 1), 1);
    stream *s = open("p", "wb");
    // The seek accepts a negative position; the write that would use it is what fails.
    EXPECT_EQ(stream_seek(s, -5, 0), 0);
    EXPECT_EQ(stream_write("x", 1, 1, s), 0u);
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 610004);
    err_clear();
    // This position is still allowed, but 6 bytes from it would end at INT_MAX + 4.
    EXPECT_EQ(stream_seek(s, INT_MAX - 2, 0), 0);
    EXPECT_EQ(stream_write("abcdef", 1, 6, s), 0u);  // the end would pass 2 GiB
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 610010);
    err_clear();
    EXPECT_EQ(stream_seek(s, 10, 1), -1);  // the position would leave 32 bits
    // Origin 7 is not the start, the current position or the end.
    EXPECT_EQ(stream_seek(s, 0, 7), -1);
    EXPECT_EQ(stream_check_error(s), 1);
    EXPECT_EQ(err_code(), 1301009);
    EXPECT_EQ(rip.err.arg_count, 0);
    stream_close(s);
}

TEST_F(LocalFiles, TemporaryFilesPassThrough)
{
    // This chain has no next layer to take the request, so it fails here.
    EXPECT_EQ(stream_open_temp(&alone), nullptr);
    EXPECT_EQ(err_code(), 601018);
    err_clear();
    stream *t = stream_open_temp(rip.general_chain);  // handed on to the Windows files
    ASSERT_NE(t, nullptr);
    stream_close(t);
}

// Random writes (with seeks) into a file against a plain model, then a read back.
TEST_F(LocalFiles, RandomWritesMatchAModel)
{
    for (unsigned seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::string model;
        // Creating the name again replaces the last seed's file, which could not be opened for
        // writing a second time.
        ASSERT_EQ(lfile_create("r", 1), 1);
        stream *s = open("r", "wb");
        for (int i = 0; i < 30; i++) {
            long at = rng() % 30000;
            std::string b(rng() % 5000, 0);
            // Written bytes run from 1 to 255, so a zero in the file can come only from a gap.
            for (char &c : b)
                c = (char)(1 + rng() % 255);
            ASSERT_EQ(stream_seek(s, (i32)at, 0), 0);
            ASSERT_EQ(stream_write(b.data(), 1, (u32)b.size(), s), b.size());
            // std::string::replace throws if its position is past the end, so the model is first
            // lengthened with zeros, which is also how gaps read.
            if (model.size() < at + b.size())
                model.resize(at + b.size(), 0);
            model.replace(at, b.size(), b);
        }
        stream_close(s);
        ASSERT_EQ(read("r"), model);
    }
}
