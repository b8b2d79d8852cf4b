// The port's settings pages (ConfigurePort) as a property sheet of headless dialogs.
#pragma once
#include "vrm/vrm.h"

#define VRM_DLG_SETTINGS 136
#define VRM_DLG_STATUS 137
#define VRM_DLG_VERSION 138
#define VRM_DLG_SETTINGS_FULL 139

// Property sheet notifications (WM_NOTIFY codes) and the status page's timer tick.
#define VRM_PSN_SETACTIVE ((UINT)-200)
#define VRM_PSN_KILLACTIVE ((UINT)-201)
#define VRM_PSN_APPLY ((UINT)-202)
#define VRM_WM_TIMER 0x0113u

struct vrm_nmhdr {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// What plays the user of the sheet: gets the pages (the first one active) and answers IDOK (the
// sheet applies) or IDCANCEL.  Null: the sheet cannot be shown, and ConfigurePort asks instead.
typedef int (*vrm_sheet_runner)(HWND *pages, int count, void *ctx);
void vrm_set_sheet_runner(vrm_sheet_runner runner, void *ctx);
// Sends a page a property sheet notification.
void vrm_sheet_notify(HWND page, UINT code);
