// The property-sheet library stand-in: the order of the sheet protocol, the callback reasons the
// user's actions give, revert, disabled items and the library found by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/psui/psui.h"

namespace {

// A driver that records what it is asked.
struct recorder {
    // Entries stand in call order: "reason" and the sheet reason from driver, "cb", the callback
    // reason and the item's Sel from item_callback.
    std::vector<std::string> log;
    OPTPARAM params[3] = {};
    // This points into params of the same object, so a copied recorder would still refer to the
    // array of its source.
    OPTTYPE type = {sizeof(OPTTYPE), TVOT_COMBOBOX, 0, 3, 0, params, 0};
    OPTITEM items[2] = {};
    COMPROPSHEETUI sheet = {};
    bool fail_init = false;
    LONG apply_answer = CPSUICB_ACTION_ITEMS_APPLIED;
    // Starts at a value other than CPSUI_OK, so the later check proves that the SET_RESULT call
    // came.
    DWORD set_result = 99;
};
// Both callbacks reach their recorder through this pointer, so it is set before each
// CommonPropertySheetUIW call and its target must outlive that call.
recorder *R;

LONG CALLBACK item_callback(CPSUICBPARAM *p)
{
    R->log.push_back("cb" + std::to_string(p->Reason) + ":" + std::to_string(p->pCurItem ? (int)p->pCurItem->Sel : -1));
    // Just an apply can be refused; a selection gets CPSUICB_ACTION_NONE, which psui_select hands
    // back to the runner.
    return p->Reason == CPSUICB_REASON_APPLYNOW ? R->apply_answer : CPSUICB_ACTION_NONE;
}

LONG CALLBACK driver(PROPSHEETUI_INFO *info, LPARAM param)
{
    R->log.push_back("reason" + std::to_string(info->Reason));
    switch (info->Reason) {
    case PROPSHEETUI_REASON_INIT:
        if (R->fail_init)
            return -1;
        for (int i = 0; i < 2; i++) {
            // The items carry the numbers 10 and 11, by which the runner addresses them, and both
            // start with selection 0.
            R->items[i] = {sizeof(OPTITEM), 1, 0, OPTIF_CALLBACK, (ULONG_PTR)(10 + i), nullptr, 0, &R->type, 0, 0};
        }
        R->items[1].Flags |= OPTIF_DISABLED;
        R->sheet.cbSize = sizeof R->sheet;
        R->sheet.pfnCallBack = item_callback;
        R->sheet.pOptItem = R->items;
        R->sheet.cOptItem = 2;
        return info->pfnComPropSheet(info->hComPropSheet, CPSFUNC_ADD_PCOMPROPSHEETUI, (LPARAM)&R->sheet, 0) > 0 ? 1 : -1;
    case PROPSHEETUI_REASON_SET_RESULT:
        R->set_result = (DWORD)((SETRESULT_INFO *)param)->Result;
        return 1;
    default:
        return 1;
    }
}

TEST(Psui, SheetProtocolAndUserActions)
{
    recorder r;
    R = &r;
    // The runner plays the user while CommonPropertySheetUIW is still running, so its calls land
    // in the log between the init and result entries.
    psui_set_runner(
        [](psui_sheet *s, void *) {
            EXPECT_EQ(psui_select(s, 10, 2), CPSUICB_ACTION_NONE);
            // The three refused calls must not reach item_callback: the expected log has no entry
            // for them.
            EXPECT_EQ(psui_select(s, 11, 1), -1);  // disabled
            EXPECT_EQ(psui_select(s, 12, 1), -1);  // no such item
            EXPECT_EQ(psui_push(s, 10), -1);       // not a push button
            // Sel is back at 0 before the callback hears of it, hence "cb8:0" after the earlier
            // "cb0:2".
            psui_revert(s);
            EXPECT_EQ(psui_item(s, 10)->Sel, 0);
            // The refused apply logs "cb6:0" but sets no result; the second, accepted one logs the
            // same again and "reason3" follows once.
            R->apply_answer = CPSUICB_ACTION_NO_APPLY_EXIT;
            psui_apply(s);
            R->apply_answer = CPSUICB_ACTION_ITEMS_APPLIED;
            psui_apply(s);
        },
        nullptr);
    DWORD result = 7;
    EXPECT_EQ(CommonPropertySheetUIW(nullptr, driver, 0, &result), 1);
    EXPECT_EQ(result, (DWORD)CPSUI_OK);
    EXPECT_EQ(r.set_result, (DWORD)CPSUI_OK);
    const std::vector<std::string> want = {"reason0", "reason1", "cb0:2", "cb8:0", "cb6:0", "cb6:0", "reason3",
                                           "reason2"};
    EXPECT_EQ(r.log, want);

    // A failed init is answered -1 and never destroyed; a refused apply leaves the sheet cancelled.
    recorder f;
    f.fail_init = true;
    R = &f;
    EXPECT_EQ(CommonPropertySheetUIW(nullptr, driver, 0, &result), -1);
    EXPECT_EQ(f.log, std::vector<std::string>{"reason0"});
    recorder no;
    no.apply_answer = CPSUICB_ACTION_NO_APPLY_EXIT;
    R = &no;
    psui_set_runner(nullptr, nullptr);  // the production user: apply once
    // The call still returns 1 when the sheet ends cancelled; the outcome is told by result alone.
    EXPECT_EQ(CommonPropertySheetUIW(nullptr, driver, 0, &result), 1);
    EXPECT_EQ(result, (DWORD)CPSUI_CANCEL);
}

TEST(Psui, LibraryByName)
{
    HMODULE m = psui_load_library("COMPSTUI.DLL");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(psui_get_proc(m, "CommonPropertySheetUIW"), (void *)&CommonPropertySheetUIW);
    EXPECT_EQ(psui_get_proc(m, "CommonPropertySheetUIA"), nullptr);
    EXPECT_EQ(psui_load_library("other.dll"), nullptr);
    // The name refused next differs from the one loaded above only in case; the setting is put
    // back so that it does not reach other tests.
    psui_set_missing(1);
    EXPECT_EQ(psui_load_library("compstui.dll"), nullptr);
    psui_set_missing(0);
}

} // namespace
