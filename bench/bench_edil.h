// The display-list back end on a temporary machine with one simulated board running on its own
// thread, for the benchmarks that render through it: the pool, the card layer, colour, scan
// conversion, the render loop and the back end's hooks.  The machine folder goes with the record.
#pragma once
#include <filesystem>
#include <string>

#include "pfvra/api/w32_chunk.h"
#include "pfvra/csc/csc.h"
#include "pfvra/edil/edil.h"
#include "pfvra/general/lib_pool.h"
#include "pfvra/gob/paint.h"
#include "pfvra/lr/lr.h"
#include "pfvra/os/os.h"
#include "pfvra/si/si.h"
#include "pfvra/si/si_mem.h"
#include "pfvra/ssc/ssc.h"
#include "platform/board/board.h"
#include "platform/nt/nt.h"
#include "platform/win32/win32.h"

struct bench_edil_machine {
    std::string folder;
    bool ready = false;
    bench_edil_machine()
    {
        msqm_init(&w32_chunk_hooks);
        std::string tmpl = (std::filesystem::temp_directory_path() / "pfbench-XXXXXX").string();
        if (!mkdtemp(tmpl.data()) || !w32_machine_create(tmpl.c_str())) return;
        folder = tmpl;
        w32_machine_set(folder.c_str());
        bd_fixture fx{};
        fx.slot[0] = 0;
        fx.board[0] = bd_config{518, 32u << 20, -1, 0, 0};
        fx.count = 1;
        fx.memory_mb = 512;
        if (!nt_machine_start(&fx) || !OS_init() || !si_init() || !ehm_init() || !si_open(0, 0)) return;
        bd_run_free(nt_board(0), 1);
        if (!elm_board_start()) return;
        csc_init();
        csc_render_init();
        shared_tables_init();
        ssc_init();
        lr_init();
        edil_install_ops();
        ready = true;
    }
    ~bench_edil_machine()
    {
        if (folder.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};
