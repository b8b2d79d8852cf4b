// Shared blocks of any content, as a sub-process would find one another process damaged or
// filled: the reader either refuses the positions and count or delivers at most the ring's bytes
// without reading outside it; what it delivers goes through the insertion of the render line and
// the creator search, and the input read as a status text through the localisation.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "vrm/vrm.h"

namespace {

std::string machine;

void remove_machine(void)
{
    std::error_code ec;
    std::filesystem::remove_all(machine, ec);
}

vrm_shared_block *block(void)
{
    static vrm_shared_block *b;
    if (!b) {
        char dir[] = "/tmp/vrm-fuzz-XXXXXX";
        if (!mkdtemp(dir) || !w32_machine_create(dir))
            abort();
        w32_machine_set(dir);
        machine = dir;
        atexit(remove_machine);
        HANDLE mapping;
        if (!(b = vrm_block_create(1, &mapping)))
            abort();
    }
    return b;
}

int32_t word(const uint8_t *p) { return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    vrm_shared_block *b = block();
    b->read_pos = word(data) % 7000;
    b->write_pos = 0;
    b->count = word(data + 4) % 7000;
    size_t room = 1 + (size_t)(uint16_t)word(data + 8) % 9000;
    size_t n = size - 12 < VRM_RING_SIZE ? size - 12 : VRM_RING_SIZE;
    memcpy(b->ring, data + 12, n);
    vrm_set_flag(b->end_of_job, 1);
    vrm_set_flag(b->abort, data[8] & 1);
    ResetEvent(vrm_handle(b->data_event));
    vrm_reader r = {};
    vrm_job_state js = {};
    js.first_chunk = 1;
    js.pending = "set_dev_param(\"rwup\", 1);\r\n";
    std::string out;
    for (int rounds = 0; rounds < 100; rounds++) {
        std::string buf(room + js.pending.size(), '\0');
        size_t got = vrm_ring_read(b, (uint8_t *)buf.data(), room, &r);
        if (!got)
            break;
        if (got > room || got > VRM_RING_SIZE)
            abort();
        vrm_find_creator(&js, (const uint8_t *)buf.data(), got);
        if (js.creator.size() > 79)
            abort();
        out.append(buf.data(), vrm_insert_pending(&js, (uint8_t *)buf.data(), got, buf.size()));
    }
    if (out.size() > VRM_RING_SIZE + 27)
        abort();
    std::string text((const char *)data + 12, size - 12);
    vrm_printer_status(vrm_printer_mode(text.c_str()), vrm_wait_detail(text.c_str()));
    if (vrm_status_detail_text(text.c_str(), "operator-detail:").size() > 511)
        abort();
    return 0;
}
