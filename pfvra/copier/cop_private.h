// Inside the copier printer: the device record, the stored frames and the helpers its files share.
#pragma once
#include "pfvra/copier/cop.h"
#include "pfvra/pri/pri.h"

struct csc_converter;
struct jpeg_info;
struct jpeg_card_tables;
struct command_entry;

#define COP_MAX_FRAMES 12
#define COP_PLANES 4
#define COP_STOP_CHANGES 600   // status changes (about a minute) a stopping copier may stay busy
#define COP_MAX_REPEATS 8   // renderings of one page whose blocks came out unsound

// The copier's job record as print_page receives it: the paper size first.
struct cop_job {
    f32 paper_width, paper_height;   // millimetres
};

// One stored toner plane: packed coded blocks (each closed by a restart marker on a 4-byte
// boundary), or height lines of width raw bytes.
struct cop_plane {
    u8 *data;          // library pool, null when the frame has no such plane
    u32 size;
    i32 *blocks;       // coded mode: padded size of each block
};

struct cop_frame {
    cop_plane plane[COP_PLANES];
    i32 coded;         // the planes are coded blocks (else raw lines; coded later when memory is short)
    i32 eject, black;
    i32 copies_left;
    f64 quality;
    i32 side;          // 0 simplex, 1 front, 2 back
    // Printing: the strip decoder (coded planes) and the planes' copies in card-reachable memory
    // while the card streams them (the library pool need not be reachable).
    jpeg_info *dec;
    jpeg_card_tables *tables;
    u8 *card[COP_PLANES];
    u32 card_tag[COP_PLANES];
    i32 pair;          // 1: the first page of a pair (the next one prints with it in one run)
    // Render-while-printing (cop_rwup.cpp): the frame's own program, the queue position at which
    // its last sheet's wait entry runs, and whether it is handed to the running page.
    command_entry *rw_program;
    u32 rw_tag;
    u32 rw_wait;
    i32 rw_handed;
    cop_frame *rw_partner;   // the second page of a pair whose program this frame holds, or null
};

// The page being taken in, per plane.  Coded mode: the card codes each block into one of
// COP_SLOTS slots of `budget` bytes in card-reachable memory (card memory, else locked host pages),
// and once its coding is through the block is checked and packed into the plane, which grows in the
// library pool: the memory the card is given for a page is a few blocks per plane, whatever the
// paper size.  Raw mode: the plane itself, in the library pool.
#define COP_SLOTS 8
struct cop_writer {
    u8 *slots;
    u32 tag;
    u32 coded[COP_SLOTS];     // coded byte counts the card reports
    u32 done_at[COP_SLOTS];   // main-queue position once the slot's block is coded
    i32 packed;               // blocks packed into the plane so far
    u8 *data;                 // the plane so far (library pool)
    u32 size, room;
    i32 *blocks;              // padded size of each block packed
    u8 *raw;                  // raw mode: the plane in the library pool
};
struct cop_printer {
    device_record rec;
    // Conversion and coding.
    csc_converter *device_conv;       // render pixels to the four toner bytes, built by the first page
    csc_converter *map4;              // a four-channel "output_color_map", or null
    jpeg_info *enc, *enc_last;        // 8-line blocks, and the page's short last block (or null)
    // Geometry.
    i32 top, bottom, left, right, stride;
    f32 paper[2];
    cop_job job;
    // Settings.
    i32 copies, toner_mask, compressed, duplex, rwup, pairing, paper_allowed, batch_limit, batch, ring;
    i32 planes;                       // toner planes in the mask
    char *render_file;                // dump pattern, or null
    // The page in progress.
    i32 lines;                        // lines received
    i32 blocks, blocks_done;          // blocks per page, blocks queued
    i32 budget;                       // bytes one coded block may take
    i32 need;                         // the budget a block of this page overflowing asks for (0: none)
    i32 unsound;                      // a block of this page came back without its end marker
    i32 first_buffer, page_open;
    i32 repeats;                      // renderings of this page so far
    char *options;                    // page options text
    u32 *band;
    u32 band_tag;
    u32 *line;                        // 8 lines of stride pixels (raw mode: of width pixels)
    u32 line_tag;
    cop_writer writer[COP_PLANES];
    // The ring.
    i32 write, retire, stored;
    cop_frame frame[COP_MAX_FRAMES];
    i32 job_open;                     // the link is held and a job begun
    // Card buffers of the programs that stream stored frames to the copier: two strip buffers of
    // strip_lines x stride bytes (the first kept blank for margins) and the program buffer.
    i32 strip_lines;
    u8 *strip[3];                     // the third only when rendering while printing
    u32 strip_tag[3];
    command_entry *program;
    u32 program_tag;
    i32 program_room;                 // entries
    cop_frame *streaming;             // the frame whose program the secondary queue runs, or null
    cop_frame *streaming_pair;        // the second page of a paired run, or null
    u32 stream_pending;               // entries of the run the card is not given until the copier took it
    // Render-while-printing (cop_rwup.cpp): the ping-pong page running on the card, the frames
    // handed to it (not yet retired), where the next frame's sheets start in the secondary queue,
    // the frame handed last, and the run's toner mask and sheets asked of the copier.
    i32 rw_open, rw_handed;
    u32 rw_next;
    cop_frame *rw_last;
    i32 rw_mask, rw_sheets;
    i32 rw_reprint;                   // the running page takes more frames (the copier prints until stopped)
    i32 rw_pairing;                   // the copier took the running page's pair on one drum
    // The frames the running page prints, in order, with the sheets asked of each (a pair's holder
    // with its partner; gone: given back while the page ran, its sheets taken as printed), so that
    // a page the copier cuts short settles the copies it left.
    struct {
        cop_frame *f, *v;
        i32 sheets, gone;
    } rw_run[2 * COP_MAX_FRAMES];
    i32 rw_runs;
    i32 rw_batch;                     // frames of the duplex batch counted as handed last
    i32 rw_cut;                       // a page came back short: its sheets print again
    i32 rw_again;                     // the sheets a page cut short left are being handed again
    i32 rw_limit;                     // the running page has all the sheets the copier takes at once
    i32 reclaim_on;                   // the memory-pressure callbacks are registered
};

// The plane order: plane p takes byte plane_channel[p] of the 4-byte toner pixels.
extern const int cop_plane_channel[COP_PLANES];
// Whether plane p is stored for a page with these flags under the device's toner mask.
int cop_plane_wanted(const cop_printer *d, int p, int black_only);

const copier_protocol_ops *cop_ops(void);
void cop_record_free(cop_printer *d);   // the record and everything it holds
int cop_link_ok(void);
void cop_status_set(i32 uncompressed, i32 compressed, f32 quality);

// Framestore (page intake).
int cop_begin_page(device_record *dev, int converted, const char *options);
edil_band_state *cop_next_band_buffer(device_record *dev, edil_band_state *band);
int cop_end_page(device_record *dev, int *repeat);
void cop_page_free(cop_printer *d);
void cop_frame_free(cop_frame *f);
int cop_make_converter(cop_printer *d, int converted);
// The room a coded plane of the device's page is first given in the library pool (it grows when
// the page needs more).
u32 cop_plane_estimate(const cop_printer *d);

// Card programs (cop_program.cpp).
// Strip buffers and the program buffer for the device's geometry: strips of 200 lines, then 8
// fewer at a time down to 8; 0 (the allocator's error recorded) when even 8 lines cannot be had.
int cop_alloc_dma(cop_printer *d);
void cop_free_dma(cop_printer *d);
// The plain program of frame f into out (room entries): every present plane, in plane order, from
// the top margin through its strips to the bottom margin, closed by a jump back to the start so
// the card runs it once per sheet.  The entries written (or needed, with out null); -1 when room
// is too small.  Coded strips get their end-of-image byte in the stored plane.
int cop_program_plain(cop_printer *d, cop_frame *f, command_entry *out, int room);
// Starts streaming frame f for this many sheets: the decoder, the planes locked, the program
// built, the copier's page registers and the secondary queue redirected into the program.
int cop_stream_start(cop_printer *d, cop_frame *f, int sheets);
// Waits until the card has sent the program's sheets, gives the secondary queue its ring back and
// unlocks the planes; 1 when nothing was streaming.
int cop_stream_end(cop_printer *d);
void cop_frame_release_decoder(cop_frame *f);
// The first half of cop_stream_start: cop_frame_ready, making room when the planes do not fit;
// cop_frame_unready gives the copies back.
int cop_stream_prepare(cop_printer *d, cop_frame *f);

// Render-while-printing (cop_rwup.cpp): stored frames go to one ping-pong page that runs on the
// card while later pages render.  cop_rwup_print hands over what is ready (with force: everything,
// then waits until the copier has it all); cop_rwup_retire gives back the frames whose sheets the
// card has sent; cop_rwup_stop abandons the running page (abort, failure, destroy) and gives back
// every frame's card memory.
int cop_rwup_print(cop_printer *d, int force);
void cop_rwup_retire(cop_printer *d);
int cop_rwup_stop(cop_printer *d);
// The card program of frame f (mask_planes: the planes present) for a run of strips of
// d->strip_lines lines: for each plane `cop_rwup_strips` slots of `entries` entries, each ending
// with the send of one strip, the sheet closed by a wait entry (word 3: the queue position of the
// last sheet's wait) and a jump back for the next copy; then a tail that idles.  The entries
// written, or needed with out null; *entries gets the slot size.
int cop_program_rwup(cop_printer *d, cop_frame *f, command_entry *out, int room, u32 wait_at, int *entries);
int cop_rwup_strips(const cop_printer *d);
// Adds frame f (`sheets` sheets) to the running page behind the frame handed last: the sheets,
// 0 when the page cannot take it (it ended, or the card is past the last frame), -1 on failure.
int cop_reprint_frame(cop_printer *d, cop_frame *f, int sheets);
// A one-component JPEG table set of `lines` lines of `width` samples at quality, with card tables,
// for coding or (decode 1) decoding.
jpeg_info *cop_block_coder(i32 width, i32 lines, f64 quality, int decode);

// Memory pressure (cop_room.cpp).
// Frame f again at quality q2 (its planes coded at q1, or raw): each block decoded (or taken from
// the raw plane) and coded on the card; the frame is coded from then on.
int cop_recompress(cop_printer *d, cop_frame *f, f64 q1, f64 q2);
// Blocks a recompression hands the card before it packs the first of them (2: the card codes one
// while the host hands over the next; 1: one at a time).  The same bytes either way.
extern int cop_recode_sets;
// Memory for frame f when the card cannot be given its planes, in this order: the run the copier
// prints ends (its frames give their memory back), pairing ends for the job, then the frame is
// coded again 10 lower (not below 0), a raw frame coded at its quality.  0 when nothing can be
// done (quality 0 already, or the coding failed).
int cop_make_room(cop_printer *d, cop_frame *f);
// The callback of the card memory (levels 0 and 1) and the page-lock budget (0 and 0x7FFFFFFF):
// above 999999 every stored frame is printed.  Removed while the device prints.
void cop_reclaim(void *object, int level);
int cop_reclaim_register(cop_printer *d);
void cop_reclaim_unregister(cop_printer *d);

// Printing.
int cop_print_frames(cop_printer *d, int force);
// Whether stored frames should go to the copier now: always with force or a full ring; in simplex
// as soon as a frame is stored, in duplex once a batch of pairs is stored.
int cop_ready_to_print(const cop_printer *d, int force);
int cop_wait_idle(cop_printer *d);
// One status change of the copier awaited: 0 on an abort request, a failed wait, or link errors
// (301009, the copier's print aborted).
int cop_next_change(void);
// After print_page: when it started a page, waits until the copier shows it (busy, printing, or
// the count of a run already over); 0 on an abort, a failed wait or a link error.
int cop_wait_started(int started);
// Sheets the copier finished of the `expected` a run asked for: the card's pass counter divided
// by the planes per sheet, or the protocol's count when that is lower.
// A paired run (two pages in turn) counts whole pairs only.
int cop_sheets_done(int expected, int planes, int paired = 0);
int cop_flush_copier(cop_printer *d);
void cop_abort_page(device_record *dev);
int cop_destroy(device_record *dev);

// Pairing: two stored pages in one run, their planes in turn (cop_pair.cpp).
// The program of plane p of frame f alone (no closing jump), as cop_program_plain builds it; -1
// when room is too small.  An eject frame (no planes) has one program, for any p.
int cop_program_plane(cop_printer *d, cop_frame *f, int p, command_entry *out, int room);
// The program of a pair: for each plane, g's then v's, each followed (with more than one plane)
// by a branch to the next plane program, the last one to the closing jump back to the start; one
// pass of it prints a sheet of each page.  Not woven: all of g's planes, then all of v's (two
// sheets one after the other, for a copier that will not take the pages on one drum).  The
// entries, or -1 when room is too small.
int cop_program_pair(cop_printer *d, cop_frame *g, cop_frame *v, command_entry *out, int room, int woven = 1);
// Frame f made ready for the card (planes where the card reads them, the strip decoder); 0 when
// that cannot be had.  Making room is the caller's.
int cop_frame_ready(cop_printer *d, cop_frame *f);
void cop_frame_unready(cop_frame *f);
// The copier's page registers set and the secondary queue pointed at the program buffer, to run
// through `entries` of it `runs` times once cop_stream_commit gives the card the entries (after
// the copier took the run).
int cop_stream_go(cop_printer *d, int entries, int runs);
void cop_stream_commit(cop_printer *d);
// Starts streaming the pair g, v for `sheets` sheets (a sheet of each per pass).  1 started; 0
// failed; -1 when the frames could not both be made ready and pairing was switched off to make
// room (print g alone).
int cop_pair_stream_start(cop_printer *d, cop_frame *g, cop_frame *v, int sheets);
// Refreshes the pair marks of the frames stored in simplex (1, 0, 1, ... from the retire index,
// with pairing on and one copy; else none) and answers the partner of the oldest stored frame:
// null when it prints alone, *wait set when its partner is not stored yet (print it alone only
// with force).
cop_frame *cop_pair_partner(cop_printer *d, int force, int *wait);
// Pairing off for the rest of the job: marks cleared, decoders released.
void cop_pairing_off(cop_printer *d);
// When a run is open and the copier still prints it: waits for its sheets and ends the run
// (its planes leave card memory).  1 when memory was given back so, 0 when no run is open, -1
// when the wait failed (the error recorded).
int cop_room_from_run(cop_printer *d);
// Before a run: the copier's start register set, and the protocol resynchronised when the card
// has not finished the secondary queue's entries (a program left running).
int cop_run_prepare(cop_printer *d);
