// Matrices checked against homogeneous 3×3 products computed here in double precision.
#include <cmath>

#include "pfvra/general/lib_state.h"
#include "pfvra/gob/mtx.h"
#include "tests/support/pf_test.h"

namespace {

// The tests here check the matrix library by redoing each result as a full 3×3 product and
// comparing the two. hom widens six stored entries to nine, mul multiplies, and expect_matrix
// compares what comes back. The stack tests carry an expected matrix alongside the library's
// current one, so both must see the same operations in the same order. Each of them calls
// mtx_stack_init before any other stack call, and the fixture frees the stack afterwards.
struct m3 {
    double v[3][3];
};

// Row-vector convention: [x y 1]·H with H = [[a b 0] [c d 0] [tx ty 1]].
m3 hom(const double m[6])
{
    return {{{m[0], m[1], 0}, {m[2], m[3], 0}, {m[4], m[5], 1}}};
}

m3 mul(const m3 &a, const m3 &b)
{
    m3 r = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                r.v[i][j] += a.v[i][k] * b.v[k][j];
    return r;
}

// The tolerance is absolute near zero and relative for large entries: with 1e-12, an expected 3507
// may be off by about 3.5e-9. The third column is not compared, because products of matrices
// ending in 0, 0, 1 keep that column.
void expect_matrix(const double *got, const m3 &want, double tol = 1e-12)
{
    const double w[6] = {want.v[0][0], want.v[0][1], want.v[1][0], want.v[1][1], want.v[2][0], want.v[2][1]};
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(got[i], w[i], tol * (1 + std::fabs(w[i]))) << "entry " << i;
}

// Each entry must stay invertible, since the inverse test asserts success on all of them. The last
// one, for example, has determinant −3·0.1 − 2·5 = −10.3.
const double cases[][6] = {
    {1, 0, 0, 1, 0, 0},
    {2, 0, 0, 3, 10, -4},
    {0.5, 0.8660254037844386, -0.8660254037844386, 0.5, 1.5, 2.5},
    {1, 0.25, -0.75, 1, 0, 7},
    {11.811, 0, 0, -11.811, 0, 3507},
    {-3, 2, 5, 0.1, -100, 42},
};
const int ncases = sizeof cases / sizeof cases[0];

class Mtx : public pf_lib_test {
protected:
    // Also runs after tests that never call mtx_stack_init themselves. The stack goes before the
    // base fixture's own teardown.
    void TearDown() override
    {
        mtx_stack_free();
        pf_lib_test::TearDown();
    }
};

TEST_F(Mtx, ProductsAndPointsAgreeWithHomogeneousMath)
{
    for (int i = 0; i < ncases; i++)
        for (int j = 0; j < ncases; j++) {
            double out[6];
            mtx_multiply(cases[i], cases[j], out);
            expect_matrix(out, mul(hom(cases[i]), hom(cases[j])));
            // N·M maps a point as N first, then M.
            double x1, y1, x2, y2;
            mtx_map_point(cases[i], 3.25, -1.5, &x1, &y1);
            // The second call writes over the variables that supplied its input point.
            mtx_map_point(cases[j], x1, y1, &x1, &y1);
            mtx_map_point(out, 3.25, -1.5, &x2, &y2);
            EXPECT_NEAR(x1, x2, 1e-9 * (1 + std::fabs(x1)));
            EXPECT_NEAR(y1, y2, 1e-9 * (1 + std::fabs(y1)));
        }
}

TEST_F(Mtx, InverseUndoesAndSingularIsRefused)
{
    for (const auto &c : cases) {
        double inv[6], prod[6];
        ASSERT_EQ(mtx_invert(c, inv), 1);
        mtx_multiply(c, inv, prod);
        // Entries 0 and 3 are the diagonal; the translation must cancel to zero as well.
        for (int i = 0; i < 6; i++)
            EXPECT_NEAR(prod[i], (i == 0 || i == 3) ? 1.0 : 0.0, 1e-9);
    }
    // The first has determinant 1·4 − 2·2 = 0. The third has 1e-8·1e-7 = 1e-15, which is not zero
    // but must still be refused.
    const double singular[][6] = {{1, 2, 2, 4, 5, 6}, {0, 0, 0, 0, 1, 1}, {1e-8, 0, 0, 1e-7, 0, 0}};
    for (const auto &s : singular) {
        double out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(mtx_invert(s, out), 0);
        EXPECT_EQ(err_code(), ERR_MTX_SINGULAR);
        EXPECT_EQ(out[0], 9);  // untouched
        // Cleared so that the next pass cannot mistake this error for its own.
        err_clear();
        double out2[4];
        EXPECT_EQ(mtx2_invert(s, out2), 0);
        err_clear();
    }
}

// Each operation of the stack equals concatenating its own matrix in front of the current one.
TEST_F(Mtx, StackOperationsConcatenateInFront)
{
    const double base[6] = {11.811, 0, 0, -11.811, 5, 3507};
    // op selects scale (0), translate (1), rotate (2) or skew (3). A rotation uses p alone, as its
    // angle.
    struct step {
        int op;
        double p, q;
    } steps[] = {{0, 2, 3}, {1, 4, -7}, {2, 0.3, 0}, {3, 0.2, -0.1}, {1, -1, 1}, {2, -2.5, 0}};
    ASSERT_EQ(mtx_stack_init(base), 1);
    m3 want = hom(base);
    for (const auto &s : steps) {
        double n[6];
        switch (s.op) {
        case 0: n[0] = s.p, n[1] = 0, n[2] = 0, n[3] = s.q, n[4] = n[5] = 0; mtx_scale(s.p, s.q); break;
        case 1: n[0] = 1, n[1] = 0, n[2] = 0, n[3] = 1, n[4] = s.p, n[5] = s.q; mtx_translate(s.p, s.q); break;
        case 2:
            n[0] = std::cos(s.p), n[1] = std::sin(s.p), n[2] = -std::sin(s.p), n[3] = std::cos(s.p);
            n[4] = n[5] = 0;
            mtx_rotate(s.p);
            break;
        default:
            // The first skew angle lands in n[2], so it moves x in proportion to y; the second
            // lands in n[1] and moves y in proportion to x.
            n[0] = 1, n[1] = std::tan(s.q), n[2] = std::tan(s.p), n[3] = 1, n[4] = n[5] = 0;
            mtx_skew(s.p, s.q);
        }
        // The new matrix goes on the left, so points meet it before everything already on the
        // stack. Swapping the factors would leave the scale's offset at 5, 3507 instead of moving
        // it only with later translations.
        want = mul(hom(n), want);
        expect_matrix(mtx_current(), want, 1e-12);
    }
    const double c[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(mtx_concat(c), 1);
    want = mul(hom(c), want);
    expect_matrix(mtx_current(), want, 1e-12);
}

TEST_F(Mtx, RotationAndTranslateAfterScale)
{
    const double id[6] = {1, 0, 0, 1, 0, 0};
    ASSERT_EQ(mtx_stack_init(id), 1);
    mtx_rotate(M_PI / 2);
    double x, y;
    mtx_map_point(mtx_current(), 1, 0, &x, &y);
    // M_PI / 2 is rounded, so its cosine is about 6e-17 rather than 0.
    EXPECT_NEAR(x, 0, 1e-15);
    EXPECT_NEAR(y, 1, 1e-15);

    mtx_set_current(id);
    mtx_scale(2, 3);
    mtx_translate(5, 7);
    // The translation is measured in scaled units: 5·2 = 10 and 7·3 = 21.
    EXPECT_DOUBLE_EQ(mtx_current()[4], 10);
    EXPECT_DOUBLE_EQ(mtx_current()[5], 21);
}

TEST_F(Mtx, SaveRestoreNestsAndRestoreAtBaseKeepsTheMatrix)
{
    const double base[6] = {2, 0, 0, 2, 1, 1};
    ASSERT_EQ(mtx_stack_init(base), 1);
    ASSERT_EQ(mtx_save(), 1);
    mtx_scale(10, 10);
    ASSERT_EQ(mtx_save(), 1);
    mtx_translate(3, 3);
    EXPECT_FALSE(mtx_stack_at_base());
    ASSERT_EQ(mtx_restore(), 1);
    // Only the inner translation is undone: the scale stays 2·10 = 20 and the offset stays 1,
    // where translate(3, 3) had made it 3·20 + 1 = 61.
    EXPECT_DOUBLE_EQ(mtx_current()[0], 20);
    EXPECT_DOUBLE_EQ(mtx_current()[4], 1);
    ASSERT_EQ(mtx_restore(), 1);
    EXPECT_TRUE(mtx_stack_at_base());
    // Compared exactly, since a restore must bring back the saved values and not recompute them.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(mtx_current()[i], base[i]);

    // Moves the matrix away from base, so a refused restore that reset it to base would show up
    // below.
    mtx_rotate(1);
    double before[6];
    for (int i = 0; i < 6; i++)
        before[i] = mtx_current()[i];
    EXPECT_EQ(mtx_restore(), 0);
    EXPECT_EQ(err_code(), ERR_MTX_RESTORE_AT_BASE);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(mtx_current()[i], before[i]);
}

TEST_F(Mtx, DecomposeRecomposes)
{
    // The angles are expected back as written, so they must lie in 0..2π: 3π/2 has to return as
    // about 4.712, not as the equivalent −1.571. The scales are positive.
    struct {
        double sx, sy, shear, angle;
    } cases2[] = {{1, 1, 0, 3 * M_PI / 2}, {2, 0.5, 0.3, 0.7}, {3, 4, -1.2, 5.5}, {0.1, 7, 0, 0}};
    for (const auto &c : cases2) {
        // First row along the angle with length sx; second row shear·sy along it plus sy across
        // it, so a·c + b·d = sx·shear·sy and the determinant is sx·sy.
        double cs = std::cos(c.angle), sn = std::sin(c.angle);
        double m[4] = {c.sx * cs, c.sx * sn, c.shear * c.sy * cs - c.sy * sn, c.shear * c.sy * sn + c.sy * cs};
        double sx, sy, sh, an;
        mtx_decompose(m, &sx, &sy, &sh, &an);
        EXPECT_NEAR(sx, c.sx, 1e-9);
        EXPECT_NEAR(sy, c.sy, 1e-9);
        EXPECT_NEAR(an, c.angle, 1e-9);
        EXPECT_NEAR(sh, c.shear, 1e-9);
    }
}

} // namespace
