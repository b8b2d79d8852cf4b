// Render-loop tests: a recording back end whose hooks log what they are asked, hand-made render
// lists of control nodes with chosen extents, and a small device record.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/gob/gob.h"
#include "pfvra/lr/lr.h"
#include "pfvra/pri/pri.h"
#include "pfvra/sur/sur.h"
#include "tests/support/pf_test.h"

// The recording back end: every hook appends a line to log; fail_* make a hook fail.
struct recording_backend {
    std::vector<std::string> log;
    int repeat_passes = 0;                 // end_page asks for this many repeats
    int fail_start = 0, fail_background = 0, fail_end = 0, fail_finish_seq = 0;
    int fail_prepare_seq = 0;              // prepare_object of the node with this sequence number
    i32 fail_emit_row = -1000000;
    std::function<void(i32 row)> on_emit;  // runs inside emit_scanline
    i32 emitted = 0;
    i32 cleanups = 0;
};
extern recording_backend *rb;

void recording_backend_install(void);

// Control nodes with extents [first, end) x [left, right) and a delay; the caller chains them.
gob_node *lr_test_node(i32 op, i32 first, i32 end, i32 left, i32 right, i32 delay = 0);
// Chains nodes in order; returns the head.
gob_node *lr_test_chain(const std::vector<gob_node *> &nodes);

class lr_test : public pf_lib_test {
protected:
    recording_backend backend;
    device_record dev{};
    i32 live_at_start = 0;
    void SetUp() override;
    void TearDown() override;
    // Buckets the list, renders, frees the buckets; the render's answer.
    int render(gob_node *list, i32 height, i32 width = 100, const char *label = "1");
};
