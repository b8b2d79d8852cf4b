// pfdialogs as a user runs it on the machine made by scripts/make-machine.sh: one language's
// pictures, every program's dialogs and boxes among them (the installation tools' boxes from their
// runs on throw-away machines), and the machine as it was: its registry unchanged and no
// throw-away machine left behind.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pf_run.h"
#include "tests/support/pf_test.h"

namespace fs = std::filesystem;

namespace {

// The registry file without what the system and the driver write whenever they start (the
// hardware resource map, the forms the driver adds for its papers).
std::string kept_registry(const fs::path &file)
{
    std::string all = pf_read_file(file.string()), kept;
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        std::string line = all.substr(at, end - at);
        std::string key = line.size() > 2 ? line.substr(2) : "";
        if (key.rfind("Hardware", 0) != 0 && key.rfind("System\\CurrentControlSet\\Control\\Print\\Forms", 0) != 0)
            kept += line;
        at = end;
    }
    return kept;
}

class PfDialogs : public pf_user_run_test {};

TEST_F(PfDialogs, WritesEveryDialogAndLeavesTheMachineAsItWas)
{
    fs::path registry = machine() / "registry" / "HKLM.reg", tmp = scratch / "tmp", out = scratch / "pictures";
    fs::create_directories(tmp);
    std::string before = kept_registry(registry);
    ASSERT_FALSE(before.empty());
    int status = -1;
    std::string said = pf_command("cd '" + work().string() + "' && TMPDIR='" + tmp.string() +
                                      "' ASAN_OPTIONS=detect_leaks=0 '" PF_BINARY_DIR "/tools/pfdialogs' --out '" +
                                      out.string() + "' --lang en 2>/dev/null",
                                  &status);
    EXPECT_EQ(status, 0) << said;
    std::vector<std::string> files = pf_files_in(out);
    EXPECT_EQ(said, "pfdialogs: " + std::to_string(files.size()) + " pictures in " + out.string() + "\n");
    for (const char *name :
         {"pfzlv2-2000-paper-en.png", "pfzlv2-3000-finishing-en.png", "pfzlv2-4000-layout-en.png",
          "pfzlv2-5000-graphics-en.png", "pfzlv2-6000-fonts-en.png", "pfzlv2-8000-en.png", "pfzlv2-2516-en.png",
          "pfzlv2-box1-en.png", "qscan-1010-en.png", "qscan-1011-no-toner-en.png", "qscan-116-en.png", "qscan-109-en.png", "vrm-136-en.png",
          "vrm-139-en.png", "vrm-137-en.png", "vrm-138-en.png", "vrm-rendering-error-en.png", "vrm-operator-en.png",
          "vrm-no-port-1-en.png", "vrm-high-performance-1-en.png", "vrm-no-interpreter-1-en.png",
          "vrm-no-hardware-1-en.png", "vrm-no-hardware-2-en.png", "vrm-no-subprocess-1-en.png", "pfadiag-window-en.png",
          "vrinst-install-1-en.png", "vrinst-install-2-en.png", "vrinst-no-inf-2-en.png",
          "vrinst-not-administrator-1-en.png", "vrinst-wrong-system-1-en.png", "vrm_reg-memory-changed-1-en.png",
          "vrm_reg-memory-changed-2-en.png", "vrm_reg-corrected-1-en.png", "vrm_reg-registry-error-1-en.png",
          "vrm_reg-wrong-system-1-en.png", "vrm_rm-remove-1-en.png", "vrm_rm-remove-2-en.png",
          "vrm_rm-nothing-installed-1-en.png", "vrm_rm-printer-attached-2-en.png",
          "vrm_rm-printer-attached-3-en.png", "vrm_rm-not-administrator-1-en.png", "vrm_rm-wrong-system-1-en.png",
          "vrant5di-install-1-en.png"})
        EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_EQ(kept_registry(registry), before) << "the machine's registry changed";
    EXPECT_TRUE(fs::is_empty(tmp)) << "a throw-away machine was left behind";
}

}  // namespace
