// The 64Base extension of a 16Base pack: found beside the pack's folder as
// "<parent>/ipe/<pack name up to its first dot>/64base/info.ic".  A pack without one, or with
// one that cannot be used, stays at 16Base and leaves no error behind.
#include <cstring>
#include <string>

#include "pfvra/general/err.h"
#include "pfvra/general/stream.h"
#include "pfvra/pcd/pcd_read.h"
#include "pfvra/rip/rip_state.h"
#include "pfvra/sqm/pool.h"

static bool separator(char c) { return c == '/' || c == '\\'; }

// The extension's "info.ic" for a pack path.
std::string pcd_extension_path(const char *path)
{
    std::string p = path ? path : "";
    size_t slash = std::string::npos;
    for (size_t i = 0; i < p.size(); i++)
        if (separator(p[i]))
            slash = i;
    std::string folder = slash == std::string::npos ? "" : p.substr(0, slash);
    std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string parent;
    if (slash == std::string::npos) {
        parent = "..";
    } else {
        size_t up = std::string::npos;
        for (size_t i = 0; i < folder.size(); i++)
            if (separator(folder[i]))
                up = i;
        parent = up == std::string::npos ? "" : folder.substr(0, up);
    }
    std::string stem = file.substr(0, file.find('.'));
    return (parent.empty() ? "" : parent + "/") + "ipe/" + stem + "/64base/info.ic";
}

int pcd_find_extension(pcd_file *f)
{
    if (f->highest_level != PCD_LEVEL_16BASE)
        return f->highest_level == PCD_LEVEL_64BASE;
    std::string path = pcd_extension_path(f->name);
    stream *info = stream_open(rip.general_chain, path.c_str(), "rb");
    if (!info) {
        err_clear();
        return 0;
    }
    // The extension's component files are not read by this reader: the pack is served at 16Base.
    stream_close(info);
    err_clear();
    return 0;
}

void pcd_extension_free(pcd_file *) {}
