// A scripted link peer: it answers each complete packet it receives (bytes up to one with bit 0
// clear) with its next scripted packet, and keeps everything it received.  Its calls come from the
// board with the board locked; its own lock guards it against the test thread.
#include "platform/board/board.h"

#include <deque>
#include <mutex>
#include <vector>

struct bd_scripted_peer {
    bd_link_peer link;
    std::mutex lock;
    std::deque<std::vector<uint32_t>> replies;
    std::deque<uint32_t> outbox;
    std::vector<uint8_t> received, data;
};

namespace {

bd_scripted_peer *self(bd_link_peer *p) { return (bd_scripted_peer *)p; }

void byte_sent(bd_link_peer *p, uint8_t byte)
{
    bd_scripted_peer *s = self(p);
    std::lock_guard<std::mutex> g(s->lock);
    s->received.push_back(byte);
    if ((byte & 1u) == 0 && !s->replies.empty()) {
        for (uint32_t b : s->replies.front())
            s->outbox.push_back(b);
        s->replies.pop_front();
    }
}

int next_byte(bd_link_peer *p, uint32_t *byte)
{
    bd_scripted_peer *s = self(p);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->outbox.empty())
        return 0;
    *byte = s->outbox.front();
    s->outbox.pop_front();
    return 1;
}

void data(bd_link_peer *p, const uint8_t *bytes, size_t n)
{
    bd_scripted_peer *s = self(p);
    std::lock_guard<std::mutex> g(s->lock);
    s->data.insert(s->data.end(), bytes, bytes + n);
}

}  // namespace

bd_scripted_peer *bd_scripted_create(void)
{
    bd_scripted_peer *s = new bd_scripted_peer();
    s->link = bd_link_peer{byte_sent, next_byte, data, nullptr, nullptr};
    return s;
}

void bd_scripted_destroy(bd_scripted_peer *p) { delete p; }

bd_link_peer *bd_scripted_link(bd_scripted_peer *p) { return &p->link; }

// flags (bits 8-9) go with the reply's first byte.
void bd_scripted_reply(bd_scripted_peer *p, const uint8_t *bytes, size_t n, uint32_t flags)
{
    std::lock_guard<std::mutex> g(p->lock);
    std::vector<uint32_t> v(bytes, bytes + n);
    if (!v.empty())
        v[0] |= flags & 0x300u;
    p->replies.push_back(v);
}

void bd_scripted_push(bd_scripted_peer *p, const uint8_t *bytes, size_t n)
{
    std::lock_guard<std::mutex> g(p->lock);
    for (size_t i = 0; i < n; i++)
        p->outbox.push_back(bytes[i]);
}

void bd_scripted_push_raw(bd_scripted_peer *p, const uint32_t *bytes, size_t n)
{
    std::lock_guard<std::mutex> g(p->lock);
    for (size_t i = 0; i < n; i++)
        p->outbox.push_back(bytes[i] & 0x3ffu);
}

size_t bd_scripted_received(bd_scripted_peer *p, uint8_t *out, size_t cap)
{
    std::lock_guard<std::mutex> g(p->lock);
    size_t n = p->received.size() < cap ? p->received.size() : cap;
    std::copy(p->received.begin(), p->received.begin() + (long)n, out);
    return p->received.size();
}

size_t bd_scripted_data(bd_scripted_peer *p, uint8_t *out, size_t cap)
{
    std::lock_guard<std::mutex> g(p->lock);
    size_t n = p->data.size() < cap ? p->data.size() : cap;
    std::copy(p->data.begin(), p->data.begin() + (long)n, out);
    return p->data.size();
}
