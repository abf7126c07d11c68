// ctest-labels: unit
// The extended Kalman filter beside an independent numpy model of its
// equations (tests/peers/ekf_model.py) on random systems of 1 to 12 states
// and 1 or 2 measurements, with frozen elements, step limits and bounds;
// the edge cases of its step, its refusals and its limits; and the "PEKF"
// form against Python's struct, with its sizes and a bit-exact round trip.

#include "Libs/OptimumStart/Predict_EKF.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "tests/support/TestSupport.h"

namespace {

// The system of the model: f = x + dt (A x + B u) + 0.01 sin x, h = C x.
struct System {
    uint32_t n, m;
    // Room for the largest case: A is 12 x 12, C is 2 x 12. Smaller systems pack their rows with
    // stride n, so row i of A starts at A[i * n], not at A[i * 12].
    double A[144], B[12], C[24];
};

void F(void *context, const double *x, const void *input, double dt, double *out)
{
    const System *s = static_cast<const System *>(context);
    const double u = *static_cast<const double *>(input);
    for (uint32_t i = 0; i < s->n; i++) {
        double ax = 0;
        for (uint32_t j = 0; j < s->n; j++)
            ax += s->A[i * s->n + j] * x[j];
        // Each out[i] reads the whole of x, so out and x must be separate buffers. The sine makes
        // the Jacobian depend on the state: its diagonal carries an extra 0.01 cos x[i], which a
        // purely linear model would not exercise.
        out[i] = x[i] + dt * (ax + s->B[i] * u) + 0.01 * std::sin(x[i]);
    }
}

void Hm(void *context, const double *x, double *out)
{
    const System *s = static_cast<const System *>(context);
    for (uint32_t j = 0; j < s->m; j++) {
        out[j] = 0;
        for (uint32_t i = 0; i < s->n; i++)
            out[j] += s->C[j * s->n + i] * x[i];
    }
}

json_t *Array(const double *v, size_t count)
{
    json_t *a = json_array();
    // json_array_append_new takes over the reference of each new number, so the caller owns just
    // the returned array and frees everything through it.
    for (size_t i = 0; i < count; i++)
        json_array_append_new(a, json_real(v[i]));
    return a;
}

json_t *Matrix(const double *v, size_t rows, size_t cols)
{
    json_t *a = json_array();
    for (size_t i = 0; i < rows; i++)
        json_array_append_new(a, Array(v + i * cols, cols));
    return a;
}

std::string Repr(double v)
{
    char text[40];
    // Seventeen significant digits are enough for a double to be read back to the same bits, which
    // the byte comparison with Python's struct depends on.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

double Near(double a, double b)
{
    // The 1 in the divisor makes the error absolute near zero and relative for large values: a
    // difference of 1e-4 against b = 99 counts as 1e-6, and b = 0 needs no special case.
    return std::fabs(a - b) / (1.0 + std::fabs(b));
}

TEST(PredictEKFTest, PredictAndUpdateAgreeWithANumpyModelOnRandomSystems)
{
    std::mt19937_64 random(20261228);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::string input;
    struct Case {
        System sys;
        Predict_EKF e;
        double u, dt, z[2];
    };
    // The filter is given &k.sys at initialisation, and Predict and Update take no context later,
    // so the cases must not move. The vector has its full size from the start and never grows.
    std::vector<Case> cases(60);
    for (size_t c = 0; c < cases.size(); c++) {
        Case &k = cases[c];
        // Both sizes follow c, so odd n goes with m = 1 and even n with m = 2; c = 13 gives n = 2
        // and m = 2. Sixty cases cover each n five times.
        k.sys.n = 1 + (uint32_t)(c % 12);
        k.sys.m = 1 + (uint32_t)(c % 2);
        const uint32_t n = k.sys.n, m = k.sys.m;
        for (uint32_t i = 0; i < n * n; i++)
            k.sys.A[i] = 0.1 * unit(random);
        for (uint32_t i = 0; i < n; i++)
            k.sys.B[i] = unit(random);
        for (uint32_t i = 0; i < n * m; i++)
            k.sys.C[i] = unit(random);
        ASSERT_EQ(0, Predict_EKF_Initialize(&k.e, n, m, F, Hm, &k.sys));
        // A covariance L L^T + I, states, noises, some limits.
        double L[144];
        for (uint32_t i = 0; i < n * n; i++)
            L[i] = 0.3 * unit(random);
        // L times its own transpose is symmetric and has no negative eigenvalue; the 1 added to
        // each diagonal element below makes P positive definite, as a covariance with real
        // uncertainty in every state has to be.
        Predict_Matrix_MulTransB(k.e.P, L, L, n, n, n);
        for (uint32_t i = 0; i < n; i++) {
            k.e.P[i * n + i] += 1.0;
            k.e.x[i] = 5.0 * unit(random);
            k.e.q[i] = 0.01 + 0.01 * (unit(random) + 1);
            // Freezing, step limits and bounds repeat every 5, 3 and 4 cases. These periods share
            // no factor, so the 60 cases meet each combination of remainders once; c = 45 has all
            // three at the same time, with n = 10.
            k.e.frozen[i] = c % 5 == 0 && i == 0;
            k.e.maxStep[i] = c % 3 == 0 ? 0.05 : 0;
            if (c % 4 == 1) {
                // The bounds surround the state before the prediction, so the prediction can
                // already carry an element past one of them before the update has to deal with it.
                k.e.lower[i] = k.e.x[i] - 0.2;
                k.e.upper[i] = k.e.x[i] + 0.2;
            }
        }
        for (uint32_t j = 0; j < m; j++) {
            k.e.r[j] = 0.1 + 0.1 * (unit(random) + 1);
            k.z[j] = 3.0 * unit(random);
        }
        k.u = unit(random);
        k.dt = 0.5 + unit(random) * 0.4;
        // The case is written out before Predict runs, because Predict and Update overwrite x and
        // P in place. The "o" format hands each array's reference to the line, so the one
        // json_decref below frees them all.
        json_t *line = json_pack("{s:i,s:i,s:o,s:o,s:o,s:o,s:o,s:o,s:o,s:f,s:f,s:o,s:o,s:o,s:o,s:o}", "n", (int)n, "m",
                                 (int)m, "A", Matrix(k.sys.A, n, n), "B", Array(k.sys.B, n), "C", Matrix(k.sys.C, m, n),
                                 "q", Array(k.e.q, n), "r", Array(k.e.r, m), "x", Array(k.e.x, n), "P",
                                 Matrix(k.e.P, n, n), "u", k.u, "dt", k.dt, "z", Array(k.z, m), "frozen", json_array(),
                                 "maxStep", Array(k.e.maxStep, n), "lower", Array(k.e.lower, n), "upper",
                                 Array(k.e.upper, n));
        json_t *frozen = json_object_get(line, "frozen");
        for (uint32_t i = 0; i < n; i++)
            json_array_append_new(frozen, json_boolean(k.e.frozen[i]));
        // Without an indent option the dump holds no line break, so each case is exactly one line
        // of input.
        char *text = json_dumps(line, JSON_COMPACT);
        input += std::string(text) + "\n";
        jansson_free_dump(text);
        json_decref(line);
    }
    int code = -1;
    const std::string out = Test_RunPython("import runpy\nrunpy.run_path('" VESK_SOURCE_DIR
                                           "/tests/peers/ekf_model.py', run_name='__main__')\n",
                                           input, &code);
    ASSERT_EQ(0, code) << out;
    size_t at = 0;
    double worst = 0;
    for (Case &k : cases) {
        SCOPED_TRACE("n " + std::to_string(k.sys.n) + " m " + std::to_string(k.sys.m));
        // Replies carry no case number; they are matched by order, one line for each case, with
        // the search starting just after the previous line break.
        const size_t end = out.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        json_error_t e;
        json_t *reply = json_loads(out.substr(at, end - at).c_str(), 0, &e);
        at = end + 1;
        ASSERT_NE(nullptr, reply);
        const uint32_t n = k.sys.n;
        // The prediction is compared on its own before the update, since the update replaces x and
        // P and would hide which half of the step differs.
        ASSERT_EQ(0, Predict_EKF_Predict(&k.e, &k.u, k.dt));
        const json_t *p = json_object_get(reply, "predicted");
        for (uint32_t i = 0; i < n; i++) {
            worst = std::fmax(worst, Near(k.e.x[i], json_real_value(json_array_get(json_object_get(p, "x"), i))));
            for (uint32_t j = 0; j < n; j++)
                worst = std::fmax(worst, Near(k.e.P[i * n + j],
                                              json_real_value(json_array_get(json_array_get(json_object_get(p, "P"), i), j))));
        }
        ASSERT_EQ(0, Predict_EKF_Update(&k.e, k.z));
        const json_t *u = json_object_get(reply, "updated");
        for (uint32_t i = 0; i < n; i++) {
            worst = std::fmax(worst, Near(k.e.x[i], json_real_value(json_array_get(json_object_get(u, "x"), i))));
            for (uint32_t j = 0; j < n; j++)
                worst = std::fmax(worst, Near(k.e.P[i * n + j],
                                              json_real_value(json_array_get(json_array_get(json_object_get(u, "P"), i), j))));
        }
        // json_number_value reads integers as well as reals, so a scale written as 1 is not taken
        // for 0.
        EXPECT_NEAR(json_number_value(json_object_get(u, "scale")), k.e.lastScale, 1e-9);
        EXPECT_EQ(json_integer_value(json_object_get(u, "limited")), (json_int_t)k.e.lastLimited);
        json_decref(reply);
    }
    // The numerical Jacobians against the analytic ones: a stated tolerance.
    EXPECT_LT(worst, 1e-6);
}

// A linear system of one or two elements for the edge cases.
struct Linear {
    double gain[2] = {1, 1};
};
void Identity(void *, const double *x, const void *, double, double *out)
{
    // Two elements are copied whatever n is, so this transition fits filters of two states. Its
    // Jacobian is the identity, which leaves just the noise term to change P in a prediction.
    std::memcpy(out, x, sizeof(double) * 2);
}
void Sum(void *c, const double *x, double *out)
{
    const Linear *l = static_cast<const Linear *>(c);
    // With both gains at 1 this equals out[1]. The second value is written even when m is 1, so
    // the buffer passed in needs room for two.
    out[0] = l->gain[0] * x[0] + l->gain[1] * x[1];
    out[1] = x[0] + x[1];  // with m = 2: the same row twice, S singular when r = 0
}
void First(void *, const double *x, double *out)
{
    out[0] = x[0];
}

TEST(PredictEKFTest, StepsRefusalsAndLimits)
{
    EXPECT_DOUBLE_EQ(1e-6, Predict_EKF_Step(0));
    EXPECT_DOUBLE_EQ(1e-6, Predict_EKF_Step(-1));
    // The step grows with the size of the value, 250 times 1e-6 here, while zero and -1 get 1e-6
    // itself.
    EXPECT_DOUBLE_EQ(2.5e-4, Predict_EKF_Step(250));

    Linear l;
    Predict_EKF e;
    EXPECT_EQ(-1, Predict_EKF_Initialize(&e, 13, 1, Identity, First, &l));
    EXPECT_EQ(-1, Predict_EKF_Initialize(&e, 2, 3, Identity, First, &l));
    EXPECT_EQ(-1, Predict_EKF_Initialize(&e, 2, 1, nullptr, First, &l));
    ASSERT_EQ(0, Predict_EKF_Initialize(&e, 2, 1, Identity, First, &l));
    EXPECT_EQ(1.0, e.lastScale);
    // P is stored by rows, so indices 0 and 3 are the diagonal of the 2 x 2 matrix and 1 and 2 its
    // covariance.
    e.P[0] = e.P[3] = 1;
    e.q[0] = e.q[1] = 1;
    EXPECT_EQ(0, Predict_EKF_Predict(&e, nullptr, 0));
    EXPECT_EQ(1, e.P[0]) << "dt 0 adds no noise";
    EXPECT_EQ(-1, Predict_EKF_Predict(&e, nullptr, -1));
    EXPECT_EQ(-1, Predict_EKF_Predict(&e, nullptr, NAN));

    // A correction four times its step limit is applied at a quarter.
    e.x[0] = 0;
    // With P[0] = 1 and almost no measurement noise the gain is nearly 1, so a measurement of 1
    // asks for a step of nearly 1 from 0. The limit of 0.25 then gives the factor 0.25.
    e.r[0] = 1e-9;
    e.maxStep[0] = 0.25;
    const double one = 1;
    ASSERT_EQ(0, Predict_EKF_Update(&e, &one));
    EXPECT_NEAR(0.25, e.lastScale, 1e-6);
    EXPECT_NEAR(0.25, e.x[0], 1e-6);
    // At the upper bound, moving up: factor 0, counted, stays.
    ASSERT_EQ(0, Predict_EKF_Initialize(&e, 2, 1, Identity, First, &l));
    e.P[0] = e.P[3] = 1;
    e.r[0] = 1;
    e.x[0] = 5;
    e.lower[0] = 0;
    e.upper[0] = 5;
    const double ten = 10;
    // The innovation is 10 - 5 = 5 and the gain 1 / (1 + 1), so an unbounded update would move x
    // to 7.5.
    ASSERT_EQ(0, Predict_EKF_Update(&e, &ten));
    EXPECT_EQ(5, e.x[0]);
    EXPECT_EQ(1u, e.lastLimited);
    EXPECT_EQ(1, e.P[0]) << "a gain of 0 leaves the variance";
    // Above the upper bound already: not moved, not pulled back.
    e.x[0] = 6;
    ASSERT_EQ(0, Predict_EKF_Update(&e, &ten));
    EXPECT_EQ(6, e.x[0]);
    EXPECT_EQ(0, Predict_EKF_InBounds(&e));

    // A frozen element keeps its value and variance; its covariance moves.
    ASSERT_EQ(0, Predict_EKF_Initialize(&e, 2, 1, Identity, Sum, &l));
    e.P[0] = e.P[3] = 2;
    e.P[1] = e.P[2] = 0.5;
    e.r[0] = 1;
    e.frozen[0] = 1;
    e.x[0] = 1;
    const double three = 3;
    // H is (1, 1), so S = 2 + 0.5 + 0.5 + 2 + 1 = 6 and the innovation is 3 - 1 = 2. Element 1 has
    // the gain 2.5 / 6 and moves to about 0.83, while element 0 gets none.
    ASSERT_EQ(0, Predict_EKF_Update(&e, &three));
    EXPECT_EQ(1, e.x[0]);
    EXPECT_DOUBLE_EQ(2, e.P[0]);
    EXPECT_NE(0.5, e.P[1]);
    EXPECT_NE(0, e.x[1]);
    EXPECT_EQ(1, Predict_EKF_InBounds(&e));

    // m = 2 with a singular S.
    ASSERT_EQ(0, Predict_EKF_Initialize(&e, 2, 2, Identity, Sum, &l));
    e.P[0] = e.P[3] = 1;
    const double z2[2] = {1, 1};
    const Predict_EKF before = e;
    // Both rows of H are (1, 1) and P is the identity, so S is 2 in all four places and its
    // determinant is 4 - 4 = 0.
    EXPECT_EQ(-3, Predict_EKF_Update(&e, z2));
    EXPECT_EQ(0, std::memcmp(before.x, e.x, sizeof e.x));
    const double bad[2] = {NAN, 1};
    EXPECT_EQ(-2, Predict_EKF_Innovate(&e, bad));
    // The outlier gate and an element's reset.
    e.r[0] = e.r[1] = 1;
    const double far[2] = {100, 0};
    // IsOutlier takes no measurement and judges the innovation stored here, so this call has to
    // come first. With x still 0 the innovation is (100, 0), and each variance in S is 3.
    ASSERT_EQ(0, Predict_EKF_Innovate(&e, far));
    EXPECT_EQ(1, Predict_EKF_IsOutlier(&e, 4.0));
    EXPECT_EQ(0, Predict_EKF_IsOutlier(&e, 100.0));
    // Non-zero covariances are set first, so the zeros below show that the reset cuts the
    // element's ties to the other one.
    e.P[1] = e.P[2] = 0.3;
    ASSERT_EQ(0, Predict_EKF_ResetElement(&e, 1, 7, 0.5));
    EXPECT_EQ(0, e.P[1]);
    EXPECT_EQ(0, e.P[2]);
    EXPECT_EQ(0.5, e.P[3]);
    EXPECT_EQ(7, e.x[1]);
    EXPECT_EQ(-1, Predict_EKF_ResetElement(&e, 2, 0, 1));
    EXPECT_EQ(-1, Predict_EKF_ResetElement(&e, 0, 0, -1));
}

TEST(PredictEKFTest, TheSerialisedFormMatchesPythonsStructAndRoundTrips)
{
    System sys{};
    Predict_EKF e, f;
    struct Size {
        uint32_t n;
        int bytes;
    };
    // The form is 8 bytes of header plus 8 for each element of x and P: n = 3 gives 8 + 8 * (3 +
    // 9) = 104. The number of measurements adds nothing, as the blob with m = 2 below is also 104
    // bytes.
    for (const Size size : {Size{3, 104}, Size{8, 584}, Size{9, 728}, Size{10, 888}}) {
        ASSERT_EQ(0, Predict_EKF_Initialize(&e, size.n, 1, F, Hm, &sys));
        EXPECT_EQ(size.bytes, Predict_EKF_SerializedSize(&e)) << size.n;
    }
    ASSERT_EQ(0, Predict_EKF_Initialize(&e, 3, 2, F, Hm, &sys));
    const double x[3] = {21.5, -0.1, 1e-300};
    std::memcpy(e.x, x, sizeof x);
    // These values are not symmetric: P[1] is about -0.2 and P[3] about 0. A form that kept one
    // triangle alone would fail the comparison.
    for (int i = 0; i < 9; i++)
        e.P[i] = i * 0.1 - 0.3 + (i == 4 ? std::nextafter(1.0, 2.0) : 0);
    uint8_t blob[200];
    ASSERT_EQ(104, Predict_EKF_Serialize(&e, blob, sizeof blob));
    EXPECT_EQ(-2, Predict_EKF_Serialize(&e, blob, 103));
    // The same bytes from Python's struct.
    std::string values;
    for (double v : x)
        values += Repr(v) + ",";
    for (int i = 0; i < 9; i++)
        values += Repr(e.P[i]) + ",";
    const std::string hex = Test_RunPython(
        "import struct\nv = [" + values + "]\nprint((b'PEKF' + struct.pack('<HBB', 1, 3, 2) + struct.pack('<12d', *v)).hex())\n");
    // Two hex digits a byte make 208 characters; the cut drops the line break that print adds.
    EXPECT_EQ(hex.substr(0, 208), Test_ToHex(blob, 104));
    ASSERT_EQ(0, Predict_EKF_Initialize(&f, 3, 2, F, Hm, &sys));
    // The blob carries sizes and numbers but no functions, so the receiving filter is initialised
    // with matching sizes first.
    ASSERT_EQ(104, Predict_EKF_Deserialize(&f, blob, 104));
    EXPECT_EQ(0, std::memcmp(e.x, f.x, sizeof(double) * 3));
    EXPECT_EQ(0, std::memcmp(e.P, f.P, sizeof(double) * 9)) << "bit for bit";

    // Refusals leave the filter as it was.
    uint8_t other[900];
    Predict_EKF nine;
    ASSERT_EQ(0, Predict_EKF_Initialize(&nine, 9, 2, F, Hm, &sys));
    ASSERT_EQ(728, Predict_EKF_Serialize(&nine, other, sizeof other));
    Predict_EKF ten;
    ASSERT_EQ(0, Predict_EKF_Initialize(&ten, 10, 2, F, Hm, &sys));
    // The blob is whole and valid for nine states; it is refused because the receiving filter has
    // ten.
    EXPECT_EQ(-4, Predict_EKF_Deserialize(&ten, other, 728));
    uint8_t copy[104];
    std::memcpy(copy, blob, 104);
    // Byte 4 follows the four letters and is the low byte of the little-endian version, so this
    // makes it version 2.
    copy[4] = 2;
    EXPECT_EQ(-3, Predict_EKF_Deserialize(&f, copy, 104));
    std::memcpy(copy, blob, 104);
    static const uint8_t kNaN[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x7F};  // little-endian, as the form stores it
    // Offset 16 is x[1]: 8 bytes of header, then 8 for x[0].
    std::memcpy(copy + 16, kNaN, 8);
    EXPECT_EQ(-5, Predict_EKF_Deserialize(&f, copy, 104));
    EXPECT_EQ(-2, Predict_EKF_Deserialize(&f, blob, 103));
    EXPECT_EQ(-2, Predict_EKF_Deserialize(&f, (const uint8_t *)"PEKX\1\0\3\2", 8));
    EXPECT_EQ(0, std::memcmp(e.x, f.x, sizeof(double) * 3)) << "untouched";
}

}  // namespace
