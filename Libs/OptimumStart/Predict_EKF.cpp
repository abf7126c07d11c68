// Predict_EKF: the extended Kalman filter (see Predict_EKF.h).
#include "Libs/OptimumStart/Predict_EKF.h"

#include "Libs/OptimumStart/OptimumStart_Bytes.h"

#include <cmath>
#include <cstring>

namespace {

// Estimates a state vector and its covariance from a transition and a measurement function
// supplied as callbacks. Predict_EKF_Predict moves both forward in time, and Predict_EKF_Update
// corrects them with a measurement; Predict_EKF_Innovate computes the same deviation without
// correcting, so that Predict_EKF_IsOutlier can judge it first. Both linearize through the
// numerical Jacobian. New values are built in local or scratch memory and copied into the filter
// after the checks, so a failed step keeps the old estimate. Scratch is shared, which rules out
// concurrent calls on one filter. Matrices are stored row by row.
constexpr uint32_t N = Predict_EKF_MAX_N;

// The m x n (or n x n) Jacobian of a function of the state by central
// differences; evaluate(state, out) writes rows values.
template <class F>
void Jacobian(const Predict_EKF *e, uint32_t rows, F evaluate, double *J)
{
    double plus[N], minus[N], a[N], b[N];
    for (uint32_t i = 0; i < e->n; i++) {
        std::memcpy(plus, e->x, sizeof(double) * e->n);
        std::memcpy(minus, e->x, sizeof(double) * e->n);
        const double step = Predict_EKF_Step(e->x[i]);
        plus[i] += step;
        minus[i] -= step;
        // Adding the step to a stored number rounds it, so the distance really present is used as
        // divisor rather than twice the step.
        const double d = plus[i] - minus[i];  // as stored
        evaluate(plus, a);
        evaluate(minus, b);
        for (uint32_t j = 0; j < rows; j++)
            J[j * e->n + i] = (a[j] - b[j]) / d;
    }
}

// Deviation y, its covariance S, the measurement Jacobian H and P times H transposed, which the
// update reuses for the gain.
struct Innovation {
    double y[Predict_EKF_MAX_M];
    double S[Predict_EKF_MAX_M * Predict_EKF_MAX_M];
    double H[Predict_EKF_MAX_M * N];
    double PHt[N * Predict_EKF_MAX_M];
};

// Forms S = H P H^T + R, with R diagonal. Returns -2 for values that are not finite and -3 for a
// variance that is not positive; the filter's estimate is not changed.
int Innovate(const Predict_EKF *e, const double *z, Innovation *in)
{
    if (!Predict_Matrix_AllFinite(z, e->m))
        return -2;
    double zh[Predict_EKF_MAX_M];
    e->h(e->context, e->x, zh);
    Jacobian(e, e->m, [&](const double *x, double *out) { e->h(e->context, x, out); }, in->H);
    for (uint32_t j = 0; j < e->m; j++)
        in->y[j] = z[j] - zh[j];
    Predict_Matrix_MulTransB(in->PHt, e->P, in->H, e->n, e->n, e->m);
    Predict_Matrix_Mul(in->S, in->H, in->PHt, e->m, e->n, e->m);
    for (uint32_t j = 0; j < e->m; j++)
        in->S[j * e->m + j] += e->r[j];
    if (!Predict_Matrix_AllFinite(in->y, e->m) || !Predict_Matrix_AllFinite(in->S, e->m * e->m))
        return -2;
    for (uint32_t j = 0; j < e->m; j++)
        if (in->S[j * e->m + j] <= 0)
            return -3;
    return 0;
}

}  // namespace

// ---- matrices ------------------------------------------------------------------------------------

void Predict_Matrix_Mul(double *out, const double *a, const double *b, uint32_t r, uint32_t k, uint32_t c)
{
    for (uint32_t i = 0; i < r; i++)
        for (uint32_t j = 0; j < c; j++) {
            double sum = 0;
            for (uint32_t t = 0; t < k; t++)
                sum += a[i * k + t] * b[t * c + j];
            out[i * c + j] = sum;
        }
}

// Multiplies a by the transpose of b, where b is stored as c x k; this saves building the
// transpose. out must not overlap the inputs.
void Predict_Matrix_MulTransB(double *out, const double *a, const double *b, uint32_t r, uint32_t k, uint32_t c)
{
    for (uint32_t i = 0; i < r; i++)
        for (uint32_t j = 0; j < c; j++) {
            double sum = 0;
            for (uint32_t t = 0; t < k; t++)
                sum += a[i * k + t] * b[j * k + t];
            out[i * c + j] = sum;
        }
}

// Averages mirrored elements, because rounding lets a covariance drift away from symmetry.
void Predict_Matrix_Symmetrize(double *a, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = i + 1; j < n; j++) {
            const double v = (a[i * n + j] + a[j * n + i]) * 0.5;
            a[i * n + j] = a[j * n + i] = v;
        }
}

int Predict_Matrix_AllFinite(const double *values, uint32_t count)
{
    for (uint32_t i = 0; values && i < count; i++)
        if (!std::isfinite(values[i]))
            return 0;
    return 1;
}

// Difference step relative to the value above 1 and fixed below: 20 gives 2e-5, while 0.5 gives
// 1e-6, so a value of zero still gets a usable step.
double Predict_EKF_Step(double value)
{
    return std::fabs(value) > 1.0 ? 1e-6 * std::fabs(value) : 1e-6;
}

// ---- the filter ------------------------------------------------------------------------------------

int Predict_EKF_Initialize(Predict_EKF *e, uint32_t n, uint32_t m, Predict_EKF_Transition f,
                           Predict_EKF_Measurement h, void *context)
{
    if (!e || !f || !h || n < 1 || n > N || m < 1 || m > Predict_EKF_MAX_M)
        return -1;
    // Zeroing leaves the bounds equal and the step limits at zero, which the update treats as
    // unlimited. The covariance and the noise values start at zero too and are for the caller to
    // set.
    std::memset(e, 0, sizeof *e);
    e->n = n;
    e->m = m;
    e->f = f;
    e->h = h;
    e->context = context;
    e->lastScale = 1.0;
    return 0;
}

// Moves the state through f and the covariance to F P F^T plus noise. Bounds and frozen flags are
// not applied here.
int Predict_EKF_Predict(Predict_EKF *e, const void *input, double dt)
{
    if (!e || !e->f || !std::isfinite(dt) || dt < 0)
        return -1;
    const uint32_t n = e->n;
    double xh[N];
    e->f(e->context, e->x, input, dt, xh);
    if (!Predict_Matrix_AllFinite(xh, n))
        return -2;
    double *F = e->scratch[0], *FP = e->scratch[1], *Pn = e->scratch[2];
    // The Jacobian must be taken at the old state, so e->x is not replaced until the end.
    Jacobian(e, n, [&](const double *x, double *out) { e->f(e->context, x, input, dt, out); }, F);
    Predict_Matrix_Mul(FP, F, e->P, n, n, n);
    Predict_Matrix_MulTransB(Pn, FP, F, n, n, n);
    // q is noise variance per unit of dt, so the uncertainty added grows with the length of the
    // step.
    for (uint32_t i = 0; i < n; i++)
        Pn[i * n + i] += dt * e->q[i];
    Predict_Matrix_Symmetrize(Pn, n);
    if (!Predict_Matrix_AllFinite(Pn, n * n))
        return -2;
    std::memcpy(e->x, xh, sizeof(double) * n);
    std::memcpy(e->P, Pn, sizeof(double) * n * n);
    return 0;
}

// Stores the deviation and its variance for the outlier test while state and covariance stay as
// they are. On failure the stored pair remains from the last success.
int Predict_EKF_Innovate(Predict_EKF *e, const double *z)
{
    if (!e || !z || !e->h)
        return -1;
    Innovation in;
    const int r = Innovate(e, z, &in);
    if (r != 0)
        return r;
    for (uint32_t j = 0; j < e->m; j++) {
        e->y[j] = in.y[j];
        e->s[j] = in.S[j * e->m + j];
    }
    return 0;
}

int Predict_EKF_Update(Predict_EKF *e, const double *z)
{
    if (!e || !z || !e->h)
        return -1;
    const uint32_t n = e->n, m = e->m;
    Innovation in;
    const int r = Innovate(e, z, &in);
    if (r != 0)
        return r;
    // Holds the inverse of S for one or two measurements; more would need another inversion.
    double Si[4];
    if (m == 1) {
        Si[0] = 1.0 / in.S[0];
    } else {
        const double det = in.S[3] * in.S[0] - in.S[1] * in.S[2];
        if (!(std::fabs(det) > 0) || !std::isfinite(det))
            return -3;
        Si[0] = in.S[3] / det;
        Si[1] = -in.S[1] / det;
        Si[2] = -in.S[2] / det;
        Si[3] = in.S[0] / det;
    }
    double K[N * Predict_EKF_MAX_M], dx[N];
    Predict_Matrix_Mul(K, in.PHt, Si, n, m, m);
    // A zero gain row keeps a frozen element and its variance unchanged, while its covariances
    // with other elements may still move.
    for (uint32_t i = 0; i < n; i++)
        if (e->frozen[i])
            for (uint32_t j = 0; j < m; j++)
                K[i * m + j] = 0;
    Predict_Matrix_Mul(dx, K, in.y, n, m, 1);
    // The tightest step limit scales the whole correction, which keeps its direction: a change of
    // 2 with a limit of 0.5 gives 0.25 for all elements.
    double alpha = 1.0;
    for (uint32_t i = 0; i < n; i++)
        if (e->maxStep[i] > 0 && e->maxStep[i] < std::fabs(dx[i]))
            alpha = std::fmin(alpha, e->maxStep[i] / std::fabs(dx[i]));
    uint32_t limited = 0;
    for (uint32_t i = 0; i < n; i++) {
        const double w = alpha * dx[i];
        double u = alpha;
        if (e->lower[i] < e->upper[i] && w != 0) {
            const double room = w > 0 ? e->upper[i] - e->x[i] : e->lower[i] - e->x[i];
            // A bound shortens just the element concerned. With x = 0.9, an upper bound of 1, dx =
            // 0.4 and alpha = 0.5, w is 0.2 and the room 0.1, so u becomes 0.25 and the element
            // moves by 0.1. At the bound, or beyond it and moving further out, u is 0.
            if (!(std::fabs(w) <= std::fabs(room) && room * w >= 0)) {
                u = room * w > 0 ? alpha * (room / w) : 0;
                limited++;
            }
        }
        if (u != 1.0) {
            // The gain is reduced along with the correction, so the covariance below reflects the
            // step really taken.
            for (uint32_t j = 0; j < m; j++)
                K[i * m + j] *= u;
            dx[i] *= u;
        }
    }
    double xn[N];
    for (uint32_t i = 0; i < n; i++) {
        xn[i] = e->x[i] + dx[i];
        if (e->lower[i] < e->upper[i] && dx[i] != 0) {
            // The shortened step can still overshoot by rounding, so the value is set to the
            // bound, but only if it started on the permitted side.
            if (xn[i] > e->upper[i] && e->x[i] <= e->upper[i])
                xn[i] = e->upper[i];
            else if (xn[i] < e->lower[i] && e->x[i] >= e->lower[i])
                xn[i] = e->lower[i];
        }
    }
    // Joseph form: P' = (I - KH) P (I - KH)^T + K R K^T.
    double *A = e->scratch[0], *AP = e->scratch[1], *Pn = e->scratch[2];
    // This form holds for any gain, unlike the shorter (I - KH)P, and is therefore needed once
    // rows of K were zeroed or scaled.
    Predict_Matrix_Mul(A, K, in.H, n, m, n);
    for (uint32_t i = 0; i < n * n; i++)
        A[i] = -A[i];
    for (uint32_t i = 0; i < n; i++)
        A[i * n + i] += 1.0;
    Predict_Matrix_Mul(AP, A, e->P, n, n, n);
    Predict_Matrix_MulTransB(Pn, AP, A, n, n, n);
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = 0; j < n; j++) {
            double sum = 0;
            for (uint32_t t = 0; t < m; t++)
                sum += K[i * m + t] * e->r[t] * K[j * m + t];
            Pn[i * n + j] += sum;
        }
    Predict_Matrix_Symmetrize(Pn, n);
    // Last point of failure; the state and the covariance are replaced together or not at all.
    if (!Predict_Matrix_AllFinite(xn, n) || !Predict_Matrix_AllFinite(Pn, n * n))
        return -2;
    std::memcpy(e->x, xn, sizeof(double) * n);
    std::memcpy(e->P, Pn, sizeof(double) * n * n);
    for (uint32_t j = 0; j < m; j++) {
        e->y[j] = in.y[j];
        e->s[j] = in.S[j * m + j];
    }
    e->lastScale = alpha;
    e->lastLimited = limited;
    return 0;
}

// Returns 1 if the state and its variances are finite, no variance is negative and elements with a
// real range lie inside it. A null filter gives 0.
int Predict_EKF_InBounds(const Predict_EKF *e)
{
    if (!e)
        return 0;
    for (uint32_t i = 0; i < e->n; i++) {
        const double d = e->P[i * e->n + i];
        if (!std::isfinite(e->x[i]) || !std::isfinite(d) || d < 0)
            return 0;
        if (e->lower[i] < e->upper[i] && (e->x[i] < e->lower[i] || e->x[i] > e->upper[i]))
            return 0;
    }
    return 1;
}

// Compares squares to avoid a root: with a variance of 0.04 and k = 3 the limit is 0.36, so a
// deviation above 0.6 counts. It uses the pair stored by the last successful innovation or update.
int Predict_EKF_IsOutlier(const Predict_EKF *e, double k)
{
    for (uint32_t j = 0; e && j < e->m; j++)
        if (e->s[j] > 0 && e->y[j] * e->y[j] > k * k * e->s[j])
            return 1;
    return 0;
}

int Predict_EKF_ResetElement(Predict_EKF *e, uint32_t index, double value, double variance)
{
    if (!e || index >= e->n || !std::isfinite(value) || !std::isfinite(variance) || variance < 0)
        return -1;
    // The old correlations don't apply to a newly set value. The loop also clears the diagonal, so
    // the variance has to be written after it.
    for (uint32_t j = 0; j < e->n; j++)
        e->P[index * e->n + j] = e->P[j * e->n + index] = 0;
    e->P[index * e->n + index] = variance;
    e->x[index] = value;
    return 0;
}

// ---- "PEKF" ---------------------------------------------------------------------------------------

int Predict_EKF_SerializedSize(const Predict_EKF *e)
{
    // Eight header bytes plus n state values and n * n covariance values of eight bytes: n = 3
    // gives 8 * 13 = 104.
    return e ? (int)(8 * (e->n * (e->n + 1) + 1)) : -1;
}

// Writes the state and the covariance behind a header with mark, version and dimensions, and
// returns the bytes used. Noise, bounds and limits are not stored, so loading needs a filter that
// is already set up.
int Predict_EKF_Serialize(const Predict_EKF *e, uint8_t *buffer, size_t length)
{
    if (!e || !buffer)
        return -1;
    const int size = Predict_EKF_SerializedSize(e);
    if (length < (size_t)size)
        return -2;
    std::memcpy(buffer, "PEKF", 4);
    buffer[4] = 1;
    buffer[5] = 0;
    buffer[6] = (uint8_t)e->n;
    buffer[7] = (uint8_t)e->m;
    uint8_t *p = buffer + 8;
    for (uint32_t i = 0; i < e->n; i++, p += 8)
        OptimumStart_PutDouble(p, e->x[i]);
    for (uint32_t i = 0; i < e->n * e->n; i++, p += 8)
        OptimumStart_PutDouble(p, e->P[i]);
    return size;
}

int Predict_EKF_Deserialize(Predict_EKF *e, const uint8_t *buffer, size_t length)
{
    if (!e || !buffer)
        return -1;
    // The header length is checked before its bytes are read; the full length can wait until the
    // dimensions are known to match.
    if (length < 8 || std::memcmp(buffer, "PEKF", 4) != 0)
        return -2;
    const int size = Predict_EKF_SerializedSize(e);
    if ((buffer[4] | buffer[5] << 8) != 1)
        return -3;
    if (buffer[6] != e->n || buffer[7] != e->m)
        return -4;
    if (length < (size_t)size)
        return -2;
    // Decoded into scratch first, so data with values that are not finite is refused without
    // touching the running estimate.
    double *x = e->scratch[0], *P = e->scratch[1];
    const uint8_t *p = buffer + 8;
    for (uint32_t i = 0; i < e->n; i++, p += 8)
        x[i] = OptimumStart_GetDouble(p);
    for (uint32_t i = 0; i < e->n * e->n; i++, p += 8)
        P[i] = OptimumStart_GetDouble(p);
    if (!Predict_Matrix_AllFinite(x, e->n) || !Predict_Matrix_AllFinite(P, e->n * e->n))
        return -5;
    std::memcpy(e->x, x, sizeof(double) * e->n);
    std::memcpy(e->P, P, sizeof(double) * e->n * e->n);
    return size;
}
