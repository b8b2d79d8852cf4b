// The device registry, the parameter set and the rules derived from it.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "pfvra/general/lib_pool.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/pri/pri.h"
#include "tests/support/pf_test.h"

namespace {

// Exercises a device registry grouped by class, a named parameter set, the quality, antialiasing
// and flatness values derived from that set, two name helpers and the stack of open devices. The
// fixture brings up the library state first and the registry on top of it, and takes them down in
// the reverse order. Registered devices share a fake open function that records its arguments in
// globals, which lets a test see which user data the registry handed over. Failures are read from
// the library's error state, which a test clears before it goes on to provoke another.
class Pri : public pf_lib_test {
protected:
    void SetUp() override
    {
        pf_lib_test::SetUp();
        ASSERT_EQ(pri_registry_init(), 1);
    }
    void TearDown() override
    {
        pri_registry_exit();
        pf_lib_test::TearDown();
    }
};

// Copies the strings before freeing the array, since the caller of pri_device_names owns that
// array. A null answer becomes the single entry "<null>", so a failed lookup can't pass for an
// empty list.
std::vector<std::string> names(const char *cls)
{
    std::vector<std::string> v;
    const char **n = pri_device_names(cls);
    if (!n)
        return {"<null>"};
    for (int i = 0; n[i]; i++)
        v.push_back(n[i]);
    lib_free(n);
    return v;
}

// Written by fake_open and not reset between tests, so read them only straight after an open that
// was asserted to succeed.
int opened_mode;
void *opened_user, *opened_arg;
device_record opened_record;

// Returns the same non-null record each time, so a null from pri_open_device in these tests comes
// from the registry and not from the callback.
device_record *fake_open(int mode, void *user, void *arg)
{
    opened_mode = mode, opened_user = user, opened_arg = arg;
    return &opened_record;
}

// The && stops at the first visit that returns 0 and passes that 0 on. A numeric item has a null
// text; a text item carries the number 0.
int fake_info(device_visitor_fn visit, void *data)
{
    return visit(data, "resolution", nullptr, 300) && visit(data, "file", "out.tif", 0);
}

TEST_F(Pri, ClassesListInRegistrationOrderAndDefaultsMoveToTheFront)
{
    ASSERT_EQ(pri_register_device("tiff", "file", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("gdi_print", "printer", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("jpeg", "file", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("win_dev", "screen", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("memory_image", "memory", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("sorvel", "printer", fake_open, nullptr, nullptr), 1);

    // Listing all classes groups by class, in the order each class was first registered. jpeg was
    // registered third, yet it comes second because it joins tiff in "file".
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"tiff", "jpeg", "gdi_print", "sorvel", "win_dev", "memory_image"}));
    EXPECT_EQ(names("printer"), (std::vector<std::string>{"gdi_print", "sorvel"}));

    // With 0 the device moves to the front of its own class only: sorvel passes gdi_print, while
    // "printer" stays behind "file".
    ASSERT_EQ(pri_find_device("sorvel", 0), 1);
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"tiff", "jpeg", "sorvel", "gdi_print", "win_dev", "memory_image"}));
    // With 1 the whole class moves to the front as well, so memory_image now leads the full list.
    ASSERT_EQ(pri_find_device("memory_image", 1), 1);
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"memory_image", "tiff", "jpeg", "sorvel", "gdi_print", "win_dev"}));

    EXPECT_TRUE(pri_device_exists("jpeg"));
    EXPECT_FALSE(pri_device_exists("JPEG"));  // case-sensitive
    // A null device name asks whether the class itself exists.
    EXPECT_TRUE(pri_device_in_class(nullptr, "screen"));
    EXPECT_TRUE(pri_device_in_class("win_dev", "screen"));
    EXPECT_FALSE(pri_device_in_class("win_dev", "file"));
    EXPECT_FALSE(pri_device_in_class(nullptr, "plotter"));
}

// A board's family makes its printer the default while the board is open; restoring the marked
// order undoes every move since the mark, and devices registered since follow the marked ones.
TEST_F(Pri, RestoringTheMarkedOrderUndoesDefaultsMadeSince)
{
    for (const char *p : {"gdi_print", "sorvel", "zlv"})
        ASSERT_EQ(pri_register_device(p, "printer", fake_open, nullptr, nullptr), 1);
    for (const char *f : {"tiff", "png"})
        ASSERT_EQ(pri_register_device(f, "file", fake_open, nullptr, nullptr), 1);
    const std::vector<std::string> before = names(nullptr);
    pri_order_mark();
    // After this move and the next the list is png, tiff, zlv, gdi_print, sorvel: both the classes
    // and the members within them have left the marked order.
    ASSERT_EQ(pri_find_device("zlv", 1), 1);
    ASSERT_EQ(pri_find_device("png", 1), 1);
    ASSERT_EQ(pri_register_device("snull", "file", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_register_device("rows", "screen", fake_open, nullptr, nullptr), 1);
    ASSERT_EQ(pri_find_device("rows", 1), 1);
    EXPECT_EQ(names(nullptr).front(), "rows");
    pri_order_restore();
    // Plain appends are enough because "file" is the last marked class: snull joins its end, and
    // the new class "screen" with rows follows.
    std::vector<std::string> want = before;
    want.push_back("snull");
    want.push_back("rows");
    EXPECT_EQ(names(nullptr), want);
    pri_order_restore();  // restoring twice changes nothing
    EXPECT_EQ(names(nullptr), want);
}

TEST_F(Pri, UnknownNamesGiveTheirNumberedErrors)
{
    ASSERT_EQ(pri_register_device("tiff", "file", fake_open, nullptr, nullptr), 1);
    // Lambdas without captures convert to plain function pointers, and pointer results are reduced
    // to 0 or 1, so one loop can expect 0 from every case.
    struct {
        int (*call)(void);
        int code;
    } cases[] = {
        {[] { return pri_find_device("nope", 0); }, ERR_PRI_DEFAULT_UNKNOWN},
        {[] { return (int)(pri_device_names("plotter") != nullptr); }, ERR_PRI_CLASS_UNKNOWN},
        {[] { return pri_enum_device_info("nope", [](void *, const char *, const char *, f64) { return 1; }, nullptr); },
         ERR_PRI_INFO_UNKNOWN},
        {[] { return (int)(pri_open_device("nope", 1, nullptr) != nullptr); }, ERR_PRI_OPEN_UNKNOWN},
        {[] { return pri_register_device(nullptr, "file", fake_open, nullptr, nullptr); }, ERR_PRI_NO_NAME},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(err_code(), c.code);
        // A missing name leaves nothing to quote; the other errors must carry exactly one
        // non-empty argument.
        if (c.code != ERR_PRI_NO_NAME) {
            ASSERT_EQ(rip.err.arg_count, 1);
            EXPECT_STRNE(rip.err.args[0], "");
        }
        err_clear();
    }
    // The refused registration must leave no entry behind.
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"tiff"}));
}

TEST_F(Pri, DuplicateNamesReplaceInOneClassAndAreFlaggedAcrossClasses)
{
    // Allocated with lib_alloc because the registry takes ownership and frees them. Once the
    // second registration succeeds, first is dangling and must not be used.
    void *first = lib_alloc(16), *second = lib_alloc(16);
    ASSERT_EQ(pri_register_device("dup", "file", fake_open, nullptr, first), 1);
    ASSERT_EQ(pri_register_device("dup", "file", fake_open, fake_info, second), 1);  // replaces, frees first
    EXPECT_EQ(names("file").size(), 1u);
    ASSERT_NE(pri_open_device("dup", 1, (void *)0x1234), nullptr);
    EXPECT_EQ(opened_user, second);
    EXPECT_EQ(opened_mode, 1);
    EXPECT_EQ(opened_arg, (void *)0x1234);

    // The clash is reported with 0 and an error, but the entry is still added, which is why the
    // full list below holds "dup" twice.
    EXPECT_EQ(pri_register_device("dup", "printer", fake_open, nullptr, nullptr), 0);
    EXPECT_EQ(err_code(), ERR_PRI_TWO_CLASSES);
    EXPECT_STREQ(rip.err.args[0], "dup");
    err_clear();
    EXPECT_EQ(names(nullptr), (std::vector<std::string>{"dup", "dup"}));
}

// The registry owns the user data from the call on: when making the class or the entry runs out
// of memory, the call fails and the data is freed, not lost (malloc pools count live bytes).
TEST_F(Pri, RegistrationThatRunsOutOfMemoryFreesTheUserData)
{
    // "file" already exists, so only the entry needs memory; "newclass" needs the class too. n
    // picks the allocation that fails, and rises until the call gets through without reaching it.
    for (const char *cls : {"file", "newclass"})
        for (int n = 1; n < 20; n++) {
            // A fresh registry for each n keeps the sequence of allocations the same, so n selects
            // the next one each time.
            pri_registry_exit();
            ASSERT_EQ(pri_registry_init(), 1);
            ASSERT_EQ(pri_register_device("tiff", "file", fake_open, nullptr, nullptr), 1);
            // Measured before data is allocated, so an equal total afterwards shows that data was
            // freed along with any half-made class or entry.
            u32 before = pool_total(rip.pool);
            // Allocated before the failure is armed, so it doesn't count towards n.
            void *data = lib_alloc(40);
            pool_fail_at(rip.pool, n);
            int ok = pri_register_device("new", cls, fake_open, nullptr, data);
            // Must be read before the next line disarms the pool, or an unused failure would look
            // like one that fired.
            bool fired = !pool_fail_armed(rip.pool);
            pool_fail_at(rip.pool, 0);
            if (!fired) {
                EXPECT_EQ(ok, 1);
                ASSERT_NE(pri_open_device("new", 0, nullptr), nullptr);
                EXPECT_EQ(opened_user, data);
                break;
            }
            EXPECT_EQ(ok, 0) << cls << " " << n;
            EXPECT_EQ(err_code(), ERR_NO_MEMORY);
            err_clear();
            EXPECT_FALSE(pri_device_exists("new"));
#ifdef PF_POOL_MALLOC
            EXPECT_EQ(pool_total(rip.pool), before) << cls << " " << n;
#endif
        }
}

TEST_F(Pri, DeviceInformationStartsWithTheClass)
{
    ASSERT_EQ(pri_register_device("tiff", "file", fake_open, fake_info, nullptr), 1);
    ASSERT_EQ(pri_register_device("bare", "memory", fake_open, nullptr, nullptr), 1);
    std::vector<std::string> seen;
    // Prefers the text and falls back to the number cut to an int, so the 300 passed as a float
    // reads "resolution=300".
    auto visit = [](void *d, const char *n, const char *t, f64 v) {
        ((std::vector<std::string> *)d)->push_back(std::string(n) + "=" + (t ? t : std::to_string((int)v)));
        return 1;
    };
    ASSERT_EQ(pri_enum_device_info("tiff", visit, &seen), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"class=file", "resolution=300", "file=out.tif"}));
    seen.clear();
    // A device without an information function still reports its class, and the enumeration counts
    // as a success.
    EXPECT_EQ(pri_enum_device_info("bare", visit, &seen), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"class=memory"}));
    // A visitor that returns 0 ends the enumeration, and that 0 is the result.
    EXPECT_EQ(pri_enum_device_info("tiff", [](void *, const char *, const char *, f64) { return 0; }, nullptr), 0);
}

TEST_F(Pri, ParametersRoundTripAsTextsAndNumbers)
{
    ASSERT_EQ(pri_set_param("quality", nullptr, 50), 1);
    ASSERT_EQ(pri_set_param("quality", nullptr, 90), 1);  // the first value wins
    ASSERT_EQ(pri_set_param("file", "page%s.tif", 0), 1);
    ASSERT_EQ(pri_set_param("both", "300", 300), 1);
    const char *t = "unset";
    f64 n = -1;
    struct {
        const char *name;
        bool want_text, want_number;
        int result;
        const char *text;
        f64 number;
    } cases[] = {
        {"quality", false, true, 1, nullptr, 50},
        {"quality", true, true, 1, nullptr, 50},
        {"quality", true, false, 0, nullptr, -1},   // asked for a text only: it has none
        {"quality", false, false, 0, nullptr, -1},  // no text to report
        {"file", false, true, 0, nullptr, -1},      // a number reader never takes a text
        {"file", true, false, 1, "page%s.tif", -1},
        {"file", false, false, 0, nullptr, -1},     // neither asked: a text entry is absent
        {"both", true, true, 1, "300", 300},
        {"absent", true, true, 0, "unset", -1},
    };
    for (const auto &c : cases) {
        // The sentinels show whether an output was written: an output the call should leave alone
        // must still hold "unset" or -1.
        t = "unset", n = -1;
        EXPECT_EQ(pri_get_param(c.name, c.want_text ? &t : nullptr, c.want_number ? &n : nullptr), c.result) << c.name;
        // A failed call whose row has a null text is not checked, so those rows leave open what
        // happens to the text pointer. The "absent" row does check it: there the pointer must stay
        // untouched.
        if (c.want_text && (c.result || c.text)) {
            EXPECT_STREQ(t, c.text) << c.name;
        }
        EXPECT_EQ(n, c.number) << c.name;
    }
}

TEST_F(Pri, OutOfMemoryAddsNothing)
{
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(pri_set_param(("p" + std::to_string(i)).c_str(), "t", i), 1);
    pool *kept = rip.pool;
    // Without a pool every library allocation fails. The results wait in locals until the pool is
    // back, so no check can leave the test, and reach TearDown, while it is null.
    rip.pool = nullptr;
    int set = pri_set_param("more", nullptr, 1);     // needs a bigger array
    int reg = pri_register_device("d", "file", fake_open, nullptr, nullptr);
    const char *keys[] = {"a", nullptr}, *values[] = {"b", nullptr};
    char *sub = pri_substitute_keys("xa", keys, values);
    rip.pool = kept;
    EXPECT_EQ(set, 0);
    EXPECT_EQ(reg, 0);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(err_code(), ERR_NO_MEMORY);
    EXPECT_EQ(pri_param_count(), 10);
    EXPECT_FALSE(pri_device_exists("d"));
}

TEST_F(Pri, ParameterSetGrowsAndClearsAfterAnOpen)
{
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(pri_set_param(("p" + std::to_string(i)).c_str(), nullptr, i), 1);
    EXPECT_EQ(pri_param_count(), 40);
    f64 v;
    // An entry from well inside the set shows that growing the array kept the earlier values.
    ASSERT_EQ(pri_get_param("p37", nullptr, &v), 1);
    EXPECT_EQ(v, 37);

    pri_set_params_used(1);  // a device opened
    // The first parameter set after the set was marked used starts a new set, so forty entries
    // give way to one.
    ASSERT_EQ(PF_set_dev_param("quality", nullptr, 90), 1);
    EXPECT_EQ(pri_param_count(), 1);
    EXPECT_EQ(pri_get_param("p37", nullptr, &v), 0);
    char *text = nullptr;
    double number = 0;
    ASSERT_EQ(PF_get_dev_param("quality", &text, &number), 1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(number, 90);
    EXPECT_EQ(PF_set_dev_param(nullptr, "x", 0), 0);
    EXPECT_EQ(err_code(), ERR_PRI_NO_NAME);
}

// Quality, antialiasing and flatness, worked out by hand from the rules: q' = min(4/3·q, 100).
TEST_F(Pri, QualityAntialiasAndFlatnessRules)
{
    // Absent gives the default 75, and values outside 0 to 100 are clamped. The quality text only
    // marks presence; the number is what gets stored.
    struct {
        const char *quality;  // the parameter as a number, or null when absent
        f64 q;
        f32 want;
    } qualities[] = {{nullptr, 0, 75}, {"q", -5, 0}, {"q", 250, 100}, {"q", 42.5, 42.5f}};
    for (const auto &c : qualities) {
        pri_clear_params();
        if (c.quality)
            pri_set_param("quality", nullptr, c.q);
        EXPECT_EQ(pri_get_quality(), c.want);
    }

    // Resolutions are in pixels per mm, and automatic antialiasing stops above q' dpi: 100 / 25.4
    // = 3.937 and 40 / 25.4 = 1.5748. An explicit sample count is rounded and capped at 10, and a
    // result below 2 means off: 1.4 gives 0, 1.5 gives 2. The huge negative value must also end at
    // 0.
    struct {
        const char *samples_text;  // "antialias_samples" value, null when absent
        f64 samples;
        f32 res;
        f32 quality;
        int automatic;
        i32 want;
    } aa[] = {
        {nullptr, 0, 3.937f, 75, 1, 3},   // 100 dpi with q' 100: automatic on
        {nullptr, 0, 3.95f, 75, 1, 0},    // just above 100 dpi
        {nullptr, 0, 3.937f, 75, 0, 0},   // not automatic
        {"s", 1.4, 3.0f, 75, 1, 0},
        {"s", 1.5, 3.0f, 75, 1, 2},
        {"s", 12, 3.0f, 75, 1, 10},
        {"s", -1e30, 3.0f, 75, 1, 0},
        {nullptr, 0, 1.9f, 30, 1, 0},     // q' 40: on only up to 1.5748 pixels per mm
        {nullptr, 0, 1.5f, 30, 1, 3},
    };
    for (const auto &c : aa) {
        pri_clear_params();
        if (c.samples_text)
            pri_set_param("antialias_samples", nullptr, c.samples);
        // The second axis is twice as fine, so these rows hold only if the lower resolution
        // decides.
        EXPECT_EQ(pri_get_antialias(c.res, c.res * 2, c.quality, c.automatic), c.want) << c.res << " " << c.samples;
    }
    pri_clear_params();
    pri_set_param("antialias", nullptr, 1);
    EXPECT_EQ(pri_get_antialias(50, 50, 75, 0), 3);  // forced on
    pri_clear_params();
    pri_set_param("antialias", nullptr, 0);
    EXPECT_EQ(pri_get_antialias(1, 1, 75, 1), 0);    // forced off

    // The tolerance is resolution × (f + 0.08), with a floor of 0.5, or 0.25 with antialiasing.
    // For quality 45, q' is 60 and f is 0.5 - 0.3 = 0.2, giving 11.811 × 0.28 = 3.307. At 2.835
    // the product is only 0.227, so the floor applies.
    struct {
        f32 res, quality;
        i32 samples;
        f32 want;
    } flat[] = {
        {11.811f, 75, 0, 11.811f * 0.08f},           // q' 100, f 0: 0.945
        {2.835f, 75, 0, 0.5f},                        // raised to the floor without antialiasing
        {2.835f, 75, 3, 0.25f},                       // and with it
        {11.811f, 30, 0, 11.811f * (0.25f + 0.08f)},  // q' 40 < 50: f 0.25
        {11.811f, 45, 0, 11.811f * (0.5f - 0.005f * 60 + 0.08f)},
    };
    for (const auto &c : flat) {
        pri_clear_params();
        // Here the second axis is half as fine, so the higher resolution must decide, the opposite
        // of the antialiasing rule.
        EXPECT_NEAR(pri_get_flatness_tolerance(c.res, c.res / 2, c.quality, c.samples), c.want, 1e-5);
    }
    EXPECT_NEAR(pri_get_flatness_tolerance(11.811f, 11.811f, 75, 0), 0.945, 5e-4);
    // An explicit tolerance is taken as it is: 0.125 lies below both floors and is not raised.
    pri_set_param("flatness_tolerance", nullptr, 0.125);
    EXPECT_EQ(pri_get_flatness_tolerance(100, 100, 0, 0), 0.125f);
}

// A tolerance that is not a positive number would stall or break curve flattening downstream;
// such a parameter counts as not set, as a preset flatness of 0 means "choose".
TEST_F(Pri, FlatnessParameterMustBeAPositiveNumber)
{
    const f32 automatic = 11.811f * 0.08f;  // quality 75: q' 100, f 0
    // NaN compares false with everything, so a plain "v <= 0" check would let it through, and
    // positive infinity passes any sign check; both need a test of their own.
    const f64 bad[] = {NAN, INFINITY, -INFINITY, -0.5, 0};
    for (f64 v : bad) {
        pri_clear_params();
        pri_set_param("flatness_tolerance", nullptr, v);
        EXPECT_NEAR(pri_get_flatness_tolerance(11.811f, 11.811f, 75, 0), automatic, 1e-5) << v;
    }
    pri_clear_params();
    pri_set_param("flatness_tolerance", nullptr, 1e-3);
    EXPECT_EQ(pri_get_flatness_tolerance(11.811f, 11.811f, 75, 0), 1e-3f);
}

TEST_F(Pri, NameHelpers)
{
    struct {
        // Only the first %s is replaced, and a pattern without one comes back unchanged. The
        // caller frees the result.
        const char *pattern, *text, *want;
    } expand[] = {{"page%s.tif", "12", "page12.tif"}, {"out.tif", "3", "out.tif"}, {"%s-%s", "a", "a-%s"}};
    for (const auto &c : expand) {
        char *s = pri_expand_name(c.pattern, c.text);
        EXPECT_STREQ(s, c.want);
        lib_free(s);
    }
    // Keys and values pair up by index, and a null ends the list.
    const char *keys[] = {"$n", "$d", nullptr};
    const char *values[] = {"7", "2026", nullptr};
    char *s = pri_substitute_keys("file$n_$d_$n", keys, values);
    EXPECT_STREQ(s, "file7_2026_$n");  // each key replaced once
    lib_free(s);
    // Puts the key behind 150 characters and replaces it with a longer value, so the result grows
    // from 152 to 154 characters.
    std::string longtext(150, 'x');
    longtext += "$d";
    s = pri_substitute_keys(longtext.c_str(), keys, values);
    EXPECT_EQ(std::string(s), std::string(150, 'x') + "2026");
    lib_free(s);
}

TEST_F(Pri, DeviceRecordFieldsInOrderAndTheDeviceStack)
{
    // Strictly rising offsets pin the order of the listed fields. Swapping two of them fails here,
    // while a new field placed between them does not.
    const size_t offs[] = {
        offsetof(device_record, next), offsetof(device_record, type_name), offsetof(device_record, ops),
        offsetof(device_record, height), offsetof(device_record, width), offsetof(device_record, band_rows),
        offsetof(device_record, x_resolution), offsetof(device_record, y_resolution),
        offsetof(device_record, dot_gain), offsetof(device_record, tone_step),
        offsetof(device_record, antialias_samples), offsetof(device_record, flatness),
        offsetof(device_record, quality), offsetof(device_record, default_matrix),
        offsetof(device_record, render_colour_mode), offsetof(device_record, render_space),
        offsetof(device_record, render_converter), offsetof(device_record, host_copy),
        offsetof(device_record, tile_image)};
    for (size_t i = 1; i < sizeof offs / sizeof offs[0]; i++)
        EXPECT_LT(offs[i - 1], offs[i]) << "field " << i;
    EXPECT_EQ(sizeof(device_ops), 7 * sizeof(void *));

    device_record page = {}, tile = {};
    // A stale link, set on purpose: making page the current device must clear it and so start a
    // new stack.
    page.next = &tile;
    pri_set_current_device(&page);
    EXPECT_EQ(page.next, nullptr);
    // The stack runs through the records' own next fields, so a pushed record has to outlive its
    // time on the stack.
    pri_push_device(&tile);
    EXPECT_EQ(pri_current_device(), &tile);
    EXPECT_EQ(tile.next, &page);
    EXPECT_EQ(pri_pop_device(), &tile);
    EXPECT_EQ(pri_current_device(), &page);
}

} // namespace
