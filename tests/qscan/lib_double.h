// A recording double of the image library calls the data source makes.  It keeps every call as a
// line of text, answers from what the test set, and "renders" a known test image into the
// memory image or (as a real BMP file, written by netpbm's ppmtobmp) into the file the device
// parameters name, honouring the mirror matrix and the red-blue exchange the source asks for.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pfvra/api/api.h"

struct lib_double {
  // What the test sets.
  int init_result = 1;
  int init_error = 0;                 // code pending after a failed init
  int render_error = 0;               // code a render fails with (0: it succeeds)
  bool no_scanner = false;            // scan_cmap answers null with 1301046 pending
  std::string feeder_state = "loaded";  // the scanner's "document_feeder" property
  std::function<void()> during_render;  // runs inside the render, before it paints

  // What the double saw.
  std::vector<std::string> calls() const;
  // The calls whose line starts with prefix.
  std::vector<std::string> calls_of(const std::string &prefix) const;
  bool aborted() const { return abort_count.load() > 0; }
  bool errored_now() const { return error_code != 0; }
  std::atomic<int> abort_count{0};
  std::atomic<int> status_count{0};
  memory_image_desc desc{};           // the last memory image opened
  int cmaps_live = 0;

  // The status text the watcher reads (any thread).
  void set_status(const std::string &text);
  std::string status_text();

  // The test image: sample c (0..2) of pixel (x, y) for the given depth (1, 8 or 24); 1-bit
  // images give 0 or 255.
  static int sample(int depth, int x, int y, int c);

  // Installs a fresh double in place of the library.
  static lib_double &install();
  // Puts the library back and forgets the double.
  static void remove();

  // Internal state used by the table's functions.
  mutable std::mutex lock;
  std::vector<std::string> log;
  std::string status;
  int error_code = 0;
  bool flipped = false, swapped = false;
  std::string device;
  std::string render_filename;
  std::atomic<int> aborting{0};
  int (*progress)(int, const char *) = nullptr;
  void record(const std::string &line);
};

extern lib_double *the_double;
