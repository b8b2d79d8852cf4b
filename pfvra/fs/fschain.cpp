// The two file-system chains and the layers that rewrite or filter names: "[pf]", "[tmp]", the
// caller's file access and the pass-through layer that holds the place of "[font]"/"[eudc]".
#include "pfvra/fs/fschain.h"

#include "pfvra/general/err.h"
#include "pfvra/general/lib_state.h"
#include "pfvra/lf/lfile.h"
#include "pfvra/mswin32/winfiles.h"
#include "platform/win32/win32.h"

#include <cstring>

#define ERR_ALIAS_ESCAPE 601024
#define NAME_MAX_LEN 260


// 1 when a path component of rest is "..": such a name would leave the alias's folder.
static int climbs_out(const char *rest)
{
    const char *p = rest;
    while (*p) {
        size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        p += n;
        if (*p)
            p++;
    }
    return 0;
}

// dir + "\" + rest into out (NAME_MAX_LEN bytes); 0 when it does not fit.
static int join(char *out, const char *dir, size_t dir_len, const char *rest)
{
    size_t rl = strlen(rest);
    if (dir_len + rl + 2 > NAME_MAX_LEN)
        return 0;
    memcpy(out, dir, dir_len);
    out[dir_len] = '\\';
    memcpy(out + dir_len + 1, rest, rl + 1);
    return 1;
}

// "[pf]name" -> "<library directory>\name", for reading only.  Other refusals are silent; a name
// that climbs out of the folder with ".." is refused with 601024.
static stream *pf_open(layer *l, const char *name, const char *mode)
{
    if (strncmp(name, "[pf]", 4) != 0)
        return layer_pass(l, name, mode);
    if (strcmp(mode, "r") != 0 && strcmp(mode, "rb") != 0)
        return nullptr;
    const char *rest = name + 4;
    if (climbs_out(rest))
        return err_issue_s(ERR_ALIAS_ESCAPE, name), nullptr;
    const char *dir = rip_library_dir();
    char full[NAME_MAX_LEN];
    if (!dir || !join(full, dir, strlen(dir), rest))
        return nullptr;
    return layer_pass(l, full, mode);
}

// "[tmp]name" -> "<temporary folder>\name"; refusals are silent.
static stream *tmp_open(layer *l, const char *name, const char *mode)
{
    if (strncmp(name, "[tmp]", 5) != 0)
        return layer_pass(l, name, mode);
    char dir[NAME_MAX_LEN], full[NAME_MAX_LEN];
    DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n >= sizeof dir)
        return nullptr;
    while (n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/'))
        n--;
    if (!join(full, dir, n, name + 5))
        return nullptr;
    return layer_pass(l, full, mode);
}

static access_fn access_hook;

access_fn fs_register_access(access_fn fn)
{
    access_fn old = access_hook;
    access_hook = fn;
    return old;
}

static stream *access_open(layer *l, const char *name, const char *mode)
{
    if (!access_hook)
        return layer_pass(l, name, mode);
    char buf[NAME_MAX_LEN] = {};
    const char *to = access_hook(name, mode, buf);
    if (!to)
        return nullptr;
    buf[NAME_MAX_LEN - 1] = 0;  // a rewrite that filled the buffer still ends inside it
    return layer_pass(l, to, mode);
}

static stream *pass_open(layer *l, const char *name, const char *mode) { return layer_pass(l, name, mode); }

// ---- files on disk by name

// The name the Windows files of the general chain would be given to write `name`, in out; 0 when
// another layer serves it or the caller's file access refuses it.
static int disk_name(const char *name, char out[NAME_MAX_LEN])
{
    if (!name || !*name || name[0] == '[' || lfile_exists(name))
        return 0;
    const char *to = name;
    if (access_hook) {
        out[0] = 0;
        if (!(to = access_hook(name, "wb", out)))
            return 0;
        out[NAME_MAX_LEN - 1] = 0;
        if (to[0] == '[')
            return 0;
    }
    if (to != out) {
        if (strlen(to) >= NAME_MAX_LEN)
            return 0;
        strcpy(out, to);
    }
    return 1;
}

int fs_disk_name(const char *name, char out[FS_NAME_MAX]) { return disk_name(name, out); }

// A layer that only opens: the other slots are never reached through it, since every stream
// carries the table of the back end that made it.
#define OPEN_ONLY_LAYER(open_fn)                                                                   \
    {open_fn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,    \
     nullptr, nullptr, nullptr, nullptr, nullptr, layer_pass_temp}

const file_ops pf_alias_ops = OPEN_ONLY_LAYER(pf_open);
const file_ops tmp_alias_ops = OPEN_ONLY_LAYER(tmp_open);
const file_ops access_layer_ops = OPEN_ONLY_LAYER(access_open);
const file_ops pass_layer_ops = OPEN_ONLY_LAYER(pass_open);

// The nodes of both chains; one set per process.  Both hold "[tmp]": devices write their pages
// and scripts open files through the general chain, so a "[tmp]" name reaches the temporary
// folder there too; it comes before the caller's file access, which then sees the real path.
static layer g_stdio, g_w32, g_access, g_tmp, g_font, g_pf, g_lf, g_mem;
static layer s_stdio, s_w32, s_tmp, s_font, s_pf;

int fs_chains_init(void)
{
    g_stdio = {&stdio_file_ops, nullptr};
    g_w32 = {&w32_file_ops, &g_stdio};
    g_access = {&access_layer_ops, &g_w32};
    g_tmp = {&tmp_alias_ops, &g_access};
    g_font = {g_font.ops ? g_font.ops : &pass_layer_ops, &g_tmp};
    g_pf = {&pf_alias_ops, &g_font};
    g_lf = {&lfile_ops, &g_pf};
    g_mem = {&mfile_ops, &g_lf};
    s_stdio = {&stdio_file_ops, nullptr};
    s_w32 = {&w32_file_ops, &s_stdio};
    s_tmp = {&tmp_alias_ops, &s_w32};
    s_font = {s_font.ops ? s_font.ops : &pass_layer_ops, &s_tmp};
    s_pf = {&pf_alias_ops, &s_font};
    rip.general_chain = &g_mem;
    rip.system_chain = &s_pf;
    return 1;
}

void fs_chains_exit(void)
{
    rip.general_chain = nullptr;
    rip.system_chain = nullptr;
}

void fs_set_font_layer(const file_ops *ops)
{
    g_font.ops = s_font.ops = ops ? ops : &pass_layer_ops;
}
