/*
 * Turns the render loop's work into a text log that tests can compare. SetUp points rb at the
 * test's own backend before it installs the hooks, because they reach the log and the failure
 * settings only through rb. A test chains hand-made nodes and passes them to render, which sizes
 * the device, buckets the list, runs the loop and frees the buckets. TearDown stops the loop, then
 * checks that no node outlived the test.
 */
#include "tests/pfvra/lr/lr_fixture.h"

#include <string>

recording_backend *rb;

static std::string node_name(const gob_node *n)
{
    return "#" + std::to_string(n->extent.seq);
}

static int span(lr_object *o)
{
    rb->log.push_back("span " + node_name(o->node) + " row " + std::to_string(lr_current_scanline()) +
                      " x " + std::to_string(o->x) + " w " + std::to_string(o->width));
    return 1;
}

static int finish(lr_object *o)
{
    rb->log.push_back("finish " + node_name(o->node));
    // The line is logged before the answer, so a failing finish still counts as one that ran.
    // Nodes in a rendered list are numbered from 1, so the default of 0 fails none.
    return o->node->extent.seq == rb->fail_finish_seq ? err_fail(ERR_NO_MEMORY) : 1;
}

static int background_finish(lr_object *)
{
    rb->log.push_back("background finish");
    return 1;
}

static const render_hooks hooks = {
    [](device_record *, int converted, const char *label) {
        rb->log.push_back("start_page " + std::to_string(converted) + " " + label);
        return rb->fail_start ? err_fail(ERR_NO_MEMORY) : 1;
    },
    []() { return 1; },
    [](gob_node **, device_record *) { return 1; },
    [](lr_object *o) {
        // The background object is told apart by its address before any node is read. It gets no
        // span function here, so it logs no span lines.
        if (o == lr_background_object()) {
            rb->log.push_back("prepare background");
            o->finish = background_finish;
            return rb->fail_background ? err_fail(ERR_NO_MEMORY) : 1;
        }
        rb->log.push_back("prepare " + node_name(o->node));
        o->span = span;
        o->finish = finish;
        return o->node->extent.seq == rb->fail_prepare_seq ? err_fail(ERR_NO_MEMORY) : 1;
    },
    []() {
        i32 row = lr_current_scanline();
        rb->log.push_back("emit " + std::to_string(row));
        rb->emitted++;
        if (rb->on_emit) rb->on_emit(row);
        return row == rb->fail_emit_row ? err_fail(ERR_NO_MEMORY) : 1;
    },
    [](int *repeat) {
        rb->log.push_back("end_page");
        *repeat = rb->repeat_passes > 0;
        // With repeat_passes 1 the first call asks for a repeat and counts down to 0; the second
        // lets the page end.
        if (rb->repeat_passes > 0) rb->repeat_passes--;
        return rb->fail_end ? err_fail(ERR_NO_MEMORY) : 1;
    },
    [](gob_node *) { return 1; },
    []() {
        rb->log.push_back("abort_cleanup");
        rb->cleanups++;
    },
};

void recording_backend_install(void)
{
    lr_install_hooks(&hooks);
}

gob_node *lr_test_node(i32 op, i32 first, i32 end, i32 left, i32 right, i32 delay)
{
    gob_node *n = op == GOB_OP_LAYER_BEGIN ? gob_ctl_layer_begin()
                : op == GOB_OP_CLIP_USE    ? gob_ctl_clip_use(0)
                : op == GOB_OP_CLIP_END    ? gob_ctl_clip_end()
                                           : gob_ctl_background();
    n->extent = gob_extent{first, end, left, right, right - left, 0, {0, 0, 0, 0}};
    n->render_level = (i16)delay;
    return n;
}

gob_node *lr_test_chain(const std::vector<gob_node *> &nodes)
{
    for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i]->chain = nodes[i + 1];
    return nodes.empty() ? nullptr : nodes[0];
}

void lr_test::SetUp()
{
    pf_lib_test::SetUp();
    rb = &backend;
    recording_backend_install();
    rip_set_abort(0);
    rip.progress_fn = nullptr;
    // Counted before lr_init, so nodes made there must be gone after lr_exit as well.
    live_at_start = gob_live_nodes();
    ASSERT_EQ(lr_init(), 1);
}

void lr_test::TearDown()
{
    lr_exit();
    rip_set_abort(0);
    rip.progress_fn = nullptr;
    EXPECT_EQ(gob_live_nodes(), live_at_start);
    rb = nullptr;
    pf_lib_test::TearDown();
}

int lr_test::render(gob_node *list, i32 height, i32 width, const char *label)
{
    dev.height = height;
    dev.width = width;
    if (!sur_bucket_list(list, height)) {
        // After a failed bucketing the chain is still held here; without this release the live
        // count in TearDown would be off.
        gob_unref_tree(list, GOB_HOLD_CHAIN, 1);
        return 0;
    }
    int ok = lr_render(&dev, 1, label);
    sur_free_buckets();
    return ok;
}
