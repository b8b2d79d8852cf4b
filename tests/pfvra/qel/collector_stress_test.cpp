// Collector stress: random graphs of arrays, structs, sets and strings, linked and unlinked at
// random, roots taken and dropped, collections forced and implicit.  A model of the graph kept by
// the test says which objects are reachable; after each forced collection exactly those (plus
// the interpreter's ints 0 and 1) must be alive, and every reachable one must still hold what
// the model says.  The test only ever touches objects the model calls reachable, since any
// allocation may collect.
#include <map>
#include <random>
#include <set>
#include <vector>

#include "pfvra/qel/qel_priv.h"
#include "tests/pfvra/qel/qel_fixture.h"

namespace {

// The test casts rng() % 4 to this type, so it must keep four values counted from 0. K_STRING is
// the one kind that links to nothing.
enum kind { K_ARRAY, K_STRUCT, K_SET, K_STRING };

// A node is known by its index in model::nodes and keeps that place after its object is collected,
// so obj may dangle once the node is unreachable. Only the container that matches k is filled.
struct node {
    qel_obj *obj;
    kind k;
    std::vector<int> elems;      // array: node ids, -1 for NULL
    std::map<int, int> fields;   // struct: key node -> value node
    std::set<int> members;       // set
};

// Each entry in roots stands for one reference that the test itself holds and must drop with
// qel_unref.
struct model {
    std::vector<node> nodes;
    std::multiset<int> roots;

    // Walks from the roots with an explicit stack; seen ends cycles and lets each node out once,
    // so the size can be compared with a count of live objects. The -1 of an empty array slot is
    // pushed like an id and dropped by the n < 0 test. Struct keys are links just as values are.
    std::vector<int> reachable() const
    {
        std::vector<char> seen(nodes.size(), 0);
        std::vector<int> stack(roots.begin(), roots.end()), out;
        while (!stack.empty()) {
            int n = stack.back();
            stack.pop_back();
            if (n < 0 || seen[n])
                continue;
            seen[n] = 1;
            out.push_back(n);
            const node &d = nodes[n];
            for (int e : d.elems)
                stack.push_back(e);
            for (auto &f : d.fields) {
                stack.push_back(f.first);
                stack.push_back(f.second);
            }
            for (int m : d.members)
                stack.push_back(m);
        }
        return out;
    }
};

}  // namespace

class QelCollectorStress : public qel_test {};

TEST_F(QelCollectorStress, RandomGraphsCollectExactly)
{
    qel_collect();
    const u32 base = live_objects();
    model m;
    // The fixed seed and plain % repeat the same steps on every run, so a failing step number can
    // be replayed.
    std::mt19937 rng(2026);
    auto any_of = [&](const std::vector<int> &v) { return v[rng() % v.size()]; };
    int names = 0;
    for (int step = 0; step < 6000; step++) {
        std::vector<int> live = m.reachable();
        std::vector<int> containers, strings;
        for (int n : live)
            (m.nodes[n].k == K_STRING ? strings : containers).push_back(n);
        // Draws 0 and 1 create, 2 to 5 link, 6 unlinks, 7 and 8 drop a root, 9 collects. With only
        // strings alive, 2 to 6 fall through to dropping a root; with nothing alive, every draw
        // creates.
        int op = (int)(rng() % 10);
        if (op <= 1 || live.empty()) {
            kind k = (kind)(rng() % 4);
            qel_obj *o;
            if (k == K_STRING) {
                char buf[32];
                // The running number keeps names distinct. Equal names could give two nodes one
                // object, which the model would count twice.
                snprintf(buf, sizeof buf, "node%d", names++);
                o = qel_new_cname(buf);
            } else {
                o = k == K_ARRAY ? qel_new_array() : k == K_STRUCT ? qel_new_struct() : qel_new_set();
            }
            ASSERT_NE(o, nullptr);
            m.nodes.push_back(node{o, k, {}, {}, {}});
            // The reference from creation is not dropped here: it becomes the root.
            m.roots.insert((int)m.nodes.size() - 1);
        } else if (op <= 5 && !containers.empty()) {
            // v may be c itself or something that leads back to c, so cycles form.
            int c = any_of(containers), v = any_of(live);
            node &d = m.nodes[c];
            if (d.k == K_ARRAY) {
                // With 4 elements idx runs from 0 to 6, and storing at 6 grows the array to 7 with
                // NULL at 4 and 5.
                int idx = (int)(rng() % (d.elems.size() + 3));
                qel_obj *key = qel_new_int(idx);
                ASSERT_EQ(qel_assign(d.obj, key, m.nodes[v].obj), qel_rc::ok);
                qel_unref(key);
                if ((size_t)idx >= d.elems.size())
                    d.elems.resize(idx + 1, -1);
                d.elems[idx] = v;
            } else if (d.k == K_STRUCT && !strings.empty()) {
                int key = any_of(strings);
                ASSERT_EQ(qel_assign(d.obj, m.nodes[key].obj, m.nodes[v].obj), qel_rc::ok);
                d.fields[key] = v;
            } else if (d.k == K_SET) {
                ASSERT_EQ(qel_assign(d.obj, m.nodes[v].obj, qel_one), qel_rc::ok);
                d.members.insert(v);
            }
        } else if (op <= 6 && !containers.empty()) {
            node &d = m.nodes[any_of(containers)];
            if (d.k == K_ARRAY && !d.elems.empty()) {
                int idx = (int)(rng() % d.elems.size());
                qel_obj *key = qel_new_int(idx);
                ASSERT_EQ(qel_assign(d.obj, key, qel_null), qel_rc::ok);
                qel_unref(key);
                d.elems[idx] = -1;
            } else if (d.k == K_STRUCT && !d.fields.empty()) {
                auto it = d.fields.begin();
                std::advance(it, rng() % d.fields.size());
                // The key's node is read through it, so the model's entry is erased only after the
                // real one.
                ASSERT_EQ(qel_struct_unassign((qel_struct *)d.obj, m.nodes[it->first].obj), qel_rc::ok);
                d.fields.erase(it);
            } else if (d.k == K_SET && !d.members.empty()) {
                auto it = d.members.begin();
                std::advance(it, rng() % d.members.size());
                ASSERT_EQ(qel_assign(d.obj, m.nodes[*it].obj, qel_zero), qel_rc::ok);
                d.members.erase(it);
            }
        } else if (op <= 8 && !m.roots.empty()) {
            auto it = m.roots.begin();
            std::advance(it, rng() % m.roots.size());
            // The object may live on through links from other nodes, so only the root entry goes
            // and the node's own links stay in the model.
            qel_unref(m.nodes[*it].obj);
            m.roots.erase(it);
        } else {
            qel_collect();
            std::vector<int> r = m.reachable();
            // Equality catches both a dead object kept and a reachable one freed too early.
            ASSERT_EQ(live_objects(), base + r.size()) << "step " << step;
            for (int n : r) {
                const node &d = m.nodes[n];
                if (d.k == K_ARRAY) {
                    const qel_array *a = (const qel_array *)d.obj;
                    ASSERT_EQ(a->len, d.elems.size());
                    for (size_t i = 0; i < d.elems.size(); i++)
                        ASSERT_EQ(a->elems[i], d.elems[i] < 0 ? qel_null : m.nodes[d.elems[i]].obj);
                } else if (d.k == K_STRUCT) {
                    ASSERT_EQ(((const qel_struct *)d.obj)->count, d.fields.size());
                } else if (d.k == K_SET) {
                    ASSERT_EQ(((const qel_set *)d.obj)->count, d.members.size());
                }
            }
        }
    }
    // Once the last roots are gone even cycles must be collected, which brings the count back to
    // base.
    for (int r : m.roots)
        qel_unref(m.nodes[r].obj);
    qel_collect();
    EXPECT_EQ(live_objects(), base);
}
