// Routing of "\\.\NAME" to a driver registered in the process, with a small test driver.
#include "platform/win32/win32.h"
#include "tests/support/pf_test.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

enum { CODE_REVERSE = 0x80002003, CODE_PEND = 0x80002007 };

// Reverses bytes at once, or keeps requests pending until the test completes them.
struct echo_driver {
    // Guards the list and the counters, since requests are completed from other threads than the
    // one that made them.
    std::mutex lock;
    // In order of arrival. A request is taken off the list before it is completed, so it is
    // completed only once.
    std::vector<w32_device_request *> pending;
    int opens = 0, closes = 0;
};
// Shared by the drivers and tests below and not reset between them, so tests compare closes with a
// count taken beforehand.
echo_driver echo;

// Uses the running number of the open as the file value, so the first open gives 1 and the value
// is not null.
DWORD echo_open(void *ctx, DWORD, void **file)
{
    auto *d = (echo_driver *)ctx;
    std::lock_guard<std::mutex> g(d->lock);
    *file = (void *)(uintptr_t)++d->opens;
    return ERROR_SUCCESS;
}

// Shows the three ways a driver can answer: finished within the call, kept pending, or refused
// with an error code.
DWORD echo_ioctl(void *ctx, void *, DWORD code, void *in, DWORD in_size, void *out, DWORD out_size, DWORD *returned,
                 w32_device_request *req)
{
    auto *d = (echo_driver *)ctx;
    if (code == CODE_REVERSE) {
        // Checked before copying, as the reversed bytes take as much room as the input: 3 bytes do
        // not go into an output of 2.
        if (out_size < in_size)
            return ERROR_INSUFFICIENT_BUFFER;
        std::reverse_copy((uint8_t *)in, (uint8_t *)in + in_size, (uint8_t *)out);
        *returned = in_size;
        return ERROR_SUCCESS;
    }
    if (code == CODE_PEND) {
        // Once this lock is released another thread may complete the request, even before
        // ERROR_IO_PENDING has reached the caller.
        std::lock_guard<std::mutex> g(d->lock);
        d->pending.push_back(req);
        return ERROR_IO_PENDING;
    }
    return ERROR_INVALID_FUNCTION;
}

// Ends all pending requests with the abort error, whichever handle made them, as the file value is
// ignored.
void echo_abort_all(void *ctx, void *)
{
    auto *d = (echo_driver *)ctx;
    std::vector<w32_device_request *> list;
    {
        // The list is emptied under the lock, but the requests are completed after it is released.
        // A completion that led back into this driver would otherwise lock the same mutex twice.
        std::lock_guard<std::mutex> g(d->lock);
        list.swap(d->pending);
    }
    for (auto *r : list)
        w32_device_complete(r, ERROR_OPERATION_ABORTED, 0);
}

void echo_close(void *ctx, void *file)
{
    // Must come before the lock is taken here, because echo_abort_all() takes the same mutex.
    echo_abort_all(ctx, file);
    std::lock_guard<std::mutex> g(((echo_driver *)ctx)->lock);
    ((echo_driver *)ctx)->closes++;
}

// &echo is the context that comes back as the first argument of each routine. echo_abort_all()
// stands in the place of the cancel routine, the one CancelIo() reaches.
const w32_device_driver ECHO = {"ECHOTEST", &echo, echo_open, echo_ioctl, echo_abort_all, echo_close};

// Completes the oldest pending request with n bytes, from another thread as a driver would.
void complete_next(DWORD n)
{
    w32_device_request *r = nullptr;
    // Polls because the thread that calls this may be running before the request is made. The lock
    // is released on each turn so that echo_ioctl() can add the request. Without a pending request
    // this never returns, so each call needs a CODE_PEND request to match it.
    while (!r) {
        std::lock_guard<std::mutex> g(echo.lock);
        if (!echo.pending.empty()) {
            r = echo.pending.front();
            echo.pending.erase(echo.pending.begin());
        }
    }
    // Joined at once, so the request has been completed when this function returns.
    std::thread([r, n] { w32_device_complete(r, ERROR_SUCCESS, n); }).join();
}

// Registers the echo driver for each test and removes it afterwards, which frees the name for the
// next SetUp.
class W32Device : public ::testing::Test {
protected:
    pf_temp_machine machine;
    void SetUp() override { ASSERT_TRUE(w32_device_register(&ECHO)); }
    void TearDown() override { w32_device_unregister("ECHOTEST"); }
};

TEST_F(W32Device, RequestsReachTheRegisteredDriver)
{
    EXPECT_FALSE(w32_device_register(&ECHO));   // the name is taken
    EXPECT_EQ(w32_device_open("\\\\.\\NOSUCH", 0, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    int closes = echo.closes;
    HANDLE h = w32_device_open("\\\\.\\echotest", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char out[8] = {};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, CODE_REVERSE, (void *)"abc", 3, out, sizeof out, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_STREQ(out, "cba");
    // The first row offers 2 bytes for a 3-byte answer; the second uses a code the driver does not
    // know. The driver's return value becomes the last error.
    struct { DWORD code; DWORD out_size; DWORD err; } errors[] = {
        {CODE_REVERSE, 2, ERROR_INSUFFICIENT_BUFFER}, {0x80002100, 8, ERROR_INVALID_FUNCTION}};
    for (auto &c : errors) {
        EXPECT_FALSE(DeviceIoControl(h, c.code, (void *)"abc", 3, out, c.out_size, &got, nullptr));
        EXPECT_EQ(GetLastError(), c.err);
    }
    // A pending request without OVERLAPPED: the caller waits for the driver's completion.
    std::thread t([] { complete_next(5); });
    EXPECT_TRUE(DeviceIoControl(h, CODE_PEND, nullptr, 0, out, sizeof out, &got, nullptr));
    // The count is the one passed to the completion; this request wrote no bytes to out.
    EXPECT_EQ(got, 5u);
    t.join();
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // An open handle of another kind gives a different error from the closed device handle below.
    EXPECT_FALSE(DeviceIoControl(event, CODE_REVERSE, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(event);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(echo.closes, closes + 1);   // the driver heard of the close
    EXPECT_FALSE(DeviceIoControl(h, CODE_REVERSE, nullptr, 0, nullptr, 0, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(W32Device, OverlappedRequestsCompleteLaterOrAbort)
{
    HANDLE h = w32_device_open("\\\\.\\ECHOTEST", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    // Starts signalled, so the timeout below proves that the request reset it. Being manual-reset,
    // it stays signalled after the wait in GetOverlappedResult(), which the later zero-time wait
    // relies on.
    ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    DWORD got = 99;
    EXPECT_FALSE(DeviceIoControl(h, CODE_PEND, nullptr, 0, nullptr, 0, &got, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_TIMEOUT);   // reset when the request began
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_FALSE(DeviceIoControl(h, CODE_PEND, nullptr, 0, nullptr, 0, &got, &ov));   // record in use
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    std::thread t([] { complete_next(12); });
    // Waits until the other thread completes the request, then gives the 12 bytes reported there.
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, TRUE));
    t.join();
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);

    // Finished at once: TRUE, and the record says so.
    char out[4];
    EXPECT_TRUE(DeviceIoControl(h, CODE_REVERSE, (void *)"xy", 2, out, 4, &got, &ov));
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &got, FALSE));
    EXPECT_EQ(got, 2u);

    // CancelIo: the pending request ends with the abort error.
    EXPECT_FALSE(DeviceIoControl(h, CODE_PEND, nullptr, 0, nullptr, 0, &got, &ov));
    EXPECT_TRUE(CancelIo(h));
    // Asking to wait does not hang here: CancelIo() has had the driver complete the request with
    // the abort error.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

    // Closing the handle aborts what is still pending.
    OVERLAPPED ov2 = {};
    EXPECT_FALSE(DeviceIoControl(h, CODE_PEND, nullptr, 0, nullptr, 0, &got, &ov2));
    EXPECT_TRUE(CloseHandle(h));
    // The handle is gone, so the result is read straight from the record, which has to stay alive
    // until the close has completed the request.
    EXPECT_EQ((DWORD)ov2.Internal, ERROR_OPERATION_ABORTED);
    CloseHandle(ov.hEvent);
}

TEST_F(W32Device, CreateFileRoutesDeviceNames)
{
    HANDLE h = CreateFileA("\\\\.\\EchoTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char out[4] = {};
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, CODE_REVERSE, (void *)"ab", 2, out, sizeof out, &got, nullptr));
    EXPECT_STREQ(out, "ba");
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(CreateFileA("\\\\.\\NOSUCHDEV", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// One handle is closed by hand and the other by w32_device_close_all(). The count rises by 2 and
// not 3, so a handle already closed is not closed again.
TEST_F(W32Device, ProcessEndClosesDeviceHandles)
{
    int closes = echo.closes;
    HANDLE a = w32_device_open("\\\\.\\ECHOTEST", 0, 0, nullptr, 0, 0, nullptr);
    HANDLE b = w32_device_open("\\\\.\\ECHOTEST", 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_TRUE(a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(a));
    w32_device_close_all();
    EXPECT_EQ(echo.closes, closes + 2);
    EXPECT_FALSE(CloseHandle(b));   // already closed
}

TEST_F(W32Device, LoaderRegistersADriverOnFirstOpen)
{
    // Static, so the captureless loader below can name it. It has no cancel routine; echo_close()
    // still aborts pending requests by itself.
    static const w32_device_driver LATE = {"LATEDEV", &echo, echo_open, echo_ioctl, nullptr, echo_close};
    // The loader is asked with the bare name, without the "\\\\.\\" prefix, and the open goes on
    // with whatever it registered.
    w32_device_set_loader([](const char *name) {
        if (strcmp(name, "LATEDEV") == 0)
            w32_device_register(&LATE);
    });
    HANDLE h = w32_device_open("\\\\.\\LATEDEV", 0, 0, nullptr, 0, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CancelIo(h));   // a driver without a cancel routine: nothing to do
    CloseHandle(h);
    // Taken away so that later tests which open unknown names do not reach this loader.
    w32_device_set_loader(nullptr);
    w32_device_unregister("LATEDEV");
}

} // namespace
