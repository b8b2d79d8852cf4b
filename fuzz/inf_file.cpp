// INF files of the set-up: any bytes open to a file or a clear failure, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/setupapi/sa_inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char path[] = "/tmp/inf_fuzz_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        unlink(path);
        return 0;
    }
    close(fd);
    UINT line = 0;
    HINF inf = SetupOpenInfFileA(path, nullptr, INF_STYLE_WIN4, &line);
    if (inf != INVALID_HANDLE_VALUE) {
        // Without file operations the section is only looked up.
        SetupInstallFromInfSectionA(nullptr, inf, "BRVA_Inst", 0, nullptr, nullptr, SP_COPY_NEWER, nullptr, nullptr,
                                    nullptr, nullptr);
        SetupCloseInfFile(inf);
    }
    unlink(path);
    return 0;
}
