// The image handler registry: registration order and duplicates, the offer of one stream to each
// handler in turn, the three answers, the error when nobody takes a name, and that every stream
// opened is closed exactly once.
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/images/images.h"
#include "pfvra/sqm/pool.h"
#include "tests/support/pf_fs_test.h"

namespace {

// A layer in front of the general chain that counts the streams it hands out and their closes.
int opens, closes;
// The table of the stream counting_open handed out last. This one pointer and the one copy in
// counted_ops serve every stream, so a second stream with a different table, opened while the
// first is live, would overwrite both.
const file_ops *inner_ops;
file_ops counted_ops;

// Puts the stream's own table back before closing, so the inner close runs on the stream as its
// layer made it and not through the counting copy.
int counted_close(stream *s)
{
    closes++;
    s->ops = inner_ops;
    return inner_ops->close(s);
}

// Lets the layers below open the file, then swaps the stream's table for a copy in which only
// close differs, so reads and seeks go straight to the inner functions. A failed open is passed on
// as null and not counted.
stream *counting_open(layer *l, const char *name, const char *mode)
{
    stream *s = layer_pass(l, name, mode);
    if (s) {
        opens++;
        inner_ops = s->ops;
        counted_ops = *s->ops;
        counted_ops.close = counted_close;
        s->ops = &counted_ops;
    }
    return s;
}

const file_ops counting_layer_ops = {counting_open};

// A source that owns the stream it was opened on.
struct fake_source : image_source {
    // Closed by the destroy entry of fake_ops, so the stream lives exactly as long as the source.
    stream *file;
};

int destroyed;
const image_source_ops fake_ops = {
    nullptr, nullptr, nullptr, image_no_properties, image_nothing, image_nothing, image_clone_count,
    [](image_source *s) {
        destroyed++;
        stream_close(static_cast<fake_source *>(s)->file);
        delete static_cast<fake_source *>(s);
    },
    nullptr, image_no_leaf,
};

std::vector<std::string> calls;  // "handler:first byte seen"

// Logs which handler was asked and what it could read, then returns the given answer unchanged.
// The seek to 0 makes the logged byte independent of how far an earlier handler read; a null file
// is logged as "-", as in "no:-".
int probe(const char *who, stream *file, int answer)
{
    std::string seen = "-";
    if (file) {
        stream_seek(file, 0, 0);
        int c = stream_getc(file);
        seen = c < 0 ? "eof" : std::string(1, (char)c);
    }
    calls.push_back(std::string(who) + ":" + seen);
    return answer;
}

// Answer 1 declines: the stream stays with the registry, which offers it to the next handler.
int say_no(image_source **, stream *f, const char *, const char *, csc_converter *, int) { return probe("no", f, 1); }
int say_no2(image_source **, stream *f, const char *, const char *, csc_converter *, int) { return probe("no2", f, 1); }
// Answer 2 ends the search with the handler's own error, which is why the error is issued before
// returning.
int say_fail(image_source **, stream *f, const char *, const char *, csc_converter *, int)
{
    err_issue_s(605000, "bad");
    return probe("fail", f, 2);
}
// Answer 0 takes the image: the new source carries one reference for the caller and owns the
// stream from here on.
int say_yes(image_source **out, stream *f, const char *name, const char *, csc_converter *, int)
{
    auto *s = new fake_source{};
    s->ops = &fake_ops, s->refcount = 1, s->name = name, s->file = f;
    *out = s;
    return probe("yes", f, 0);
}

class ImageHandlers : public pf_fs_test {
protected:
    layer front{&counting_layer_ops, nullptr};
    layer *saved = nullptr;
    std::string file;

    void SetUp() override
    {
        pf_fs_test::SetUp();
        image_handlers_start();
        saved = rip.general_chain;
        // The counting layer goes in front of the existing chain, so each open through
        // rip.general_chain passes it first.
        front.next = saved;
        rip.general_chain = &front;
        opens = closes = destroyed = 0;
        calls.clear();
        file = memory_file(content);
    }
    void TearDown() override
    {
        // The chain points at a member of this fixture, so it has to be restored before the object
        // goes away.
        rip.general_chain = saved;
        image_handlers_stop();
        pf_fs_test::TearDown();
    }
    const std::string content = "Zimage";
};

// Lists a kind's names in the order they are visited, then "=1" if the walk ran to its end or "=0"
// if the visitor stopped it. The visitor returns 0 once stop_after names are held, so a limit of 2
// over gif and png ends in "=0" although no name was left.
std::vector<std::string> names_of(int kind, int stop_after = 1000)
{
    struct visit {
        std::vector<std::string> got;
        int stop_after;
    } v{{}, stop_after};
    int r = image_handler_names(
        kind,
        [](void *u, const char *n) -> int {
            auto *v = (visit *)u;
            v->got.push_back(n);
            return (int)v->got.size() < v->stop_after;
        },
        &v);
    v.got.push_back(r ? "=1" : "=0");
    return v.got;
}

TEST_F(ImageHandlers, RegistrationKeepsOrderKindsAndTheFirstOfTwins)
{
    EXPECT_EQ(image_handler_register("gif", IMAGE_KIND_FILE, say_no), 1);
    EXPECT_EQ(image_handler_register("png", IMAGE_KIND_FILE, say_no2), 1);
    EXPECT_EQ(image_handler_register("gif", IMAGE_KIND_FILE, say_yes), 1);  // kept: say_no
    EXPECT_EQ(image_handler_register("gif", IMAGE_KIND_SCANNER, say_yes), 1);
    EXPECT_EQ(image_handler_register("gfi", 7, say_yes), 1);  // any other kind: glyph images
    EXPECT_EQ(names_of(IMAGE_KIND_FILE), (std::vector<std::string>{"gif", "png", "=1"}));
    EXPECT_EQ(names_of(IMAGE_KIND_SCANNER), (std::vector<std::string>{"gif", "=1"}));
    EXPECT_EQ(names_of(IMAGE_KIND_GLYPH), (std::vector<std::string>{"gfi", "=1"}));
    EXPECT_EQ(names_of(IMAGE_KIND_FILE, 2), (std::vector<std::string>{"gif", "png", "=0"}));
    EXPECT_EQ(image_handler_open(IMAGE_KIND_FILE, file.c_str(), nullptr, nullptr, 0), nullptr);
    // "no" and not "yes" in first place shows that the second "gif" returned 1 without replacing
    // the first handler.
    EXPECT_EQ(calls, (std::vector<std::string>{"no:Z", "no2:Z"}));
    err_clear();
    // Out of memory leaves the registry as it was.
    pool_fail_at(rip.pool, 1);
    EXPECT_EQ(image_handler_register("bmp", IMAGE_KIND_FILE, say_no), 0);
    pool_fail_at(rip.pool, 0);
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    err_clear();
    EXPECT_EQ(names_of(IMAGE_KIND_FILE), (std::vector<std::string>{"gif", "png", "=1"}));
}

TEST_F(ImageHandlers, EachHandlerSeesTheSameStreamUntilOneAnswers)
{
    struct {
        std::vector<image_open_fn> handlers;
        bool opened;
        int error;
        std::vector<std::string> calls;
    } cases[] = {
        {{say_no, say_yes, say_no2}, true, 0, {"no:Z", "yes:Z"}},
        {{say_no, say_fail, say_yes}, false, 605000, {"no:Z", "fail:Z"}},  // 2 hides the rest
        {{say_no, say_no2}, false, IMAGE_ERR_NO_READER, {"no:Z", "no2:Z"}},
        {{}, false, IMAGE_ERR_NO_READER, {}},
    };
    const char *names[] = {"a", "b", "c"};
    for (auto &t : cases) {
        // Restarting empties the registry. The names a, b and c are used again in each case, and a
        // name already registered would keep its earlier handler.
        image_handlers_stop();
        image_handlers_start();
        calls.clear();
        opens = closes = destroyed = 0;
        for (size_t i = 0; i < t.handlers.size(); i++)
            image_handler_register(names[i], IMAGE_KIND_FILE, t.handlers[i]);
        image_source *src = image_handler_open(IMAGE_KIND_FILE, file.c_str(), "2", nullptr, 5);
        EXPECT_EQ(src != nullptr, t.opened);
        EXPECT_EQ(calls, t.calls);
        EXPECT_EQ(err_code(), t.error);
        if (t.error == IMAGE_ERR_NO_READER) {
            ASSERT_EQ(rip.err.arg_count, 2);
            EXPECT_STREQ(rip.err.args[0], "Image");
            EXPECT_EQ(rip.err.args[1], file);
        }
        err_clear();
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(closes, t.opened ? 0 : 1);  // an opened source owns the stream
        if (src) {
            EXPECT_EQ(src->name, file);
            // Cloning returns the same object with one more reference, so the first release
            // destroys nothing and the second destroys the source and closes its stream.
            image_source *again = src->ops->clone(src);
            EXPECT_EQ(again, src);
            image_source_release(src);
            EXPECT_EQ(destroyed, 0);
            image_source_release(again);
            EXPECT_EQ(destroyed, 1);
            EXPECT_EQ(closes, 1);
        }
    }
}

TEST_F(ImageHandlers, ScannersOpenWithoutAStreamAndMissingFilesReachNoHandler)
{
    image_handler_register("zlv", IMAGE_KIND_SCANNER, say_no);
    EXPECT_EQ(image_handler_open(IMAGE_KIND_SCANNER, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"no:-"}));
    EXPECT_EQ(err_code(), IMAGE_ERR_NO_READER);
    ASSERT_EQ(rip.err.arg_count, 2);
    EXPECT_STREQ(rip.err.args[0], "Scanner");
    EXPECT_STREQ(rip.err.args[1], "<default>");
    err_clear();
    EXPECT_EQ(opens, 0);
    calls.clear();
    image_handler_register("gif", IMAGE_KIND_FILE, say_yes);
    // The open fails before the handlers are asked; say_yes would otherwise have accepted the
    // name.
    EXPECT_EQ(image_handler_open(IMAGE_KIND_FILE, "C:\\no\\such.gif", nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(err_code(), 0);
    EXPECT_NE(err_code(), IMAGE_ERR_NO_READER);  // the file layer's reason
}

// Pixel sizes come from the matrix and millimetres from the rounded pixels: 40.4 becomes 40, and
// at 2 pixels a millimetre that is 20 mm, not 20.2. With IMAGE_PHYSICAL the stated 7 x 3 mm is
// used instead, swapped to 3 x 7 for a quarter turn.
TEST_F(ImageHandlers, DescriptionsGiveTheCoresImageSize)
{
    struct {
        f64 m[6];
        u16 flags;
        f32 wmm, hmm;
        i32 w, h;
        f64 want_wmm, want_hmm;
    } cases[] = {
        {{40, 0, 0, -20, 0, 20}, 0, 0, 0, 40, 20, 20, 10},
        {{0, 40, -20, 0, 20, 0}, 0, 0, 0, 40, 20, 20, 10},        // a quarter turn
        {{40.4, 0, 0, -19.6, 0, 20}, 0, 0, 0, 40, 20, 20, 10},    // rounded
        {{40, 0, 0, -20, 0, 20}, IMAGE_PHYSICAL, 7, 3, 40, 20, 7, 3},
        {{0, 40, -20, 0, 20, 0}, IMAGE_PHYSICAL, 7, 3, 40, 20, 3, 7},
    };
    for (auto &t : cases) {
        image_description d;
        image_description_init(&d, 1, 1);
        memcpy(d.matrix, t.m, sizeof t.m);
        d.pixels_per_mm_x = 2;
        d.pixels_per_mm_y = 2;
        // Added to the flags the init call set, not put in their place.
        d.flags |= t.flags;
        d.width_mm = t.wmm, d.height_mm = t.hmm;
        i32 w, h;
        f64 wmm, hmm;
        image_description_size(&d, &w, &h, &wmm, &hmm);
        EXPECT_EQ(w, t.w);
        EXPECT_EQ(h, t.h);
        EXPECT_DOUBLE_EQ(wmm, t.want_wmm);
        EXPECT_DOUBLE_EQ(hmm, t.want_hmm);
    }
    image_description d;
    image_description_init(&d, 30, 12);
    // Rows run downwards, hence the -12 with an offset of 12: y = 1 maps to row 0 and y = 0 to row
    // 12.
    const f64 reader[6] = {30, 0, 0, -12, 0, 12};
    EXPECT_EQ(0, memcmp(d.matrix, reader, sizeof reader));
    EXPECT_DOUBLE_EQ(d.pixels_per_mm_x, 72 / 25.4);
    EXPECT_EQ(d.jpeg_quality, 75);
    EXPECT_EQ(d.flags, IMAGE_FROM_READER);
}

}  // namespace
